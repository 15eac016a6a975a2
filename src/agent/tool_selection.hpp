// Tool selection per prompt: trims the catalogue before a one-shot run sends
// its prompt. First to the names in VESKO_TOOLS, then by relevance: a pinned
// core is always kept, the best-ranked further tools are added until pinned
// and added built-in tools reach VESKO_MAX_TOOLS (16), and at most
// VESKO_MAX_MCP_TOOLS (128) MCP tools under their own limit. The result keeps
// catalogue order. A prompt that asks for a canvas keeps render_canvas, one
// that names a PDF keeps document_to_pdf. Also the capability record of a
// tool name, which the permission resolution reads too. Pure functions (apart
// from reading the environment); no state between prompts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_scan.hpp"

namespace vesko_agent {

struct ToolCapability {
    std::string name;
    std::vector<std::string> classes;
    std::vector<std::string> hints;   // lower-case words that make the tool more relevant
    std::int32_t mutation_level = 3;  // 0 changes nothing, 1 files or session state, 3 anything
    std::int32_t risk_level = 3;
};

struct ToolCandidate {
    std::int32_t score = 0;
    std::uint64_t index = 0;
    std::string name;
    bool pinned = false;
    bool mcp = false;
};

ToolCapability tool_capability_class(std::string_view name);

std::vector<std::string> select_tools_for_prompt(const std::vector<std::string>& catalog, std::string_view prompt,
                                                 std::int32_t workflow);
std::vector<std::string> filter_tools_by_env(const std::vector<std::string>& schemas);
std::vector<std::string> rank_tools_for_prompt(const std::vector<std::string>& schemas, std::string_view prompt,
                                               std::int32_t workflow, std::uint64_t limit);
std::vector<std::string> tools_not_offered(const std::vector<std::string>& catalog,
                                           const std::vector<std::string>& offered);
bool prompt_wants_canvas(std::string_view prompt);
// The prompt names a PDF ("turn notes.md into a PDF", "save it as r.pdf"):
// document_to_pdf is then kept outside the read-only workflows.
bool prompt_wants_pdf(std::string_view prompt);
using vesko::text::SchemaHead;
using vesko::text::schema_head;
// schema_head(schema).name.
std::string schema_tool_name(std::string_view schema);
std::set<std::string> parse_tool_name_set(std::optional<std::string_view> text);
bool contains_any(std::string_view text, const std::vector<std::string_view>& words);
bool is_read_only_workflow(std::int32_t workflow);

// A base-10 integer read like strtol: leading blanks and a sign, digits up to
// the first other character, saturating at the 32-bit range; nothing when no
// digit follows.
std::optional<std::int64_t> parse_leading_int(std::string_view text);

}  // namespace vesko_agent
