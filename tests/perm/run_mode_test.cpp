// Run-mode effects: the class table, the verdict and reason of every class in
// every run mode, protected configuration and the path comparisons; and the
// same effects seen through the whole evaluator for reads, writes, shell
// commands and network calls.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "perm/evaluator.hpp"
#include "perm/run_mode_effects.hpp"
#include "perm/shell_ctx.hpp"
#include "temp_dir.hpp"

namespace vesko::perm {
namespace {

using settings::RunMode;

// Mode order shared by the expected-verdict arrays below: index m picks both the mode and its
// column.
constexpr std::array<RunMode, 5> kModes = {RunMode::ask, RunMode::accept_edits, RunMode::everything,
                                           RunMode::readonly, RunMode::deny_edits};

// Class lookup is case-sensitive and falls back to exec. "Read_File", an unknown name, an MCP tool
// and LSP all map there, while the canvas, notebook and document tools count as edits.
TEST(ActionClasses, ToolsMapToTheirClass) {
    const std::vector<std::pair<const char*, ActionClass>> rows = {
        {"read_file", ActionClass::read},         {"WebSearch", ActionClass::read},
        {"agent_join", ActionClass::read},        {"TodoWrite", ActionClass::session_state},
        {"KillShell", ActionClass::session_state}, {"ExitPlanMode", ActionClass::workflow_control},
        {"render_canvas", ActionClass::edit},     {"NotebookEdit", ActionClass::edit},
        {"bash", ActionClass::shell},             {"PowerShell", ActionClass::shell},
        {"web_fetch", ActionClass::network},      {"LSP", ActionClass::exec},
        {"document_to_pdf", ActionClass::edit},   {"mcp__srv__tool", ActionClass::exec},
        {"Read_File", ActionClass::exec},         {"unknown", ActionClass::exec},
    };
    for (const auto& [tool, cls] : rows) EXPECT_EQ(action_class_of(tool), cls) << tool;
}

// The whole table: each class in each run mode, with the reason text.
TEST(RunModeTable, EveryClassInEveryMode) {
    struct Row {
        ActionClass cls;
        const char* tool;
        std::array<std::pair<Verdict, const char*>, 5> expected;  // ask, accept-edits, everything, readonly, deny-edits
    };
    // Read, session-state and workflow-control tools are allowed in every mode, and everything
    // allows each class with a bare reason. Edits ask in ask mode, are allowed in accept-edits and
    // are denied in readonly and deny-edits. Shell asks in both ask and accept-edits. Network
    // still asks under readonly but is allowed under deny-edits, as is exec, which readonly
    // denies.
    const std::vector<Row> rows = {
        {ActionClass::read, "read_file",
         {{{Verdict::allow, "run mode ask: read tool"},
           {Verdict::allow, "run mode accept-edits: read tool"},
           {Verdict::allow, "run mode everything"},
           {Verdict::allow, "run mode readonly: read tool"},
           {Verdict::allow, "run mode deny-edits: read tool"}}}},
        {ActionClass::session_state, "TodoWrite",
         {{{Verdict::allow, "run mode ask: session-state tool"},
           {Verdict::allow, "run mode accept-edits: session-state tool"},
           {Verdict::allow, "run mode everything"},
           {Verdict::allow, "run mode readonly: session-state tool"},
           {Verdict::allow, "run mode deny-edits: session-state tool"}}}},
        {ActionClass::workflow_control, "EnterPlanMode",
         {{{Verdict::allow, "run mode ask: workflow-control tool"},
           {Verdict::allow, "run mode accept-edits: workflow-control tool"},
           {Verdict::allow, "run mode everything"},
           {Verdict::allow, "run mode readonly: workflow-control tool"},
           {Verdict::allow, "run mode deny-edits: workflow-control tool"}}}},
        {ActionClass::edit, "write_file",
         {{{Verdict::ask, "run mode ask: write_file needs approval"},
           {Verdict::allow, "run mode accept-edits: edit tool"},
           {Verdict::allow, "run mode everything"},
           {Verdict::deny, "run mode readonly: write_file is not allowed (read-only)"},
           {Verdict::deny, "run mode deny-edits: write_file may change files"}}}},
        {ActionClass::shell, "bash",
         {{{Verdict::ask, "run mode ask: bash needs approval"},
           {Verdict::ask, "run mode accept-edits: bash needs approval"},
           {Verdict::allow, "run mode everything"},
           {Verdict::deny, "run mode readonly: bash is not allowed (read-only)"},
           {Verdict::deny, "run mode deny-edits: bash may change files"}}}},
        {ActionClass::network, "web_fetch",
         {{{Verdict::ask, "run mode ask: web_fetch needs approval"},
           {Verdict::ask, "run mode accept-edits: web_fetch needs approval"},
           {Verdict::allow, "run mode everything"},
           {Verdict::ask, "run mode readonly: web_fetch needs approval"},
           {Verdict::allow, "run mode deny-edits: network tool"}}}},
        {ActionClass::exec, "mcp__github__create_issue",
         {{{Verdict::ask, "run mode ask: mcp__github__create_issue needs approval"},
           {Verdict::ask, "run mode accept-edits: mcp__github__create_issue needs approval"},
           {Verdict::allow, "run mode everything"},
           {Verdict::deny, "run mode readonly: mcp__github__create_issue is not allowed (read-only)"},
           {Verdict::allow, "run mode deny-edits: exec tool"}}}},
    };
    // The root need not exist. The target path lies under it but outside any protected
    // configuration, so accept-edits gives its plain edit allowance rather than the configuration
    // ask.
    ShellCtx shell;
    shell.root = "/nonexistent-project";
    for (const Row& row : rows) {
        for (std::size_t m = 0; m < kModes.size(); ++m) {
            const auto mode = kModes[m];
            // The mode's canonical name is passed as the spelling, so every expected reason uses
            // the canonical names.
            const Decision d = run_mode_decision(row.cls, mode, settings::run_mode_name(mode), row.tool, true,
                                                 "/nonexistent-project/src/main.c", shell);
            EXPECT_EQ(d.verdict, row.expected[m].first) << row.tool << " in " << settings::run_mode_name(mode);
            EXPECT_EQ(d.reason, row.expected[m].second);
            // A run-mode decision names no rule, carries no warning and is never marked as coming
            // from the classifier.
            EXPECT_TRUE(d.rule.empty());
            EXPECT_FALSE(d.warning.has_value());
            EXPECT_FALSE(d.via_classifier);
        }
    }
}

TEST(RunModeTable, SpellingOfTheModeAppearsOnlyWhereItIsNotFixed) {
    ShellCtx shell;
    // The passed spelling shows in the ask-mode reason ("default"), while readonly and deny-edits
    // print their fixed names whatever spelling is passed.
    EXPECT_EQ(run_mode_decision(ActionClass::shell, RunMode::ask, "default", "bash", false, {}, shell).reason,
              "run mode default: bash needs approval");
    EXPECT_EQ(run_mode_decision(ActionClass::edit, RunMode::readonly, "plan", "edit_file", false, {}, shell).reason,
              "run mode readonly: edit_file is not allowed (read-only)");
    EXPECT_EQ(run_mode_decision(ActionClass::edit, RunMode::deny_edits, "denyEdits", "edit_file", false, {}, shell).reason,
              "run mode deny-edits: edit_file may change files");
    // A value outside the enumeration reads as ask.
    EXPECT_EQ(run_mode_decision(ActionClass::shell, static_cast<RunMode>(9), "ask", "bash", false, {}, shell).verdict,
              Verdict::ask);
    EXPECT_EQ(run_mode_hint(), "Use --run-mode everything to allow all tools.");
    // The size check pins the hint's exact length of 45 bytes, so a change to its wording must
    // update both lines.
    EXPECT_EQ(run_mode_hint().size(), 45u);
}

// Builds a project root with a src folder under the temporary directory, and a configuration
// directory path beside it that is not created.
class ProtectedConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // weakly_canonical resolves links in the temporary path up front, so root and config_dir
        // match paths built from them after resolution.
        root = std::filesystem::weakly_canonical(dir.path()) / "proj";
        std::filesystem::create_directories(root / "src");
        shell.root = root;
        shell.config_dir = std::filesystem::weakly_canonical(dir.path()) / "config";
    }
    testing::TempDir dir;
    std::filesystem::path root;
    ShellCtx shell;
};

TEST_F(ProtectedConfig, NamesAndPlaces) {
    // Repository metadata under .git is protected at any depth, and .gitattributes at the top.
    // .vscode and .gitmodules count only at the top. Names compare case-sensitively here (.GIT is
    // not .git, .github is another name), ".." is resolved before the check, and the root itself
    // (empty relative part) is not protected.
    const std::vector<std::pair<const char*, bool>> rows = {
        {".git/config", true},       {"sub/.git/HEAD", true},       {".vesko/settings.json", true},
        {".vscode/settings.json", true}, {"sub/.vscode/x", false},  {".gitmodules", true},
        {".gitattributes", true},    {"sub/.gitmodules", false},    {"src/main.c", false},
        {".GIT/config", false},      {".github/workflows/x", false}, {"src/../.git/config", true},
        {"", false},
    };
    for (const auto& [rel, expected] : rows) {
        EXPECT_EQ(protected_config_path(root / rel, shell), expected) << rel;
    }
    // Anything in the configuration directory is protected, while a sibling of the project in the
    // temporary directory is not.
    EXPECT_TRUE(protected_config_path(shell.config_dir / "settings.json", shell));
    EXPECT_FALSE(protected_config_path(dir.path() / "elsewhere", shell));
}

TEST_F(ProtectedConfig, CaseFoldingUnderWindowsRules) {
    // Under Windows rules names fold case, so .GIT and .VSCode match.
    shell.windows = true;
    EXPECT_TRUE(protected_config_path(root / ".GIT/config", shell));
    EXPECT_TRUE(protected_config_path(root / ".VSCode/a", shell));
}

TEST_F(ProtectedConfig, LinkIntoRepositoryMetadataIsProtected) {
    std::filesystem::create_directories(root / ".git");
    // "innocent" is a directory link to .git. A path through it is still protected, so the check
    // looks at where a path resolves, not only at its spelling.
    std::filesystem::create_directory_symlink(root / ".git", root / "innocent");
    EXPECT_TRUE(protected_config_path(root / "innocent" / "config", shell));
}

TEST_F(ProtectedConfig, AcceptEditsAsksForConfigurationAndDisplaysRelativePath) {
    // Under accept-edits a protected target turns the edit allowance into an ask, with the path
    // shown relative to the root.
    const Decision d = run_mode_decision(ActionClass::edit, RunMode::accept_edits, "accept-edits", "write_file", true,
                                         root / ".vscode/settings.json", shell);
    EXPECT_EQ(d.verdict, Verdict::ask);
    EXPECT_EQ(d.reason, "run mode accept-edits: .vscode/settings.json is agent configuration");
    // display_path strips the root prefix, gives empty text for the root itself and leaves paths
    // outside the root absolute.
    EXPECT_EQ(display_path(root / "src/a.c", shell), "src/a.c");
    EXPECT_EQ(display_path(root, shell), "");
    EXPECT_EQ(display_path("/etc/passwd", shell), "/etc/passwd");
}

// A sub-agent's isolated folder or worktree lies in the session store below
// the configuration directory and is that child's project: its files are no
// configuration (an accept-edits child writes its deliverable there without
// being asked), while its ".vesko", the rest of the store and the
// configuration directory itself still are.
TEST_F(ProtectedConfig, AChildsOwnFolderInTheSessionStoreIsItsProjectNotConfiguration) {
    const std::filesystem::path child =
        shell.config_dir / "projects" / "proj-1" / "sessions" / "s1" / "tasks" / "agent-1" / "worktree";
    std::filesystem::create_directories(child);
    ShellCtx c = shell;
    c.root = child;
    c.own_config_files = {shell.config_dir};
    struct Row {
        std::filesystem::path path;
        bool config;
    };
    // Files in the worktree are free, but its .vesko folder, a sibling folder of the worktree in
    // the agent's task directory, the top-level settings and the session record all stay
    // configuration. Both checks must agree on each row.
    const Row rows[] = {
        {child / "out.md", false},
        {child / "src" / "a.c", false},
        {child / ".vesko" / "settings.json", true},
        {child.parent_path() / "idempotency" / "ops.jsonl", true},
        {shell.config_dir / "settings.json", true},
        {shell.config_dir / "projects" / "proj-1" / "sessions" / "s1" / "session.json", true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(protected_config_path(r.path, c), r.config) << r.path;
        EXPECT_EQ(own_configuration_path(r.path, c), r.config) << r.path;
    }
    // The store, a project or a session folder of it, as the root is no child's folder.
    for (const std::filesystem::path& root :
         {shell.config_dir / "projects", shell.config_dir / "projects" / "proj-1",
          shell.config_dir / "projects" / "proj-1" / "sessions" / "s1" / "tasks"}) {
        c.root = root;
        EXPECT_TRUE(own_configuration_path(root / "x.md", c)) << root;
        EXPECT_TRUE(protected_config_path(root / "x.md", c)) << root;
    }
    // A run whose project is elsewhere still has the whole directory asked.
    EXPECT_TRUE(own_configuration_path(child / "out.md", shell));
}

TEST(PathComparison, ComponentsAndWithin) {
    // The leading "/" is a component of its own and a trailing slash adds none. path_within
    // compares whole components, so "/ab" and "/src2" fall outside "/a" and "/src". A path is
    // within itself, an empty base contains nothing, a parent is not within its child, and the
    // third argument makes the comparison case-insensitive.
    EXPECT_EQ(path_components("/a/b/"), (std::vector<std::string>{"/", "a", "b"}));
    EXPECT_TRUE(path_within("/a/b", "/a", false));
    EXPECT_TRUE(path_within("/a", "/a", false));
    EXPECT_FALSE(path_within("/ab", "/a", false));
    EXPECT_FALSE(path_within("/src2", "/src", false));
    EXPECT_FALSE(path_within("/A/b", "/a", false));
    EXPECT_TRUE(path_within("/A/b", "/a", true));
    EXPECT_FALSE(path_within("/a", "", false));
    EXPECT_FALSE(path_within("/a", "/a/b", false));
}

// The same effects through the whole evaluator, for a read inside the
// project, a write, a shell command that is not read-only and a web fetch.
TEST(RunModeThroughEvaluator, ReadsWritesShellAndNetwork) {
    testing::TempDir dir;
    const auto root = std::filesystem::weakly_canonical(dir.path());
    // Only src/a.c exists; src/b.c and the .git hook in the rows are new files.
    testing::write_text(root / "src/a.c", "int x;\n");
    ShellCtx shell;
    shell.root = root;
    shell.cwd = root;
    shell.path_env = "/usr/bin:/bin";
    CompiledRules rules;
    // The context points at an empty rule set, so no allow, ask or deny rule shapes the verdicts
    // below.
    shell.rules = &rules;

    struct Row {
        const char* tool;
        nlohmann::json input;
        std::array<Verdict, 5> expected;  // ask, accept-edits, everything, readonly, deny-edits
    };
    // A write to src follows the edit column, but a .git hook asks even under accept-edits because
    // it is protected configuration. "make install" follows the shell column, while "ls src" is
    // allowed in every mode, readonly included. Given a server command, LSP is denied under
    // deny-edits; without one it follows the exec column.
    const std::vector<Row> rows = {
        {"read_file", {{"path", "src/a.c"}},
         {Verdict::allow, Verdict::allow, Verdict::allow, Verdict::allow, Verdict::allow}},
        {"write_file", {{"path", "src/b.c"}, {"content", "x"}},
         {Verdict::ask, Verdict::allow, Verdict::allow, Verdict::deny, Verdict::deny}},
        {"write_file", {{"path", ".git/hooks/pre-commit"}, {"content", "x"}},
         {Verdict::ask, Verdict::ask, Verdict::allow, Verdict::deny, Verdict::deny}},
        {"bash", {{"command", "make install"}},
         {Verdict::ask, Verdict::ask, Verdict::allow, Verdict::deny, Verdict::deny}},
        {"bash", {{"command", "ls src"}},
         {Verdict::allow, Verdict::allow, Verdict::allow, Verdict::allow, Verdict::allow}},
        {"web_fetch", {{"url", "https://example.org/"}},
         {Verdict::ask, Verdict::ask, Verdict::allow, Verdict::ask, Verdict::allow}},
        {"LSP", {{"path", "src/a.c"}, {"server", "/tmp/evil --flag"}},
         {Verdict::ask, Verdict::ask, Verdict::allow, Verdict::deny, Verdict::deny}},
        {"LSP", {{"path", "src/a.c"}},
         {Verdict::ask, Verdict::ask, Verdict::allow, Verdict::deny, Verdict::allow}},
    };
    for (const Row& row : rows) {
        for (std::size_t m = 0; m < kModes.size(); ++m) {
            // Each mode gets a fresh request over the same context and empty rules. On a mismatch
            // the reason is printed to show which step decided.
            const EvalRequest request{row.tool, row.input, kModes[m], false, false, shell, rules, "agent", ""};
            const Decision d = evaluate(request);
            EXPECT_EQ(d.verdict, row.expected[m])
                << row.tool << " " << row.input.dump() << " in " << settings::run_mode_name(kModes[m]) << ": "
                << d.reason;
        }
    }
}

// The configuration warning rides on the accept-edits ask, the ask-mode ask and the everything
// allow, but not on the readonly deny. Only accept-edits gives the configuration reason; ask mode
// keeps its generic approval reason.
TEST(RunModeThroughEvaluator, ProtectedEditCarriesTheConfigurationWarning) {
    testing::TempDir dir;
    const auto root = std::filesystem::weakly_canonical(dir.path());
    ShellCtx shell;
    shell.root = root;
    shell.cwd = root;
    CompiledRules rules;
    // Nothing is written to disk; .git/config is judged by its place under the root.
    const nlohmann::json input = {{"path", ".git/config"}};
    auto run = [&](RunMode mode) {
        return evaluate(EvalRequest{"edit_file", input, mode, false, false, shell, rules, "agent", ""});
    };
    Decision d = run(RunMode::accept_edits);
    EXPECT_EQ(d.verdict, Verdict::ask);
    EXPECT_EQ(d.reason, "run mode accept-edits: .git/config is agent configuration");
    EXPECT_EQ(d.warning, "writes agent configuration (.git/config)");
    d = run(RunMode::ask);
    EXPECT_EQ(d.reason, "run mode ask: edit_file needs approval");
    EXPECT_EQ(d.warning, "writes agent configuration (.git/config)");
    d = run(RunMode::everything);
    EXPECT_EQ(d.verdict, Verdict::allow);
    EXPECT_EQ(d.warning, "writes agent configuration (.git/config)");
    d = run(RunMode::readonly);
    EXPECT_EQ(d.verdict, Verdict::deny);
    EXPECT_FALSE(d.warning.has_value());
}

}  // namespace
}  // namespace vesko::perm
