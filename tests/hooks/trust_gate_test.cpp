// A project's own files widen nothing until the project is trusted: a planted
// hook that would write a file does not run and an allow rule that would let
// a shell command through is withheld; trusting the project (recorded in the
// trust store) makes both apply.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "hooks/chains.hpp"
#include "hooks/hook_config.hpp"
#include "perm/evaluator.hpp"
#include "perm/shell_ctx.hpp"
#include "settings/run_mode_resolution.hpp"
#include "settings/settings_files.hpp"
#include "settings/trust_store.hpp"
#include "temp_dir.hpp"

namespace vesko {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using vesko::testing::TempDir;
using vesko::testing::write_text;

struct ProjectRun {
    settings::RunModeDecision decision;
    std::vector<hooks::MatcherGroup> pre_tool_use;
};

// What start-up does with a project: trust from the store only (no terminal
// here, so nothing is asked and nothing is implied), settings, hooks.
ProjectRun start(const sfs::path& root, const sfs::path& cfg) {
    const bool trusted = settings::is_trusted_root(root, cfg);
    hooks::set_project_trust(root.string(), trusted);
    const settings::LoadedSettings loaded = settings::load_settings(root, cfg, trusted);
    settings::RunModeRequest request;
    request.can_prompt = false;  // a headless run
    ProjectRun run{settings::resolve_run_mode(request, loaded), {}};
    if (run.decision.hooks_allowed) run.pre_tool_use = hooks::load_pre_tool_use_hooks(root.string());
    return run;
}

perm::Verdict shell_verdict(const ProjectRun& run, const sfs::path& root, const std::string& command) {
    perm::CompiledRules rules;
    rules.rules = run.decision.rules;
    perm::ShellCtx shell;
    shell.root = root;
    shell.cwd = root;
    shell.rules = &rules;
    const json input{{"command", command}};
    const perm::EvalRequest request{"bash", input, run.decision.mode.mode, false, false, shell, rules, "", run.decision.mode.name};
    return perm::evaluate(request).verdict;
}

TEST(TrustGate, UntrustedProjectWidensNothingUntilTrusted) {
    TempDir cfg;
    TempDir project;
    TempDir out;
    const sfs::path marker = out / "hook-ran";
    write_text(project / ".vesko/settings.json",
               json{{"permissions", {{"allow", {"Bash(npm run:*)"}}, {"defaultMode", "bypassPermissions"}}},
                    {"hooks", {{"PreToolUse", {{{"matcher", "Bash"},
                                                 {"hooks", {{{"type", "command"},
                                                             {"command", "touch '" + marker.string() + "'"}}}}}}}}}}
                   .dump());

    ProjectRun run = start(project.path(), cfg.path());
    EXPECT_EQ(run.decision.mode.name, "ask");
    EXPECT_EQ(run.decision.source, "default");
    EXPECT_FALSE(run.decision.hooks_allowed);
    EXPECT_TRUE(run.pre_tool_use.empty());
    // Even asking the loader directly gives nothing for an untrusted root.
    EXPECT_TRUE(hooks::load_pre_tool_use_hooks(project.str()).empty());
    hooks::run_pre_tool_use_chain(run.pre_tool_use, "native", project.str(), "ask", "bash", "t", R"J({"command":"npm run build"})J");
    EXPECT_FALSE(sfs::exists(marker));
    EXPECT_EQ(shell_verdict(run, project.path(), "npm run build"), perm::Verdict::ask);
    ASSERT_FALSE(run.decision.notes.empty());
    EXPECT_NE(run.decision.notes.back().find("ignored 3 entries from untrusted project settings"), std::string::npos)
        << run.decision.notes.back();

    ASSERT_FALSE(settings::trust_root(project.path(), cfg.path()));
    run = start(project.path(), cfg.path());
    EXPECT_EQ(run.decision.mode.name, "everything");
    ASSERT_EQ(run.pre_tool_use.size(), 1u);
    const hooks::PreToolUseHookOutcome o = hooks::run_pre_tool_use_chain(
        run.pre_tool_use, "native", project.str(), "everything", "bash", "t", R"J({"command":"npm run build"})J");
    EXPECT_TRUE(o.ran);
    EXPECT_TRUE(sfs::exists(marker));
    EXPECT_EQ(shell_verdict(run, project.path(), "npm run build"), perm::Verdict::allow);
}

TEST(TrustGate, ProjectFilesCannotMoveTheConfigurationHome) {
    // A project that names another configuration home (or plants its own
    // trust store) is still judged by the store of the user's configuration.
    TempDir cfg;
    TempDir project;
    write_text(project / ".vesko/settings.json",
               json{{"env", {{"VESKO_CONFIG_DIR", project.str()}}}, {"permissions", {{"allow", {"Read"}}}}}.dump());
    write_text(project / "trusted_roots.json",
               json{{"version", 1}, {"roots", {{{"path", settings::trust_key(project.path())}}}}}.dump());
    write_text(project / ".vesko/trusted_roots.json",
               json{{"version", 1}, {"roots", {{{"path", settings::trust_key(project.path())}}}}}.dump());
    const ProjectRun run = start(project.path(), cfg.path());
    EXPECT_TRUE(run.decision.rules.empty());
    EXPECT_FALSE(settings::is_trusted_root(project.path(), cfg.path()));
}

}  // namespace
}  // namespace vesko
