// Agent definitions: one kind of sub-agent (name, purpose, system prompt,
// tools, model and limits), read from Markdown files with front matter or
// from the JSON object of the --agents option. The readers are pure: they
// read no files, log nothing and never throw for bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perm/run_mode.hpp"

namespace vesko::agent_defs {

enum class AgentSource : std::int32_t { BuiltIn = 0, User = 1, Project = 2, Plugin = 3, Flag = 4 };

// "built-in", "user", "project", "plugin", "flag"; "unknown" otherwise.
std::string_view source_name(AgentSource source);

struct AgentDefinition {
    std::string name;
    std::string description;
    std::string prompt;
    AgentSource source = AgentSource::BuiltIn;
    std::string path;
    std::optional<std::vector<std::string>> tools;
    std::vector<std::string> disallowedTools;
    std::optional<std::string> model;
    std::optional<std::string> profile;
    std::optional<std::string> modelRole;
    std::optional<std::string> fallbackRole;
    std::optional<bool> allowCredentialFailover;
    std::optional<std::int32_t> maxTurns;
    std::optional<std::int64_t> tokenBudget;
    std::optional<std::int64_t> maxCostMicros;
    std::optional<std::int32_t> timeoutMs;
    std::optional<std::int32_t> concurrency;
    std::vector<std::string> acceptance;
    std::optional<settings::RunModeInfo> permissionMode;
    std::optional<std::string> initialPrompt;
    std::optional<std::string> effort;
    std::optional<std::string> memory;
    std::optional<std::string> isolation;
    std::optional<bool> background;
    std::vector<std::string> skills;
    std::optional<bool> enableMcp;
};

// None for a text that is no definition. A definition refused for a bound
// (a list whose brace expansion passes its limits) also sets `refusal` to
// the reason, for the caller to name the file.
std::optional<AgentDefinition> parse_agent_markdown(std::string_view text, std::string_view path, AgentSource source,
                                                    std::string* refusal = nullptr);
std::optional<AgentDefinition> parse_agent_json(std::string_view name, std::string_view json_text, AgentSource source);
// Members in ascending key order; members that give no definition are dropped.
std::vector<AgentDefinition> parse_agents_json(std::string_view json_text, AgentSource source);
// The permission-mode parser's error for the file's "permissionMode", if any.
std::optional<std::string> permission_mode_error(std::string_view text);
// "Read" -> "read_file", "Task"/"Agent" -> "agent", ...; others unchanged.
std::string normalize_tool_name(std::string_view name);
// The whole file as stored; empty when it cannot be opened.
std::string read_text_file(const std::string& path);

}  // namespace vesko::agent_defs
