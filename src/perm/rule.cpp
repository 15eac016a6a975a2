/*
 * Turns rule texts into Rule values and keeps rule lists free of duplicates. parse_rule trims the
 * text and splits it into a tool name and optional parenthesised content. It resolves the name
 * through the "mcp__" form, the alias table or the canonical names, then parses the content by the
 * content class of the rule's first tool: shell patterns, anchored path patterns or web domains.
 * parse_flag_rules runs parse_rule over command-line values, and it and merge_rules skip any rule
 * that same_identity finds already present. CompiledRules tells whether any deny or ask rule names
 * a tool.
 */
#include "perm/rule.hpp"

#include <algorithm>
#include <array>

#include "perm/matchers.hpp"
#include "perm/shell_parser.hpp"

namespace vesko::perm {
namespace {

// The count in the type must equal the names listed. With fewer names, the trailing elements would
// be empty string_views, and canonical_tool_names would return them.
constexpr std::array<std::string_view, 36> kCanonicalToolNames = {
    "AskUserQuestion", "BashOutput",  "EnterPlanMode", "EnterWorktree",     "ExitPlanMode",
    "ExitWorktree",    "KillShell",   "LSP",           "NotebookEdit",      "PowerShell",
    "Skill",           "SlashCommand", "TaskCreate",   "TaskGet",           "TaskList",
    "TaskUpdate",      "TodoWrite",   "WebSearch",     "agent",             "agent_batch",
    "agent_join",      "agent_kill",  "agent_list",    "agent_status",      "bash",
    "document_generate", "document_to_pdf", "edit_file", "find_files",      "glob_search",
    "grep",            "list_dir",    "read_file",     "render_canvas",     "web_fetch",
    "write_file",
};

bool is_blank(char c) {
    // These are the same six characters as std::isspace in the C locale, tested without its locale
    // lookup or its undefined behaviour on negative char values.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_drive_path(std::string_view s) {
    // Three characters are enough, so "c:/" passes and "c:" does not. Backslashes are already
    // turned into slashes, so "C:\\x" arrives as "C:/x".
    return s.size() > 2 && is_ascii_letter(s[0]) && s[1] == ':' && s[2] == '/';
}

const char* const kMcpFormError =
    "MCP rules are mcp__<server>, mcp__<server>__* or mcp__<server>__<tool>";

// Fills the MCP part of `rule` from the name after "mcp__"; returns an error
// message or empty.
std::string parse_mcp_name(std::string_view name, std::string_view rest, Rule& rule) {
    // `name` is the whole word and `rest` is what follows "mcp__". For example, "github__*" sets
    // server "github", and "github" alone sets the same server. "github__create_issue" stores the
    // full name as the rule's single tool. "__*", "github__" and "gith*b" are rejected.
    if (rest.empty() || rest == "*") return kMcpFormError;
    if (rest.size() >= 3 && rest.ends_with("__*")) {
        std::string_view server = rest.substr(0, rest.size() - 3);
        if (server.empty() || server.find('*') != std::string_view::npos) return kMcpFormError;
        rule.mcp_server = std::string(server);
        return {};
    }
    if (rest.find('*') != std::string_view::npos) return kMcpFormError;
    if (rest.find("__") == std::string_view::npos) {
        rule.mcp_server = std::string(rest);
        return {};
    }
    if (rest.ends_with("__")) return "empty MCP tool name after \"__\"";
    rule.tools = {std::string(name)};
    return {};
}

std::string parse_shell_content(std::string_view content, Rule& rule) {
    const std::string c = collapse_blanks(content);
    // Content is classified after blanks are collapsed. "*" becomes `any` with empty content, the
    // same reach as the bare tool but a different text, so same_identity keeps both "Bash" and
    // "Bash(*)". "git status" becomes exact and "git *" becomes glob.
    if (c == "*") {
        rule.content_kind = ContentKind::any;
        return {};
    }
    if (c.size() >= 2 && c.ends_with(":*")) {
        // For example, "git status:*" becomes a prefix rule with content "git status". ":*" alone
        // leaves an empty prefix and fails, and "git *:*" fails for its "*".
        std::string prefix = collapse_blanks(std::string_view(c).substr(0, c.size() - 2));
        if (prefix.empty()) return "empty prefix before \":*\"";
        if (prefix.find('*') != std::string::npos) {
            return "a prefix rule (\"\xE2\x80\xA6:*\") may not contain \"*\" before \":*\"";
        }
        rule.content_kind = ContentKind::prefix;
        rule.content = std::move(prefix);
        return {};
    }
    rule.content_kind = c.find('*') != std::string::npos ? ContentKind::glob : ContentKind::exact;
    rule.content = c;
    return {};
}

bool valid_host(std::string_view host) {
    // Only lower case letters are allowed, because the caller lowers the host first. A port
    // (":8080"), a leading or trailing dot and an empty label as in "a..b" all fail.
    if (host.empty() || host.front() == '.' || host.back() == '.') return false;
    if (host.find("..") != std::string_view::npos) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

std::string parse_domain_content(std::string_view content, Rule& rule) {
    // "domain:*.Example.org" is stored as domain_wildcard "example.org". "domain:*" leaves the
    // host "*", which fails valid_host, and the error quotes the lowered host with any "*."
    // stripped.
    if (content.size() < 7 || !content.starts_with("domain:")) {
        return "web_fetch content must be domain:<host> or domain:*.<host>";
    }
    std::string host = ascii_lower(content.substr(7));
    bool wildcard = false;
    if (host.starts_with("*.")) {
        host.erase(0, 2);
        wildcard = true;
    }
    if (!valid_host(host)) return "invalid host \"" + host + "\" (letters, digits, '.', '-' only)";
    rule.content_kind = wildcard ? ContentKind::domain_wildcard : ContentKind::domain;
    rule.content = std::move(host);
    return {};
}

bool has_tool(const Rule& rule, std::string_view name) {
    return std::find(rule.tools.begin(), rule.tools.end(), name) != rule.tools.end();
}

// Same effect and text. A "./" path pattern of the user's settings is anchored
// at the configuration directory, every other one at the project root, so the
// same text from the user's file and from elsewhere names two different places
// and both rules are kept.
bool same_identity(const Rule& a, const Rule& b) {
    if (a.effect != b.effect || a.text != b.text) return false;
    // Only the rule's own content is tested, since equal texts parse to equal content. A "./" rule
    // from the project and one from local settings are therefore duplicates, while the same rule
    // from the user's settings is not.
    if (a.content_kind != ContentKind::path || !a.content.starts_with("./")) return true;
    return (a.origin == RuleOrigin::user_settings) == (b.origin == RuleOrigin::user_settings);
}

}  // namespace

// A rule for one full MCP tool name does count here, because parse_mcp_name stores that name in
// `tools`.
bool CompiledRules::has_deny_rule_for(std::string_view name) const {
    return std::any_of(rules.begin(), rules.end(),
                       [&](const Rule& r) { return r.effect == RuleEffect::deny && has_tool(r, name); });
}

bool CompiledRules::has_ask_rule_for(std::string_view name) const {
    return std::any_of(rules.begin(), rules.end(),
                       [&](const Rule& r) { return r.effect == RuleEffect::ask && has_tool(r, name); });
}

// parse_rule takes the class from an alias's first tool only. The tools of each alias fall in one
// class: Read's five are all read_path and Edit's four are all write_path. Task and Agent are
// none, so "Task(x)" fails.
ContentClass tool_content_class(std::string_view name) {
    if (name == "bash" || name == "PowerShell") return ContentClass::shell;
    if (name == "read_file" || name == "grep" || name == "find_files" || name == "glob_search" ||
        name == "list_dir") {
        return ContentClass::read_path;
    }
    if (name == "write_file" || name == "edit_file" || name == "NotebookEdit" || name == "document_generate") {
        return ContentClass::write_path;
    }
    if (name == "web_fetch") return ContentClass::web;
    return ContentClass::none;
}

std::span<const std::string_view> canonical_tool_names() { return kCanonicalToolNames; }

const std::vector<ToolAlias>& tool_aliases() {
    // The table is built on first call and returned by reference for the life of the process.
    static const std::vector<ToolAlias> table = {
        {"Bash", {"bash"}},
        {"PowerShell", {"PowerShell"}},
        {"Read", {"read_file", "grep", "find_files", "glob_search", "list_dir"}},
        {"Edit", {"edit_file", "write_file", "NotebookEdit", "document_generate"}},
        {"Write", {"write_file"}},
        {"NotebookEdit", {"NotebookEdit"}},
        {"WebFetch", {"web_fetch"}},
        {"WebSearch", {"WebSearch"}},
        {"Task", {"agent", "agent_batch"}},
        {"Agent", {"agent", "agent_batch"}},
        {"Glob", {"glob_search", "find_files"}},
        {"Grep", {"grep"}},
        {"LS", {"list_dir"}},
    };
    return table;
}

PathPatternResult parse_path_pattern(std::string_view text) {
    PathPatternResult result;
    const std::string_view written = trim_blanks(text);
    std::string p(written);
    // Backslashes become slashes before every other test, so "C:\\src" is read as the drive path
    // "C:/src" and "\\\\srv\\x" as "//srv/x".
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.find_first_of("[]{}") != std::string::npos) {
        result.error = "path patterns may not contain [ ] { }";
        return result;
    }
    std::string anchor;
    std::string rest;
    // Worked anchors: "~" becomes "~/"; "~user" fails; "//etc/x" becomes "/etc/x"; "//C:/x"
    // becomes "C:/x"; a single leading "/" as in "/etc" fails as ambiguous; "src" and "./src" both
    // become "./src".
    if (p == "~") {
        anchor = "~/";
    } else if (p.starts_with("~/")) {
        anchor = "~/";
        rest = p.substr(2);
    } else if (p.starts_with("~")) {
        result.error = "only \"~/\" is supported for home paths";
        return result;
    } else if (p.starts_with("//")) {
        std::string s = p.substr(2);
        anchor = is_drive_path(s) ? "" : "/";
        rest = std::move(s);
    } else if (is_drive_path(p)) {
        rest = p;
    } else if (p.starts_with("/")) {
        result.error = "ambiguous path anchor '" + std::string(written) +
                       "': use //x for absolute or ./x for project-relative";
        return result;
    } else if (p.starts_with("./")) {
        anchor = "./";
        rest = p.substr(2);
    } else {
        anchor = "./";
        rest = p;
    }
    std::string collapsed;
    collapsed.reserve(rest.size());
    // Runs of slashes in the part after the anchor shrink to one, so "./a//b" becomes "./a/b".
    for (char c : rest) {
        if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
        collapsed.push_back(c);
    }
    while (!collapsed.empty() && collapsed.back() == '/') collapsed.pop_back();
    result.ok = true;
    result.pattern = anchor + collapsed;
    return result;
}

Expected<Rule, std::string> parse_rule(std::string_view text, RuleEffect effect, RuleOrigin origin,
                                       std::string_view source) {
    const std::string_view trimmed = trim_blanks(text);
    // Every error is prefixed with the trimmed text, which is why the rule fields are filled
    // before the first check.
    auto fail = [&](const std::string& message) -> Expected<Rule, std::string> {
        return unexpected("rule \"" + std::string(trimmed) + "\": " + message);
    };
    Rule rule;
    rule.effect = effect;
    rule.text = std::string(trimmed);
    rule.origin = origin;
    rule.source = std::string(source);
    if (trimmed.empty()) return fail("empty rule");

    std::string_view name = trimmed;
    std::string_view content;
    bool has_content = false;
    // The name ends at the first "(" and the content ends just before the final ")", so "Bash(echo
    // (a))" has content "echo (a)". The name is not trimmed, so "Bash (ls)" fails as the unknown
    // tool "Bash ".
    const std::size_t open = trimmed.find('(');
    if (open != std::string_view::npos) {
        if (open == 0) return fail("missing tool name before \"(\"");
        if (trimmed.back() != ')') return fail("missing \")\" at the end");
        name = trimmed.substr(0, open);
        // For "Bash(ls)", the size is 8 and open is 4, so the content is substr(5, 2), which is
        // "ls".
        content = trimmed.substr(open + 1, trimmed.size() - open - 2);
        if (content.empty()) {
            return fail("empty content in parentheses; write \"" + std::string(name) +
                        "\" alone for the whole tool");
        }
        has_content = true;
    }
    if (name == "*") return fail("\"*\" is not a rule; name a tool");

    // The MCP form is checked before the tool tables, so "mcp__…" names never reach the alias or
    // canonical lookups.
    if (name.size() > 4 && name.starts_with("mcp__")) {
        if (has_content) return fail("MCP rules take no content in parentheses");
        std::string error = parse_mcp_name(name, name.substr(5), rule);
        if (!error.empty()) return fail(error);
        return rule;
    }

    // Aliases are tried first. "PowerShell" and "NotebookEdit" appear in both tables and resolve
    // to the same single tool either way. The lookups keep case, so "Grep" is the alias and "grep"
    // is the canonical name.
    const auto& aliases = tool_aliases();
    const auto alias = std::find_if(aliases.begin(), aliases.end(),
                                    [&](const ToolAlias& a) { return a.alias == name; });
    if (alias != aliases.end()) {
        rule.tools = alias->tools;
    } else if (std::find(kCanonicalToolNames.begin(), kCanonicalToolNames.end(), name) !=
               kCanonicalToolNames.end()) {
        rule.tools = {std::string(name)};
    } else {
        return fail("unknown tool \"" + std::string(name) + "\"");
    }
    if (!has_content) return rule;

    std::string error;
    // `tools` is never empty here, because an alias or a canonical name has just filled it.
    switch (tool_content_class(rule.tools.front())) {
        case ContentClass::shell:
            error = parse_shell_content(content, rule);
            break;
        case ContentClass::read_path:
        case ContentClass::write_path: {
            PathPatternResult pattern = parse_path_pattern(content);
            if (!pattern.ok) {
                error = pattern.error;
            } else {
                rule.content_kind = ContentKind::path;
                rule.content = std::move(pattern.pattern);
            }
            break;
        }
        case ContentClass::web:
            error = parse_domain_content(content, rule);
            break;
        case ContentClass::none:
            error = "tool \"" + std::string(name) + "\" does not take content in parentheses";
            break;
    }
    if (!error.empty()) return fail(error);
    return rule;
}

std::vector<Rule> parse_flag_rules(const std::vector<std::string>& allow_values,
                                   const std::vector<std::string>& deny_values,
                                   std::vector<settings::Diagnostic>& diagnostics) {
    std::vector<Rule> rules;
    // Each value is tested against every rule kept so far, from either flag. Duplicates within one
    // flag are dropped, but "--allow-tool Bash" and "--deny-tool Bash" both stay because their
    // effects differ.
    auto take = [&](const std::vector<std::string>& values, RuleEffect effect, const char* flag) {
        for (const std::string& value : values) {
            auto parsed = parse_rule(value, effect, RuleOrigin::command_line, flag);
            if (!parsed) {
                diagnostics.push_back({true, flag, "invalid value: " + parsed.error()});
                continue;
            }
            const Rule& rule = *parsed;
            if (std::none_of(rules.begin(), rules.end(), [&](const Rule& r) { return same_identity(r, rule); })) {
                rules.push_back(std::move(*parsed));
            }
        }
    };
    // Deny values are taken first, so in the returned order every flag deny rule comes before
    // every flag allow rule.
    take(deny_values, RuleEffect::deny, "--deny-tool");
    take(allow_values, RuleEffect::allow, "--allow-tool");
    return rules;
}

void merge_rules(std::vector<Rule>& into, const std::vector<Rule>& from) {
    // `into` grows as rules are added, so a rule repeated within `from` is appended once. Rules
    // already in `into` keep their place ahead of the new ones.
    for (const Rule& rule : from) {
        if (std::none_of(into.begin(), into.end(), [&](const Rule& r) { return same_identity(r, rule); })) {
            into.push_back(rule);
        }
    }
}

}  // namespace vesko::perm
