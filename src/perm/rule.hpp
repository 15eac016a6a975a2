// Permission rules: the parsed form of rule texts such as "Bash(git status)",
// "Read(./src/**)", "WebFetch(domain:*.example.org)" or "mcp__github__*",
// their grammar, the tool-name tables they may use, and the ordered rule set
// that one evaluation reads.
//
// Rules come from the "allow", "deny" and "ask" lists of the settings files
// (the settings loader calls parse_rule) and from --allow-tool/--deny-tool
// (parse_flag_rules). Everything here is a pure function; nothing throws on
// bad input: errors are returned as texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "perm/diagnostic.hpp"

namespace vesko::perm {

enum class RuleEffect : std::int32_t { allow = 0, deny = 1, ask = 2 };

enum class RuleOrigin : std::int32_t {
    user_settings = 0,
    project_settings = 1,
    local_settings = 2,
    command_line = 3,
};

// What a rule's content pattern is.
enum class ContentKind : std::int32_t {
    any = 0,              // no content: every call of the tool
    exact = 1,            // shell: the whole command
    prefix = 2,           // shell: "<prefix>:*"
    glob = 3,             // shell: a command pattern with "*"
    path = 4,             // read and write tools: an anchored path pattern
    domain = 5,           // web_fetch: "domain:<host>"
    domain_wildcard = 6,  // web_fetch: "domain:*.<host>", stored without "*."
};

// One parsed rule. Exactly one of `tools` and `mcp_server` is non-empty.
// `effect` and `text` together are the rule's identity.
struct Rule {
    RuleEffect effect = RuleEffect::allow;
    std::string text;    // the rule as written, blanks trimmed
    RuleOrigin origin = RuleOrigin::user_settings;
    std::string source;  // settings file path, or "--allow-tool" / "--deny-tool"
    std::vector<std::string> tools;  // canonical tool names (or one full MCP tool name)
    std::string mcp_server;          // server of "mcp__<server>" / "mcp__<server>__*"
    ContentKind content_kind = ContentKind::any;
    std::string content;  // normalised pattern; empty for `any`
};

// The ordered rule list of one session, shared read-only. The order is the
// precedence among rules of one effect: the first match is the one reported.
struct CompiledRules {
    std::vector<Rule> rules;

    // True when a deny (ask) rule lists `name` among its tools, whatever its
    // content. MCP server rules (empty tools) never count.
    bool has_deny_rule_for(std::string_view name) const;
    bool has_ask_rule_for(std::string_view name) const;
};

// The class of a tool for content patterns.
enum class ContentClass : std::int32_t { shell = 0, read_path = 1, write_path = 2, web = 3, none = 4 };

ContentClass tool_content_class(std::string_view name);

// The 36 tool names a rule may use directly, in byte order.
std::span<const std::string_view> canonical_tool_names();

// A short rule name and the tools it stands for; the first tool decides the
// content class.
struct ToolAlias {
    std::string_view alias;
    std::vector<std::string> tools;
};

// The 13 aliases ("Bash", "Read", "Edit", ...), built once on first use.
const std::vector<ToolAlias>& tool_aliases();

struct PathPatternResult {
    bool ok = false;
    std::string pattern;  // valid when ok: "~/…", "./…", "/…" or a drive path
    std::string error;    // valid when not ok
};

// The anchored, normalised form of a read/write rule's path pattern.
PathPatternResult parse_path_pattern(std::string_view text);

// Parses one rule text. Errors read "rule \"<trimmed text>\": <message>".
Expected<Rule, std::string> parse_rule(std::string_view text, RuleEffect effect, RuleOrigin origin,
                                       std::string_view source);

// The rules of all --deny-tool values, then all --allow-tool values, without
// duplicates. A value that does not parse adds an error diagnostic
// {file: the flag name, message: "invalid value: " + error} and is skipped.
std::vector<Rule> parse_flag_rules(const std::vector<std::string>& allow_values,
                                   const std::vector<std::string>& deny_values,
                                   std::vector<settings::Diagnostic>& diagnostics);

// Appends to `into` every rule of `from` that `into` does not already hold
// (same effect and same text).
void merge_rules(std::vector<Rule>& into, const std::vector<Rule>& from);

}  // namespace vesko::perm
