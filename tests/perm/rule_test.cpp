// Rule grammar: every accepted form with its kind and content, every error
// message, the flag rules and merging.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "perm/rule.hpp"

namespace vesko::perm {
namespace {

// Parses the text as a project-settings rule with a fixed source. On failure the expectation
// reports the text and the parser's message, and a default Rule comes back so the caller's field
// checks still run and fail instead of dereferencing an empty result.
Rule parse_ok(const std::string& text, RuleEffect effect = RuleEffect::allow) {
    auto r = parse_rule(text, effect, RuleOrigin::project_settings, "/p/.vesko/settings.json");
    EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
    return r ? *r : Rule{};
}

// Parses the text as a user-settings deny rule and returns its error message. If the text parses
// after all, the failed expectation is recorded and an empty string comes back, so the caller's
// message comparison fails too.
std::string parse_error(const std::string& text) {
    auto r = parse_rule(text, RuleEffect::deny, RuleOrigin::user_settings, "u");
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error();
}

// The canonical tools the Read alias expands to. Rows compare whole vectors, so this order is part
// of what the parser must produce.
const std::vector<std::string> kReadTools = {"read_file", "grep", "find_files", "glob_search", "list_dir"};

// One expected parse: the tool list (empty for a server-wide MCP rule), the MCP server name (empty
// otherwise), the content kind and the normalised content.
struct AcceptedRow {
    const char* text;
    std::vector<std::string> tools;
    std::string server;
    ContentKind kind;
    std::string content;
};

TEST(RuleGrammar, AcceptedFormsGiveToolsKindAndContent) {
    // Shell content has its outer spaces cut and inner runs collapsed, so "git  status " becomes
    // "git status". A lone "*" means any content, a trailing ":*" a prefix with its space dropped,
    // any other "*" a glob, and blank parentheses exact empty content. Relative paths gain "./",
    // "//" keeps one slash, doubled and trailing slashes go and backslashes become slashes, so
    // "Edit(./src//a/)" gives "./src/a". Hosts are lowercased, and "*.a.b" keeps only "a.b" as a
    // wildcard.
    const std::vector<AcceptedRow> rows = {
        {"  Bash  ", {"bash"}, "", ContentKind::any, ""},
        {"bash", {"bash"}, "", ContentKind::any, ""},
        {"Bash(git  status )", {"bash"}, "", ContentKind::exact, "git status"},
        {"Bash(*)", {"bash"}, "", ContentKind::any, ""},
        {"Bash( * )", {"bash"}, "", ContentKind::any, ""},
        {"Bash(git commit :*)", {"bash"}, "", ContentKind::prefix, "git commit"},
        {"Bash(ls *)", {"bash"}, "", ContentKind::glob, "ls *"},
        {"Bash(   )", {"bash"}, "", ContentKind::exact, ""},
        {"Bash(ls) ", {"bash"}, "", ContentKind::exact, "ls"},
        {"Bash(echo (a))", {"bash"}, "", ContentKind::exact, "echo (a)"},
        {"PowerShell(Get-ChildItem:*)", {"PowerShell"}, "", ContentKind::prefix, "Get-ChildItem"},
        {"Read", kReadTools, "", ContentKind::any, ""},
        {"Read(src)", kReadTools, "", ContentKind::path, "./src"},
        {"Read(//etc/)", kReadTools, "", ContentKind::path, "/etc"},
        {"Read(~)", kReadTools, "", ContentKind::path, "~/"},
        {"Read(~/.ssh/**)", kReadTools, "", ContentKind::path, "~/.ssh/**"},
        {"Edit(./src//a/)", {"edit_file", "write_file", "NotebookEdit", "document_generate"}, "",
         ContentKind::path, "./src/a"},
        {"Write(src\\*.c)", {"write_file"}, "", ContentKind::path, "./src/*.c"},
        {"Read(//C:/x)", kReadTools, "", ContentKind::path, "C:/x"},
        {"Read(C:/x)", kReadTools, "", ContentKind::path, "C:/x"},
        {"Read(//)", kReadTools, "", ContentKind::path, "/"},
        {"Glob", {"glob_search", "find_files"}, "", ContentKind::any, ""},
        {"LS", {"list_dir"}, "", ContentKind::any, ""},
        {"Task", {"agent", "agent_batch"}, "", ContentKind::any, ""},
        {"read_file(src/**)", {"read_file"}, "", ContentKind::path, "./src/**"},
        {"WebFetch(domain:Example-Host)", {"web_fetch"}, "", ContentKind::domain, "example-host"},
        {"WebFetch(domain:*.a.b)", {"web_fetch"}, "", ContentKind::domain_wildcard, "a.b"},
        {"mcp__srv", {}, "srv", ContentKind::any, ""},
        {"mcp__srv__*", {}, "srv", ContentKind::any, ""},
        {"mcp__srv__read", {"mcp__srv__read"}, "", ContentKind::any, ""},
        {"TodoWrite", {"TodoWrite"}, "", ContentKind::any, ""},
    };
    // Tool names match the canonical spelling or an alias, so "bash" and "Bash" agree, while
    // "read" fails in the error rows. "Bash(echo (a))" shows that the content runs to the last
    // ")".
    for (const AcceptedRow& row : rows) {
        // Tags every failure in this iteration with the row's text, since the field checks
        // themselves print no rule.
        SCOPED_TRACE(row.text);
        const Rule r = parse_ok(row.text);
        EXPECT_EQ(r.tools, row.tools);
        EXPECT_EQ(r.mcp_server, row.server);
        EXPECT_EQ(r.content_kind, row.kind);
        EXPECT_EQ(r.content, row.content);
    }
}

// Only surrounding whitespace, including the tab and CR/LF here, is dropped from the stored text.
// Effect, origin and source are kept as passed.
TEST(RuleGrammar, RuleKeepsTrimmedTextEffectOriginAndSource) {
    auto r = parse_rule("\t Bash(ls) \r\n", RuleEffect::ask, RuleOrigin::local_settings, "/x/settings.local.json");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "Bash(ls)");
    EXPECT_EQ(r->effect, RuleEffect::ask);
    EXPECT_EQ(r->origin, RuleOrigin::local_settings);
    EXPECT_EQ(r->source, "/x/settings.local.json");
}

TEST(RuleGrammar, ErrorMessagesAreWrappedWithTheTrimmedText) {
    // Each message is prefixed with "rule" and the trimmed text in quotes, so three spaces report
    // as "". "Bash()" fails, while "Bash(   )" in the accepted rows parses to empty exact content.
    // Hosts are lowercased before the check, so "A_B.org" is reported as "a_b.org". "mcp_" falls
    // through to unknown tool, while "mcp__" gets the MCP form message.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"   ", "rule \"\": empty rule"},
        {"Bash(", "rule \"Bash(\": missing \")\" at the end"},
        {"(ls)", "rule \"(ls)\": missing tool name before \"(\""},
        {"Bash()", "rule \"Bash()\": empty content in parentheses; write \"Bash\" alone for the whole tool"},
        {"*", "rule \"*\": \"*\" is not a rule; name a tool"},
        {"mcp__srv(x)", "rule \"mcp__srv(x)\": MCP rules take no content in parentheses"},
        {"mcp__", "rule \"mcp__\": MCP rules are mcp__<server>, mcp__<server>__* or mcp__<server>__<tool>"},
        {"mcp__*", "rule \"mcp__*\": MCP rules are mcp__<server>, mcp__<server>__* or mcp__<server>__<tool>"},
        {"mcp__a*", "rule \"mcp__a*\": MCP rules are mcp__<server>, mcp__<server>__* or mcp__<server>__<tool>"},
        {"mcp____*", "rule \"mcp____*\": MCP rules are mcp__<server>, mcp__<server>__* or mcp__<server>__<tool>"},
        {"mcp__srv__", "rule \"mcp__srv__\": empty MCP tool name after \"__\""},
        {"mcp____", "rule \"mcp____\": empty MCP tool name after \"__\""},
        {"mcp_", "rule \"mcp_\": unknown tool \"mcp_\""},
        {"Shell", "rule \"Shell\": unknown tool \"Shell\""},
        {"read", "rule \"read\": unknown tool \"read\""},
        {"Task(foo)", "rule \"Task(foo)\": tool \"Task\" does not take content in parentheses"},
        {"Bash(:*)", "rule \"Bash(:*)\": empty prefix before \":*\""},
        {"Bash(git * :*)",
         "rule \"Bash(git * :*)\": a prefix rule (\"\xE2\x80\xA6:*\") may not contain \"*\" before \":*\""},
        {"Read(/etc)",
         "rule \"Read(/etc)\": ambiguous path anchor '/etc': use //x for absolute or ./x for project-relative"},
        {"Read(\\etc)",
         "rule \"Read(\\etc)\": ambiguous path anchor '\\etc': use //x for absolute or ./x for project-relative"},
        {"Edit(~x)", "rule \"Edit(~x)\": only \"~/\" is supported for home paths"},
        {"Write(a[1])", "rule \"Write(a[1])\": path patterns may not contain [ ] { }"},
        {"Read(src/{a,b})", "rule \"Read(src/{a,b})\": path patterns may not contain [ ] { }"},
        {"WebFetch(example)", "rule \"WebFetch(example)\": web_fetch content must be domain:<host> or domain:*.<host>"},
        {"WebFetch(domain:a..b)", "rule \"WebFetch(domain:a..b)\": invalid host \"a..b\" (letters, digits, '.', '-' only)"},
        {"WebFetch(domain:)", "rule \"WebFetch(domain:)\": invalid host \"\" (letters, digits, '.', '-' only)"},
        {"WebFetch(domain:*.)", "rule \"WebFetch(domain:*.)\": invalid host \"\" (letters, digits, '.', '-' only)"},
        {"WebFetch(domain:A_B.org)", "rule \"WebFetch(domain:A_B.org)\": invalid host \"a_b.org\" (letters, digits, '.', '-' only)"},
        {"WebFetch(domain:.a)", "rule \"WebFetch(domain:.a)\": invalid host \".a\" (letters, digits, '.', '-' only)"},
    };
    for (const auto& [text, message] : rows) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(RuleGrammar, ToolTables) {
    // Pins the table sizes: 36 canonical names in sorted order and 13 aliases, and every alias
    // expands only to canonical names.
    const auto names = canonical_tool_names();
    ASSERT_EQ(names.size(), 36u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(tool_aliases().size(), 13u);
    for (const ToolAlias& alias : tool_aliases()) {
        for (const std::string& tool : alias.tools) {
            EXPECT_NE(std::find(names.begin(), names.end(), tool), names.end()) << tool;
        }
    }
    // The content class is looked up by canonical name. The alias "Bash" gets none while its
    // target "bash" is shell, and a tool that takes no content, such as agent, also gets none.
    EXPECT_EQ(tool_content_class("bash"), ContentClass::shell);
    EXPECT_EQ(tool_content_class("PowerShell"), ContentClass::shell);
    EXPECT_EQ(tool_content_class("list_dir"), ContentClass::read_path);
    EXPECT_EQ(tool_content_class("document_generate"), ContentClass::write_path);
    EXPECT_EQ(tool_content_class("web_fetch"), ContentClass::web);
    EXPECT_EQ(tool_content_class("Bash"), ContentClass::none);
    EXPECT_EQ(tool_content_class("agent"), ContentClass::none);
}

TEST(RuleGrammar, FlagRulesPutDenyFirstDropDuplicatesAndReportBadValues) {
    std::vector<settings::Diagnostic> diagnostics;
    // The first list holds the allow values and the second the deny values, as the sources show.
    // Deny rules come before allow rules, the repeated allow "Bash" is dropped, and allow and deny
    // "Bash" stay side by side because their effects differ. Each bad value becomes an error
    // diagnostic instead of a rule.
    const auto rules = parse_flag_rules({"Bash", "Bash", "Bogus(x)"}, {"Bash", "Read(/etc)"}, diagnostics);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].effect, RuleEffect::deny);
    EXPECT_EQ(rules[0].source, "--deny-tool");
    EXPECT_EQ(rules[0].origin, RuleOrigin::command_line);
    EXPECT_EQ(rules[1].effect, RuleEffect::allow);
    EXPECT_EQ(rules[1].source, "--allow-tool");
    // Diagnostics follow the same deny-first order, name the flag as the file and prefix the
    // parser message with "invalid value: ". "Bogus(x)" is reported by the name before its
    // parenthesis.
    ASSERT_EQ(diagnostics.size(), 2u);
    EXPECT_TRUE(diagnostics[0].is_error);
    EXPECT_EQ(diagnostics[0].file, "--deny-tool");
    EXPECT_EQ(diagnostics[0].message,
              "invalid value: rule \"Read(/etc)\": ambiguous path anchor '/etc': use //x for absolute or ./x for "
              "project-relative");
    EXPECT_EQ(diagnostics[1].file, "--allow-tool");
    EXPECT_EQ(diagnostics[1].message, "invalid value: rule \"Bogus(x)\": unknown tool \"Bogus\"");
}

TEST(RuleGrammar, MergeKeepsDifferentEffectsAndDropsRepeats) {
    // Merging appends in order. The deny "Bash(ls)" stays beside the allow of the same text, the
    // allow with a leading space is dropped as a repeat of the trimmed text, and "Read" lands
    // last.
    std::vector<Rule> into = {parse_ok("Bash(ls)", RuleEffect::allow)};
    merge_rules(into, {parse_ok("Bash(ls)", RuleEffect::deny), parse_ok(" Bash(ls)", RuleEffect::allow),
                       parse_ok("Read", RuleEffect::allow)});
    ASSERT_EQ(into.size(), 3u);
    EXPECT_EQ(into[1].effect, RuleEffect::deny);
    EXPECT_EQ(into[2].text, "Read");

    // A "./" path rule from the user's settings is anchored elsewhere than the
    // same text from the command line: both stay; from the command line twice,
    // one stays.
    std::vector<Rule> paths = {*parse_rule("Read(./a)", RuleEffect::deny, RuleOrigin::user_settings, "u")};
    merge_rules(paths, {*parse_rule("Read(./a)", RuleEffect::deny, RuleOrigin::command_line, "--deny-tool"),
                        *parse_rule("Read(./a)", RuleEffect::deny, RuleOrigin::command_line, "--deny-tool"),
                        *parse_rule("Read(//a)", RuleEffect::deny, RuleOrigin::user_settings, "u"),
                        *parse_rule("Read(//a)", RuleEffect::deny, RuleOrigin::project_settings, "p")});
    // An absolute "//" path anchors the same way whatever its origin. So the project copy of
    // "Read(//a)" is dropped, and the user-settings copy, merged first, remains third.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[1].origin, RuleOrigin::command_line);
    EXPECT_EQ(paths[2].text, "Read(//a)");
}

// The tool queries match the rule's effect and its expanded tool list but disregard content. So
// "Bash(rm:*)" still counts as a deny for bash, and "Read(./x)" counts as an ask for grep. A
// server-wide MCP rule counts neither for the server name nor for its tools, and an allow rule
// never counts as a deny.
TEST(RuleGrammar, ToolQueriesIgnoreContentAndMcpServerRules) {
    CompiledRules rules;
    rules.rules = {parse_ok("Bash(rm:*)", RuleEffect::deny), parse_ok("Read(./x)", RuleEffect::ask),
                   parse_ok("mcp__github", RuleEffect::deny), parse_ok("WebFetch", RuleEffect::allow)};
    EXPECT_TRUE(rules.has_deny_rule_for("bash"));
    EXPECT_FALSE(rules.has_ask_rule_for("bash"));
    EXPECT_TRUE(rules.has_ask_rule_for("grep"));
    EXPECT_FALSE(rules.has_deny_rule_for("mcp__github"));
    EXPECT_FALSE(rules.has_deny_rule_for("mcp__github__x"));
    EXPECT_FALSE(rules.has_deny_rule_for("web_fetch"));
}

}  // namespace
}  // namespace vesko::perm
