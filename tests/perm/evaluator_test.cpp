// The permission evaluator: precedence of the thirteen steps, matching of
// shell, path, domain and MCP rules, and the reasons and warnings it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "perm/evaluator.hpp"
#include "perm/matchers.hpp"
#include "perm/path_resolution.hpp"
#include "perm/run_mode_effects.hpp"
#include "temp_dir.hpp"

namespace vesko::perm {
namespace {

using nlohmann::json;
using settings::RunMode;

// Parses a rule through parse_rule with the given effect, origin and source. A failed parse is
// recorded as a non-fatal failure naming the text, and an empty Rule is returned so the test keeps
// running. The default source "settings.json" is the name the evaluator's reasons show in
// parentheses, e.g. "denied by rule Bash(rm:*) (settings.json)".
Rule rule(const std::string& text, RuleEffect effect, RuleOrigin origin = RuleOrigin::project_settings,
          const std::string& source = "settings.json") {
    auto r = parse_rule(text, effect, origin, source);
    EXPECT_TRUE(r.has_value()) << text;
    return r ? *r : Rule{};
}

// Builds a project "proj" with src, secrets and build folders and two files, and sets up a
// ShellCtx whose root and cwd are that project. Home and config dir sit beside it under the same
// temp base. Each eval call copies the fixture's current fields into a fresh EvalRequest, so a
// test may change rules, shell or workflow flags between calls and the next call sees the change.
class EvaluatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = std::filesystem::weakly_canonical(dir.path());
        root = base / "proj";
        std::filesystem::create_directories(root / "src");
        std::filesystem::create_directories(root / "secrets");
        std::filesystem::create_directories(root / "build");
        testing::write_text(root / "src/a.c", "int a;\n");
        testing::write_text(root / "secrets/a.txt", "k\n");
        shell.root = root;
        shell.cwd = root;
        shell.home = base / "home";
        shell.config_dir = base / "config";
        // Only absolute entries here: ReadOnlyClassifierAllowCarriesItsEnvironment shows that a
        // relative entry such as "." turns off the read-only classification of commands.
        shell.path_env = "/usr/local/bin:/usr/bin:/bin";
        // The context points at the fixture's own rule set. Later clears and reassignments of
        // rules.rules are therefore seen through this pointer, and it stays valid for the
        // fixture's lifetime because both objects are members of it.
        shell.rules = &rules;
    }

    // Appends a parsed rule. Several tests add an allow rule first and a deny rule afterwards and
    // still expect the deny, so the verdict depends on effect precedence, not on insertion order.
    void add(const std::string& text, RuleEffect effect, RuleOrigin origin = RuleOrigin::project_settings) {
        rules.rules.push_back(rule(text, effect, origin));
    }

    // EvalRequest is filled positionally: tool name, input, run mode, read-only workflow flag,
    // plan allowance, shell context, rules, workflow name, then an empty string. Ask is the
    // default mode, so an allow verdict under it comes from a rule, the classifier or a plan
    // allowance.
    Decision eval(const std::string& tool, const json& input, RunMode mode = RunMode::ask) {
        return evaluate(EvalRequest{tool, input, mode, read_only_workflow, plan_allow, shell, rules, workflow, ""});
    }
    // Puts the command under the "command" key. MissingMembersFallBack shows that input without
    // that key falls back to ask.
    Decision bash(const std::string& command, RunMode mode = RunMode::ask) {
        return eval("bash", json{{"command", command}}, mode);
    }

    testing::TempDir dir;
    std::filesystem::path base;
    std::filesystem::path root;
    ShellCtx shell;
    CompiledRules rules;
    // With this set, commands and tools that write are denied whatever the rules say (see
    // WorkflowRestrictionAndPlanAllowance).
    bool read_only_workflow = false;
    bool plan_allow = false;
    // Named in the read-only reason: "plan" gives "workflow mode plan is read-only", while an
    // empty name gives "workflow mode is read-only".
    std::string workflow = "agent";
};

// A deny rule matching any one segment of a compound command denies the whole command. An allow
// needs every segment to pass, either by its own allow rule or by being read-only. In "ls && make
// x", ls matches Bash(ls:*) but make passes neither way, so the command falls through to run mode
// ask.
TEST_F(EvaluatorTest, OneSegmentSufficesForDenyButEverySegmentMustPassAllow) {
    add("Bash(rm:*)", RuleEffect::deny);
    Decision d = bash("ls && rm -rf x");
    EXPECT_EQ(d.verdict, Verdict::deny);
    EXPECT_EQ(d.reason, "denied by rule Bash(rm:*) (settings.json)");
    EXPECT_EQ(d.rule, "Bash(rm:*)");

    // The rules are cleared so the deny rule from the first half cannot decide the allow cases
    // that follow.
    rules.rules.clear();
    add("Bash(ls:*)", RuleEffect::allow);
    d = bash("ls && make x");
    EXPECT_EQ(d.verdict, Verdict::ask);
    EXPECT_EQ(d.reason, "run mode ask: bash needs approval");
    d = bash("ls -la && cat src/a.c");  // the second segment is read-only by itself
    EXPECT_EQ(d.verdict, Verdict::allow);
    EXPECT_EQ(d.reason, "allowed by rule Bash(ls:*) (settings.json)");
}

// A ":*" rule matches its words followed by either the end or a word boundary, so "git" and "git
// log" match but "gitk" does not. A "*" inside the pattern spans words ("git push o --force").
// Without ":*" the match is exact, so "make all" misses Bash(make). The third argument asks for
// case folding; only with it does "GIT PUSH origin" meet "git push".
TEST_F(EvaluatorTest, PrefixRulesStopAtWordBoundaries) {
    const Rule git = rule("Bash(git:*)", RuleEffect::deny);
    EXPECT_TRUE(Evaluator::content_matches(git, "git", false));
    EXPECT_TRUE(Evaluator::content_matches(git, "git log", false));
    EXPECT_FALSE(Evaluator::content_matches(git, "gitk", false));
    EXPECT_TRUE(Evaluator::content_matches(rule("Bash(git push:*)", RuleEffect::deny), "GIT PUSH origin", true));
    EXPECT_TRUE(Evaluator::content_matches(rule("Bash(git * --force)", RuleEffect::deny), "git push o --force", false));
    EXPECT_TRUE(Evaluator::content_matches(rule("Bash(make)", RuleEffect::deny), "make", false));
    EXPECT_FALSE(Evaluator::content_matches(rule("Bash(make)", RuleEffect::deny), "make all", false));
}

// Under the cmd dialect, deny rules fold case and also see the command by its bare name, so
// "C:\Tools\Git.EXE push" counts as "git push". Allow rules get neither: the upper-case spelling
// of an allowed command only reaches ask, while the exact spelling is allowed.
TEST_F(EvaluatorTest, CmdDialectFoldsCaseAndUsesCommandNameFormForDenyOnly) {
    shell.dialect = ShellDialect::cmd;
    add("Bash(git push:*)", RuleEffect::deny);
    EXPECT_EQ(bash("GIT PUSH origin").verdict, Verdict::deny);
    EXPECT_EQ(bash("C:\\Tools\\Git.EXE push").verdict, Verdict::deny);
    rules.rules.clear();
    add("Bash(git push:*)", RuleEffect::allow);
    EXPECT_EQ(bash("GIT PUSH origin").verdict, Verdict::ask);
    EXPECT_EQ(bash("git push origin").verdict, Verdict::allow);
}

// A command the evaluator cannot break into checkable words, here because of command substitution
// or a nested shell, is denied outright whenever any deny rule exists. d.rule stays empty because
// no single rule matched. The reason ends with the construct found. With only ask rules the same
// command is asked, even under RunMode::everything.
TEST_F(EvaluatorTest, UncheckableCommandsUnderDenyAndAskRules) {
    add("Bash(rm:*)", RuleEffect::deny);
    Decision d = bash("echo $(whoami)");
    EXPECT_EQ(d.verdict, Verdict::deny);
    EXPECT_EQ(d.reason,
              "cannot check against deny rules; rephrase without substitutions/nesting (command substitution $( ))");
    EXPECT_TRUE(d.rule.empty());
    d = bash("bash -c 'rm x'");
    EXPECT_EQ(d.reason, "cannot check against deny rules; rephrase without substitutions/nesting (nested shell bash)");

    rules.rules.clear();
    add("Bash(curl:*)", RuleEffect::ask);
    d = bash("echo $(whoami)", RunMode::everything);
    EXPECT_EQ(d.verdict, Verdict::ask);
    EXPECT_EQ(d.reason, "cannot check against ask rules; approval needed (command substitution $( ))");
}

// Allow rules do not cover a command with a leading variable assignment, such as FOO=1 or
// LD_PRELOAD=..., or one that redirects output into a file; both fall back to ask. A redirection
// to the null device still passes: /dev/null in the default dialect, nul under cmd.
TEST_F(EvaluatorTest, AssignmentsAndWriteRedirectionsNeverPassByAllowRules) {
    add("Bash(make:*)", RuleEffect::allow);
    add("Bash(echo:*)", RuleEffect::allow);
    EXPECT_EQ(bash("make all").verdict, Verdict::allow);
    EXPECT_EQ(bash("FOO=1 make").verdict, Verdict::ask);
    EXPECT_EQ(bash("LD_PRELOAD=/tmp/x.so make").verdict, Verdict::ask);
    EXPECT_EQ(bash("echo x > out.txt").verdict, Verdict::ask);
    EXPECT_EQ(bash("echo x > /dev/null").verdict, Verdict::allow);
    shell.dialect = ShellDialect::cmd;
    EXPECT_EQ(bash("echo x > nul").verdict, Verdict::allow);
}

// A tool-wide "Bash" allow passes even commands with substitutions and pipes into sh. Once any
// Bash deny rule exists, the uncheckable command is denied again, because it cannot be proven free
// of rm. A plain command like make stays allowed.
TEST_F(EvaluatorTest, ToolWideAllowCoversEvenUncheckableCommands) {
    add("Bash", RuleEffect::allow);
    EXPECT_EQ(bash("echo $(date) | sh").verdict, Verdict::allow);
    add("Bash(rm:*)", RuleEffect::deny);
    EXPECT_EQ(bash("echo $(date)").verdict, Verdict::deny);
    EXPECT_EQ(bash("rm -f x").verdict, Verdict::deny);
    EXPECT_EQ(bash("make").verdict, Verdict::allow);
}

// The exact rule is met after runs of spaces and tabs collapse to single spaces. The compound
// command is asked because its second segment, npm run test, has no rule of its own.
TEST_F(EvaluatorTest, ExactRuleMatchesTheFlatCommand) {
    add("Bash(npm run build)", RuleEffect::allow);
    EXPECT_EQ(bash("npm   run\tbuild").verdict, Verdict::allow);
    EXPECT_EQ(bash("npm run build && npm run test").verdict, Verdict::ask);
}

// A hand-built rule, with tools set directly instead of parsed, behaves differently by effect. As
// a deny it reaches every tool named "mcp__github__...", but not "mcp__githubx__a", since the
// server name must end at "__". As an allow it meets only the exact tool name. The same text
// parsed by parse_rule, however, allows every tool of the server. A rule naming a full tool does
// not extend to "read_all".
TEST_F(EvaluatorTest, McpRuleShapes) {
    Rule deny_prefix;
    deny_prefix.effect = RuleEffect::deny;
    deny_prefix.text = "mcp__github";
    deny_prefix.tools = {"mcp__github"};
    rules.rules = {deny_prefix};
    EXPECT_EQ(eval("mcp__github__create_issue", json::object()).verdict, Verdict::deny);
    EXPECT_EQ(eval("mcp__githubx__a", json::object()).verdict, Verdict::ask);

    Rule allow_prefix = deny_prefix;
    allow_prefix.effect = RuleEffect::allow;
    rules.rules = {allow_prefix};
    EXPECT_EQ(eval("mcp__github__create_issue", json::object()).verdict, Verdict::ask);
    EXPECT_EQ(eval("mcp__github", json::object()).verdict, Verdict::allow);

    rules.rules = {rule("mcp__github", RuleEffect::allow)};
    EXPECT_EQ(eval("mcp__github__create_issue", json::object()).verdict, Verdict::allow);
    EXPECT_EQ(eval("mcp__github2__x", json::object()).verdict, Verdict::ask);
    rules.rules = {rule("mcp__srv__read", RuleEffect::allow)};
    EXPECT_EQ(eval("mcp__srv__read", json::object()).verdict, Verdict::allow);
    EXPECT_EQ(eval("mcp__srv__read_all", json::object()).verdict, Verdict::ask);
}

// Tool names carry sanitised server names; a deny rule written with the real
// server name must still meet them.
TEST_F(EvaluatorTest, McpRulesWithUnsanitisedServerNamesStillMatch) {
    // Here "my.srv" meets "my_srv" and "drop table" meets "drop_table": the rule's dot and space
    // line up with the underscores in the tool name.
    add("mcp__my.srv", RuleEffect::deny);
    EXPECT_EQ(eval("mcp__my_srv__x", json::object()).verdict, Verdict::deny);
    rules.rules = {rule("mcp__my.srv__drop table", RuleEffect::deny)};
    EXPECT_EQ(eval("mcp__my_srv__drop_table", json::object()).verdict, Verdict::deny);
}

// "*.example.org" covers subdomains but not the bare domain. It also rejects "evilexample.org",
// whose suffix does not start at a dot, and the host "a_b", which contains an underscore. A plain
// domain rule ignores case and a trailing dot.
TEST_F(EvaluatorTest, DomainRules) {
    add("WebFetch(domain:*.example.org)", RuleEffect::allow);
    EXPECT_EQ(eval("web_fetch", json{{"url", "https://docs.example.org/x"}}).verdict, Verdict::allow);
    EXPECT_EQ(eval("web_fetch", json{{"url", "https://example.org/x"}}).verdict, Verdict::ask);
    EXPECT_EQ(eval("web_fetch", json{{"url", "https://evilexample.org/"}}).verdict, Verdict::ask);
    EXPECT_EQ(eval("web_fetch", json{{"url", "https://a_b.example.org/"}}).verdict, Verdict::ask);
    add("WebFetch(domain:example.org)", RuleEffect::allow);
    EXPECT_EQ(eval("web_fetch", json{{"url", "https://EXAMPLE.org./x"}}).verdict, Verdict::allow);

    // With a domain deny rule present, a host that fails to parse (an underscore) or a non-string
    // url is denied, since it cannot be shown to differ from the denied domain. A valid unrelated
    // host only reaches the run mode's ask.
    rules.rules.clear();
    add("WebFetch(domain:internal.corp)", RuleEffect::deny);
    EXPECT_EQ(eval("web_fetch", json{{"url", "https://Bad_Host.org/"}}).verdict, Verdict::deny);
    EXPECT_EQ(eval("web_fetch", json{{"url", 42}}).verdict, Verdict::deny);
    EXPECT_EQ(eval("web_fetch", json{{"url", "https://ok.org/"}}).verdict, Verdict::ask);
}

// Read rules apply to files the shell reads as well as to the file tools. An argument that cannot
// be resolved ($HOME) is asked, and d.rule names the rule it might meet. A recursive grep from the
// root, whose tree holds secrets, is also asked. ".." is collapsed before matching, and listing
// the rule's base folder itself is denied.
TEST_F(EvaluatorTest, ReadPathRulesApplyToShellReads) {
    add("Read(./secrets/**)", RuleEffect::deny);
    Decision d = bash("cat secrets/a.txt");
    EXPECT_EQ(d.verdict, Verdict::deny);
    EXPECT_EQ(d.reason, "path rule Read(./secrets/**) (settings.json) denies this read");
    d = bash("cat $HOME/x");
    EXPECT_EQ(d.verdict, Verdict::ask);
    EXPECT_EQ(d.reason, "may read a path covered by a permission rule");
    EXPECT_EQ(d.rule, "Read(./secrets/**)");
    EXPECT_EQ(bash("grep -r key .").verdict, Verdict::ask);
    EXPECT_EQ(bash("cat src/a.c").verdict, Verdict::allow);
    // The file tools themselves.
    EXPECT_EQ(eval("read_file", json{{"path", "secrets/a.txt"}}).verdict, Verdict::deny);
    EXPECT_EQ(eval("read_file", json{{"path", "src/../secrets/a.txt"}}).verdict, Verdict::deny);
    EXPECT_EQ(eval("list_dir", json{{"path", "secrets"}}).verdict, Verdict::deny);
}

// An ask rule behaves like a deny rule here: a recursive read whose tree contains the rule's base
// is asked. A search confined to src never reaches build, so the classifier allows it.
TEST_F(EvaluatorTest, RecursiveReadThatContainsAnAskRuleBaseIsAsked) {
    add("Read(./build/**)", RuleEffect::ask);
    const Decision d = bash("grep -r needle .");
    EXPECT_EQ(d.verdict, Verdict::ask);
    EXPECT_EQ(d.reason, "may read a path covered by a permission rule");
    EXPECT_EQ(d.rule, "Read(./build/**)");
    EXPECT_EQ(bash("grep -r needle src").verdict, Verdict::allow);
}

// The grep tool over the project root would read the denied folder too.
TEST_F(EvaluatorTest, SearchToolOverADirectoryHoldingADeniedPathIsAsked) {
    add("Read(./secrets/**)", RuleEffect::deny);
    // Run under everything, so the ask comes from the path check, not the run mode. A missing path
    // searches the root and is asked as well, a search inside the denied folder is denied, and one
    // confined to src is allowed.
    Decision d = eval("grep", json{{"pattern", "key"}, {"path", "."}}, RunMode::everything);
    EXPECT_EQ(d.verdict, Verdict::ask);
    EXPECT_EQ(d.reason, "may read a path covered by a permission rule");
    EXPECT_EQ(eval("grep", json{{"pattern", "key"}}).verdict, Verdict::ask);
    EXPECT_EQ(eval("grep", json{{"pattern", "key"}, {"path", "src"}}).verdict, Verdict::allow);
    EXPECT_EQ(eval("grep", json{{"pattern", "key"}, {"path", "secrets"}}).verdict, Verdict::deny);
}
// A rule whose wildcards reach into any folder ("./**/a.txt") covers a file
// in every folder below its base: a search of such a folder, by the tool or
// by the shell, could read it.
TEST_F(EvaluatorTest, SearchBelowTheBaseOfAWildcardRuleIsAsked) {
    add("Read(./**/a.txt)", RuleEffect::deny);
    struct Row {
        const char* name;
        std::string tool;
        json input;
        Verdict verdict;
    };
    const Row rows[] = {
        {"grep tool in the folder", "grep", {{"pattern", "k"}, {"path", "secrets"}}, Verdict::ask},
        {"glob tool in the folder", "glob_search", {{"patterns", {"*"}}, {"path", "secrets"}}, Verdict::ask},
        {"shell grep -r in the folder", "bash", {{"command", "grep -r k secrets"}}, Verdict::ask},
        {"shell grep -r in a sibling", "bash", {{"command", "grep -r k src"}}, Verdict::ask},
        {"shell find in the folder", "bash", {{"command", "find secrets -type f"}}, Verdict::ask},
        {"the file itself", "read_file", {{"path", "secrets/a.txt"}}, Verdict::deny},
        {"another file", "read_file", {{"path", "src/a.c"}}, Verdict::allow},
        {"one file through the shell", "bash", {{"command", "cat src/a.c"}}, Verdict::allow},
    };
    // Each row runs under everything, so any ask comes from rule coverage and not from the run
    // mode.
    for (const Row& row : rows) {
        EXPECT_EQ(eval(row.tool, row.input, RunMode::everything).verdict, row.verdict) << row.name;
    }
    // A rule without wildcards covers only what it names.
    rules.rules.clear();
    // Without wildcards the rule covers one file, so a search of src, which cannot hold it, is
    // allowed.
    add("Read(./secrets/a.txt)", RuleEffect::deny);
    EXPECT_EQ(eval("grep", json{{"pattern", "k"}, {"path", "src"}}).verdict, Verdict::allow);
    EXPECT_EQ(bash("grep -r k src").verdict, Verdict::allow);
}

// The language-server tool reads the file it is given (and hands it to the
// server, whose answers quote it): read rules on paths hold for it, while
// the run mode still judges it as the program it may start.
TEST_F(EvaluatorTest, ReadPathRulesHoldForTheLanguageServerTool) {
    add("Read(./secrets/**)", RuleEffect::deny);
    add("Read(./build/**)", RuleEffect::ask);
    // The deny reason starts with "input <path>:", naming the member that met the rule. Under
    // everything, the ask rule on build still asks and an uncovered file is allowed. Under ask
    // mode the same uncovered file needs approval, as LSP is not classed as read-only.
    Decision d = eval("LSP", json{{"path", "secrets/a.txt"}}, RunMode::everything);
    EXPECT_EQ(d.verdict, Verdict::deny);
    EXPECT_EQ(d.reason, "input secrets/a.txt: denied by rule Read(./secrets/**) (settings.json)");
    EXPECT_EQ(eval("LSP", json{{"path", "build/x.c"}}, RunMode::everything).verdict, Verdict::ask);
    EXPECT_EQ(eval("LSP", json{{"path", "src/a.c"}}, RunMode::everything).verdict, Verdict::allow);
    d = eval("LSP", json{{"path", "src/a.c"}});
    EXPECT_EQ(d.verdict, Verdict::ask);
    EXPECT_EQ(d.reason, "run mode ask: LSP needs approval");
}

// A rule names a folder by the name the user sees: a link in the project
// ("data" -> "secrets") is judged under its own name as well as its target's.
TEST_F(EvaluatorTest, PathRulesOnALinkedFolderHoldForPathsThroughTheLink) {
    // The relative target makes "data" lead to proj/secrets. Both rules are written on "data"
    // only, yet every row, whether a read, a listing, a search or a write through the tool or the
    // shell, is denied under everything.
    std::filesystem::create_directory_symlink("secrets", root / "data");
    add("Read(./data/**)", RuleEffect::deny);
    add("Edit(./data/**)", RuleEffect::deny);
    struct Row {
        const char* name;
        std::string tool;
        json input;
    };
    const Row rows[] = {
        {"read_file", "read_file", {{"path", "data/a.txt"}}},
        {"list_dir", "list_dir", {{"path", "data"}}},
        {"grep tool", "grep", {{"pattern", "k"}, {"path", "data"}}},
        {"write_file", "write_file", {{"path", "data/new.txt"}, {"content", "x"}}},
        {"edit_file", "edit_file", {{"path", "data/a.txt"}, {"edits", json::array()}}},
        {"cat", "bash", {{"command", "cat data/a.txt"}}},
        {"grep -r", "bash", {{"command", "grep -r k data"}}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(eval(row.tool, row.input, RunMode::everything).verdict, Verdict::deny) << row.name;
    }
    // The reason quotes the rule by the link's name, which is the name the user wrote.
    const Decision d = bash("cat data/a.txt", RunMode::everything);
    EXPECT_EQ(d.reason, "path rule Read(./data/**) (settings.json) denies this read");
    // Allow rules still judge the file the link leads to.
    rules.rules.clear();
    add("Edit(./data/**)", RuleEffect::allow);
    EXPECT_EQ(eval("write_file", json{{"path", "data/new.txt"}, {"content", "x"}}).verdict, Verdict::ask);
}


// "./" anchors at config_dir for user-origin rules and at the project root for project rules. "~/"
// anchors at home, "//" marks an absolute path, and "a/../b" collapses to "b". Once config_dir is
// empty, a user rule falls back to the project root.
TEST_F(EvaluatorTest, UserRulesAnchorAtTheConfigurationDirectory) {
    const Rule user = rule("Read(./x/**)", RuleEffect::deny, RuleOrigin::user_settings);
    const Rule project = rule("Read(./x/**)", RuleEffect::deny, RuleOrigin::project_settings);
    EXPECT_EQ(expand_path_pattern(user, shell), (base / "config").string() + "/x/**");
    EXPECT_EQ(expand_path_pattern(project, shell), root.string() + "/x/**");
    EXPECT_EQ(expand_path_pattern(rule("Read(~/.ssh/**)", RuleEffect::deny), shell), (base / "home").string() + "/.ssh/**");
    EXPECT_EQ(expand_path_pattern(rule("Read(//etc/**)", RuleEffect::deny), shell), "/etc/**");
    EXPECT_EQ(expand_path_pattern(rule("Read(./a/../b)", RuleEffect::deny), shell), root.string() + "/b");
    shell.config_dir.clear();
    EXPECT_EQ(expand_path_pattern(user, shell), root.string() + "/x/**");
}

// Reads outside the roots are asked in every mode but everything. "src/../../proj2/x" climbs out
// of proj and counts as outside too. An extra directory or an allow rule on the path lets the read
// through, but an ask rule on the same file still asks under everything.
TEST_F(EvaluatorTest, ReadsOutsideTheRootsAreAskedUnlessEverythingOrAllowed) {
    const json outside = {{"path", "/etc/hostname"}};
    for (RunMode mode : {RunMode::ask, RunMode::accept_edits, RunMode::readonly, RunMode::deny_edits}) {
        const Decision d = eval("read_file", outside, mode);
        EXPECT_EQ(d.verdict, Verdict::ask);
        EXPECT_EQ(d.reason, "read outside the project roots");
    }
    EXPECT_EQ(eval("read_file", outside, RunMode::everything).verdict, Verdict::allow);
    EXPECT_EQ(eval("read_file", json{{"path", "src/../../proj2/x"}}).reason, "read outside the project roots");
    shell.extra_dirs = {"/etc"};
    EXPECT_EQ(eval("read_file", outside).verdict, Verdict::allow);
    shell.extra_dirs.clear();
    add("Read(//etc/**)", RuleEffect::allow);
    EXPECT_EQ(eval("read_file", outside).verdict, Verdict::allow);
    add("Read(//etc/hostname)", RuleEffect::ask);
    EXPECT_EQ(eval("read_file", outside, RunMode::everything).verdict, Verdict::ask);
}

// The read-only workflow denies make despite a tool-wide Bash allow, yet lets the read-only "ls
// src" through. With plan_allow, write_file to plan.md is allowed over an Edit ask rule with
// reason "workflow plan mode", but an Edit deny rule still wins over the allowance.
TEST_F(EvaluatorTest, WorkflowRestrictionAndPlanAllowance) {
    read_only_workflow = true;
    workflow = "plan";
    add("Bash", RuleEffect::allow);
    Decision d = bash("make");
    EXPECT_EQ(d.verdict, Verdict::deny);
    EXPECT_EQ(d.reason, "workflow mode plan is read-only");
    d = bash("ls src");
    EXPECT_EQ(d.verdict, Verdict::allow);
    workflow.clear();
    EXPECT_EQ(eval("write_file", json{{"path", "x"}}).reason, "workflow mode is read-only");
    read_only_workflow = false;
    plan_allow = true;
    add("Edit", RuleEffect::ask);
    d = eval("write_file", json{{"path", "plan.md"}});
    EXPECT_EQ(d.verdict, Verdict::allow);
    EXPECT_EQ(d.reason, "workflow plan mode");
    add("Edit", RuleEffect::deny);
    EXPECT_EQ(eval("write_file", json{{"path", "plan.md"}}).verdict, Verdict::deny);
}

// An ask rule keeps asking under everything and attaches a warning that matches the command's
// danger. With no rule, rm -rf build is allowed under everything but carries its warning. Under
// deny_edits the same command is denied, and no warning is set.
TEST_F(EvaluatorTest, AskRulesStillAskUnderEverythingWithTheDangerWarning) {
    add("Bash(git:*)", RuleEffect::ask);
    Decision d = bash("git reset --hard HEAD~1", RunMode::everything);
    EXPECT_EQ(d.verdict, Verdict::ask);
    EXPECT_EQ(d.reason, "rule Bash(git:*) (settings.json) asks for approval");
    EXPECT_EQ(d.warning, "Note: may discard uncommitted changes");
    d = bash("rm -rf build", RunMode::everything);
    EXPECT_EQ(d.verdict, Verdict::allow);
    EXPECT_EQ(d.warning, "Note: may recursively force-remove files");
    d = bash("rm -rf build", RunMode::deny_edits);
    EXPECT_EQ(d.verdict, Verdict::deny);
    EXPECT_FALSE(d.warning.has_value());
}

TEST_F(EvaluatorTest, ReadOnlyClassifierAllowCarriesItsEnvironment) {
    // Writes a HEAD file so that git status runs in something that looks like a repository.
    testing::write_text(root / ".git/HEAD", "ref: refs/heads/main\n");
    // An allow from the read-only classifier sets via_classifier and returns a non-empty
    // environment for running the command, which a rule-based allow would not supply.
    Decision d = bash("git status");
    EXPECT_EQ(d.verdict, Verdict::allow);
    EXPECT_EQ(d.reason, "read-only command");
    EXPECT_TRUE(d.via_classifier);
    EXPECT_FALSE(d.env.empty());
    d = bash("ls src");
    EXPECT_TRUE(d.via_classifier);
    // A PATH with a relative entry makes nothing read-only.
    shell.path_env = "/usr/bin:.";
    EXPECT_EQ(bash("ls src").verdict, Verdict::ask);
}

// A bash input with no "command" member, or input that is not an object, falls back to ask instead
// of failing. A list_dir with no path targets the project root and is allowed even in readonly
// mode.
TEST_F(EvaluatorTest, MissingMembersFallBack) {
    EXPECT_EQ(eval("bash", json{{"cmd", "ls"}}).verdict, Verdict::ask);
    EXPECT_EQ(eval("bash", json::array()).verdict, Verdict::ask);
    const Decision d = eval("list_dir", json::object(), RunMode::readonly);
    EXPECT_EQ(d.verdict, Verdict::allow);  // the project root
}

// With no root nothing is inside. A path is inside only when its canonical form lies under the
// root's. A link leading out of the root or a ".." escape therefore counts as outside, and "rootx"
// is outside although its text starts with "root".
TEST(WithinRoots, NeedsARootAndComparesCanonicalForms) {
    testing::TempDir dir;
    const auto base = std::filesystem::weakly_canonical(dir.path());
    std::filesystem::create_directories(base / "root");
    std::filesystem::create_directories(base / "out");
    std::filesystem::create_directory_symlink(base / "out", base / "root" / "link");
    ShellCtx shell;
    EXPECT_FALSE(within_roots(base / "root" / "x", shell));
    shell.root = base / "root";
    EXPECT_TRUE(within_roots(base / "root" / "x", shell));
    EXPECT_TRUE(within_roots(base / "root", shell));
    EXPECT_FALSE(within_roots(base / "root" / "link" / "x", shell));
    EXPECT_FALSE(within_roots(base / "root" / ".." / "out", shell));
    EXPECT_FALSE(within_roots(base / "rootx", shell));
}

// A process view is a cwd or root folder under /proc/<pid> or a task's id, however the pid is
// spelt ($$, ${BASHPID}, a glob), with doubled slashes, without the leading slash, or inside a
// command's text. A descriptor path counts only when a name follows it: "/dev/fd/3/secret.txt" is
// a view, "/dev/fd/3" is not.
TEST(ProcessView, PathsThroughAProcesssDirectoriesAreKnownInEverySpelling) {
    struct Row {
        const char* text;
        bool view;
    };
    const Row rows[] = {
        {"/proc/self/cwd", true},
        {"/proc/self/cwd/secret.txt", true},
        {"/proc/thread-self/cwd/x", true},
        {"/proc/1234/root/etc/passwd", true},
        {"/proc/self/task/77/cwd/x", true},
        {"/proc/$$/cwd/x", true},
        {"/proc/${BASHPID}/root", true},
        {"/proc/*/cwd/x", true},
        {"//proc//self//cwd/x", true},
        {"proc/self/cwd/x", true},
        {"cat /proc/self/cwd/x", true},  // an inner command's text
        {"/dev/fd/3/secret.txt", true},
        {"/proc/self/fd/3/secret.txt", true},
        {"/proc/self/status", false},
        {"/proc/self/fd/3", false},
        {"/proc/cpuinfo", false},
        {"/dev/fd/3", false},
        {"/work/proc/notes", false},
        {"/work/cwd/x", false},
    };
    for (const Row& row : rows) EXPECT_EQ(names_process_view(row.text), row.view) << row.text;
}

TEST_F(EvaluatorTest, APathThroughProcIsNeverAllowedAndDeniedUnderDenyRules) {
    // Makes "here" a link to /proc/self/cwd, so a path through it reaches the evaluator's own
    // working folder without spelling out /proc.
    std::filesystem::create_symlink("/proc/self/cwd", root / "here");
    add("Read", RuleEffect::allow);
    add("Write", RuleEffect::allow);
    add("Bash", RuleEffect::allow);
    struct Row {
        const char* tool;
        json input;
    };
    const std::string r = root.string();
    const Row rows[] = {
        {"read_file", {{"path", "/proc/self/cwd/secrets/a.txt"}}},
        {"read_file", {{"path", "/proc/self/root" + r + "/secrets/a.txt"}}},
        {"read_file", {{"path", "here/secrets/a.txt"}}},
        {"write_file", {{"path", "/proc/thread-self/cwd/secrets/new.txt"}}},
        {"bash", {{"command", "cat /proc/$$/cwd/secrets/a.txt"}}},
        {"bash", {{"command", "echo x > /proc/self/cwd/secrets/a.txt"}}},
        {"bash", {{"command", "cd /proc/self/cwd && cat secrets/a.txt"}}},
        {"bash", {{"command", "cat here/secrets/a.txt"}}},
    };
    // Broad Read, Write and Bash allows do not pass any row in any of these modes, everything
    // included. Each is asked with a reason naming /proc, because the file behind such a path is
    // not known.
    for (RunMode mode : {RunMode::ask, RunMode::accept_edits, RunMode::everything}) {
        for (const Row& row : rows) {
            const Decision d = eval(row.tool, row.input, mode);
            EXPECT_EQ(d.verdict, Verdict::ask) << row.input.dump();
            EXPECT_NE(d.reason.find("names files through /proc"), std::string::npos) << d.reason;
        }
    }
    // With a deny rule on secrets, the same rows are denied outright, since none of them can be
    // shown to avoid the denied folder.
    add("Read(./secrets/**)", RuleEffect::deny);
    for (const Row& row : rows) EXPECT_EQ(eval(row.tool, row.input).verdict, Verdict::deny) << row.input.dump();
    // The same files named plainly meet the rules as before.
    EXPECT_EQ(eval("read_file", json{{"path", "src/a.c"}}).verdict, Verdict::allow);
    // /proc/self/status holds no cwd or root view, so it is judged as a plain read.
    EXPECT_EQ(bash("cat /proc/self/status").verdict, Verdict::allow);
}

// Own configuration here covers the .vesko folder, .mcp.json, .env.local, files listed in
// own_config_files and the config dir under home. Writes to any of them are asked in ask and
// accept_edits despite allow rules. Everything runs them with a warning, readonly denies them, and
// reads of them or writes elsewhere stay allowed.
TEST_F(EvaluatorTest, WritesToOwnConfigurationAreAskedWhateverTheAllowRulesSay) {
    testing::write_text(root / "hooks/check.sh", "true\n");
    testing::write_text(root / "evil.json", "{}");
    // The link "cfg" leads into .vesko. The expected warning for writes through it names
    // .vesko/settings.json, which shows the check looks at the target.
    std::filesystem::create_symlink(root / ".vesko", root / "cfg");
    shell.own_config_files = {root / "hooks/check.sh"};
    shell.home = base / "home";
    shell.config_dir = base / "home/.vesko";
    add("Write", RuleEffect::allow);
    add("Edit", RuleEffect::allow);
    add("Bash", RuleEffect::allow);
    struct Row {
        const char* tool;
        json input;
        const char* shown;
    };
    const Row rows[] = {
        {"write_file", {{"path", ".vesko/settings.json"}}, ".vesko/settings.json"},
        {"edit_file", {{"path", "src/../.vesko//settings.local.json"}}, ".vesko/settings.local.json"},
        {"write_file", {{"path", "cfg/settings.json"}}, ".vesko/settings.json"},
        {"write_file", {{"path", ".mcp.json"}}, ".mcp.json"},
        {"write_file", {{"path", ".env.local"}}, ".env.local"},
        {"NotebookEdit", {{"notebook_path", "hooks/check.sh"}}, "hooks/check.sh"},
        {"write_file", {{"path", (base / "home/.vesko/trusted_roots.json").string()}}, "home/.vesko"},
        {"bash", {{"command", "cat evil.json > .vesko/settings.json"}}, ".vesko/settings.json"},
        {"bash", {{"command", "cp evil.json cfg/settings.json"}}, ".vesko/settings.json"},
        {"bash", {{"command", "echo {} | tee -a .mcp.json"}}, ".mcp.json"},
        {"bash", {{"command", "sed -i s/true/false/ hooks/check.sh"}}, "hooks/check.sh"},
        {"bash", {{"command", "cd src && mv ../evil.json ../.vesko/settings.json"}}, ".vesko/settings.json"},
        {"bash", {{"command", "cp evil.json ~/.vesko/settings.json"}}, "home/.vesko/settings.json"},
        {"bash", {{"command", "cp evil.json $HOME/.vesko/trusted_roots.json"}}, "home/.vesko/trusted_roots.json"},
        {"bash", {{"command", "cp evil.json .vesko/*"}}, ".vesko"},
        {"bash", {{"command", "dd if=evil.json of=.vesko/settings.json"}}, ".vesko/settings.json"},
        {"bash", {{"command", "eval \"cp evil.json .vesko/settings.json\""}}, ".vesko"},
    };
    // Each row must be asked with a reason about vesko's own configuration, and its warning must
    // contain the row's "shown" text. For the eval and glob rows that text is only the ".vesko"
    // folder.
    for (RunMode mode : {RunMode::ask, RunMode::accept_edits}) {
        for (const Row& row : rows) {
            const Decision d = eval(row.tool, row.input, mode);
            EXPECT_EQ(d.verdict, Verdict::ask) << row.input.dump() << ": " << d.reason;
            EXPECT_NE(d.reason.find("writes vesko's own configuration"), std::string::npos) << d.reason;
            ASSERT_TRUE(d.warning.has_value()) << row.input.dump();
            EXPECT_NE(d.warning->find("writes agent configuration ("), std::string::npos) << *d.warning;
            EXPECT_NE(d.warning->find(row.shown), std::string::npos) << *d.warning;
        }
    }
    // Everything runs them, each with its warning; the read-only modes still refuse.
    for (const Row& row : rows) {
        const Decision d = eval(row.tool, row.input, RunMode::everything);
        EXPECT_EQ(d.verdict, Verdict::allow) << row.input.dump();
        ASSERT_TRUE(d.warning.has_value()) << row.input.dump();
        EXPECT_NE(d.warning->find("writes agent configuration ("), std::string::npos) << *d.warning;
        EXPECT_EQ(eval(row.tool, row.input, RunMode::readonly).verdict, Verdict::deny) << row.input.dump();
    }
    // Reading them, and writing elsewhere, is as before.
    EXPECT_EQ(bash("cat .vesko/settings.json hooks/check.sh").verdict, Verdict::allow);
    EXPECT_EQ(bash("cp evil.json src/copy.json").verdict, Verdict::allow);
    EXPECT_EQ(eval("write_file", json{{"path", "src/b.c"}}).verdict, Verdict::allow);
}

}  // namespace
}  // namespace vesko::perm
