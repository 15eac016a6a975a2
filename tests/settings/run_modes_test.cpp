// Run-mode names and aliases, the order of modes, child-agent modes, the
// modes that need trust, agent definitions' permissionMode, and the run-mode
// decision of a whole run from flags and settings with its source and notes.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "perm/run_mode.hpp"
#include "settings/run_mode_resolution.hpp"
#include "temp_dir.hpp"
#include "trace_capture.hpp"

namespace vesko::settings {
namespace {

using vesko::testing::TempDir;
using vesko::testing::write_text;

// Each alias maps to one of five modes with a canonical name; the two dont-ask spellings are mode
// ask with prompts off and their own name.
TEST(RunModeAliases, EveryAliasResolvesAsTheTableSays) {
    struct Row {
        const char* alias;
        RunMode mode;
        bool prompts;
        const char* name;
    };
    const Row rows[] = {
        {"ask", RunMode::ask, true, "ask"},
        {"default", RunMode::ask, true, "ask"},
        {"normal", RunMode::ask, true, "ask"},
        {"auto-review", RunMode::ask, true, "ask"},
        {"autoReview", RunMode::ask, true, "ask"},
        {"review", RunMode::ask, true, "ask"},
        {"allowlist", RunMode::ask, true, "ask"},
        {"allowList", RunMode::ask, true, "ask"},
        {"allow-list", RunMode::ask, true, "ask"},
        {"accept-edits", RunMode::accept_edits, true, "accept-edits"},
        {"acceptEdits", RunMode::accept_edits, true, "accept-edits"},
        {"everything", RunMode::everything, true, "everything"},
        {"all", RunMode::everything, true, "everything"},
        {"run-everything", RunMode::everything, true, "everything"},
        {"runEverything", RunMode::everything, true, "everything"},
        {"auto", RunMode::everything, true, "everything"},
        {"trust", RunMode::everything, true, "everything"},
        {"bypassPermissions", RunMode::everything, true, "everything"},
        {"readonly", RunMode::readonly, true, "readonly"},
        {"readOnly", RunMode::readonly, true, "readonly"},
        {"read-only", RunMode::readonly, true, "readonly"},
        {"plan", RunMode::readonly, true, "readonly"},
        {"strict", RunMode::readonly, true, "readonly"},
        {"deny-edits", RunMode::deny_edits, true, "deny-edits"},
        {"denyEdits", RunMode::deny_edits, true, "deny-edits"},
        {"dont-ask", RunMode::ask, false, "dont-ask"},
        {"dontAsk", RunMode::ask, false, "dont-ask"},
    };
    // Pins the row count at 27 so a dropped row is noticed.
    ASSERT_EQ(std::size(rows), 27u);
    for (const Row& row : rows) {
        const std::optional<RunModeInfo> info = find_run_mode(row.alias);
        ASSERT_TRUE(info.has_value()) << row.alias;
        EXPECT_EQ(info->mode, row.mode) << row.alias;
        EXPECT_EQ(info->prompts, row.prompts) << row.alias;
        EXPECT_EQ(info->name, row.name) << row.alias;
    }
    // The mode alone names itself "ask", so the name "dont-ask" is carried by RunModeInfo, not
    // derived from the mode.
    EXPECT_EQ(run_mode_name(RunMode::ask), "ask");  // dont-ask is a form of ask
}

// No trimming and no case folding; "inherit" is no run mode here, it is accepted only as an agent
// permissionMode.
TEST(RunModeAliases, LookupIsExactAndCaseSensitive) {
    for (const char* text : {"Plan", "READONLY", "Ask", "dontask", " ask", "ask ", "", "inherit"}) {
        EXPECT_FALSE(find_run_mode(text).has_value()) << text;
    }
    EXPECT_EQ(unknown_run_mode_message("Plan"),
              "unknown run mode \"Plan\" (use ask, accept-edits, everything, readonly, deny-edits or dont-ask)");
}

// Read from the table: readonly is at most as permissive as every mode and every mode is at most
// everything; deny-edits and ask, and deny-edits and accept-edits, are not comparable either way.
TEST(RunModeOrder, PartialOrderAndTrust) {
    const std::array<RunMode, 5> modes = {RunMode::ask, RunMode::accept_edits, RunMode::everything,
                                          RunMode::readonly, RunMode::deny_edits};
    // [a][b]: a at most as permissive as b.
    const bool le[5][5] = {
        {true, true, true, false, false},    // ask
        {false, true, true, false, false},   // accept-edits
        {false, false, true, false, false},  // everything
        {true, true, true, true, true},      // readonly
        {false, false, true, false, true},   // deny-edits
    };
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) {
            EXPECT_EQ(at_most_as_permissive(modes[a], modes[b]), le[a][b]) << a << " <= " << b;
        }
    }
    // Only ask and readonly run without trust; accept-edits, everything and deny-edits need it.
    EXPECT_FALSE(needs_trust(RunMode::ask));
    EXPECT_FALSE(needs_trust(RunMode::readonly));
    EXPECT_TRUE(needs_trust(RunMode::accept_edits));
    EXPECT_TRUE(needs_trust(RunMode::everything));
    EXPECT_TRUE(needs_trust(RunMode::deny_edits));
}

// The table follows one rule: the child gets the request if it is at most the parent, else the
// parent if the parent is at most the request, else readonly with a warning. E.g. parent
// everything, request deny-edits gives deny-edits; parent ask, request deny-edits is neither way
// and gives readonly.
TEST(ChildRunMode, ResultTableAndWarnings) {
    const char* names[5] = {"ask", "accept-edits", "everything", "readonly", "deny-edits"};
    // Rows parent, columns requested; '*' marks the not-comparable case.
    const char* table[5][5] = {
        {"ask", "ask", "ask", "readonly", "readonly*"},
        {"ask", "accept-edits", "accept-edits", "readonly", "readonly*"},
        {"ask", "accept-edits", "everything", "readonly", "deny-edits"},
        {"readonly", "readonly", "readonly", "readonly", "readonly"},
        {"readonly*", "readonly*", "deny-edits", "readonly", "deny-edits"},
    };
    for (int p = 0; p < 5; ++p) {
        for (int r = 0; r < 5; ++r) {
            // A fresh capture per cell, so each cell's records are counted alone.
            vesko::testing::TraceCapture capture(3);
            const RunModeInfo child = resolve_child_run_mode(*find_run_mode(names[p]), find_run_mode(names[r]));
            std::string expected = table[p][r];
            const bool warned = expected.back() == '*';
            if (warned) expected.pop_back();
            EXPECT_EQ(child.name, expected) << names[p] << " / " << names[r];
            // No cell involves dont-ask, so every child still prompts.
            EXPECT_TRUE(child.prompts);
            const auto records = capture.in_area("perm");
            if (warned) {
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0], std::string("3 perm child mode: requested ") + names[r] + " and parent " +
                                          names[p] + " are not comparable; child runs readonly");
            } else {
                EXPECT_TRUE(records.empty()) << names[p] << " / " << names[r];
            }
        }
    }
}

// Parent dont-ask, request accept-edits: ask is at most accept-edits, so the parent's mode and
// name win. Parent everything, request dont-ask: the request wins. With a readonly request,
// prompts stay off but the name is readonly. No request inherits the parent.
TEST(ChildRunMode, DontAskCarriesOverAndNoRequestInherits) {
    const RunModeInfo dont_ask = *find_run_mode("dontAsk");
    RunModeInfo c = resolve_child_run_mode(dont_ask, find_run_mode("accept-edits"));
    EXPECT_EQ(c.mode, RunMode::ask);
    EXPECT_FALSE(c.prompts);
    EXPECT_EQ(c.name, "dont-ask");
    c = resolve_child_run_mode(*find_run_mode("everything"), dont_ask);
    EXPECT_EQ(c.name, "dont-ask");
    c = resolve_child_run_mode(dont_ask, find_run_mode("readonly"));
    EXPECT_EQ(c.mode, RunMode::readonly);
    EXPECT_FALSE(c.prompts);
    EXPECT_EQ(c.name, "readonly");
    c = resolve_child_run_mode(*find_run_mode("acceptEdits"), std::nullopt);
    EXPECT_EQ(c.name, "accept-edits");
}

// Absent, empty and "inherit" all succeed without a mode, meaning the parent's mode is used;
// "Inherit" fails because matching is exact.
TEST(AgentPermissionMode, InheritKnownAndUnknown) {
    for (const std::optional<std::string>& v : {std::optional<std::string>(), std::optional<std::string>(""),
                                                std::optional<std::string>("inherit")}) {
        const AgentPermissionMode m = parse_agent_permission_mode(v);
        EXPECT_TRUE(m.ok);
        EXPECT_FALSE(m.mode.has_value());
    }
    const AgentPermissionMode plan = parse_agent_permission_mode(std::string("plan"));
    ASSERT_TRUE(plan.ok && plan.mode);
    EXPECT_EQ(plan.mode->name, "readonly");
    const AgentPermissionMode bad = parse_agent_permission_mode(std::string("Inherit"));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error,
              "unknown permissionMode \"Inherit\" in agent definition (use inherit, ask, accept-edits, everything, "
              "readonly, deny-edits or dont-ask)");
}

// ---- The decision of a run ----

RunModeRequest request_with(std::optional<std::string> run_mode, std::optional<std::string> permission_mode) {
    RunModeRequest r;
    r.run_mode = std::move(run_mode);
    r.permission_mode = std::move(permission_mode);
    // can_prompt is true so the defaults raise no no-terminal note; tests that need that note turn
    // it off.
    r.can_prompt = true;
    return r;
}

TEST(RunModeDecision, FlagsAndTheirSources) {
    const LoadedSettings none;
    // "plan" and "readOnly" both resolve to readonly, so the two flags agree, no diagnostic is
    // raised and the run-mode flag is named as the source.
    RunModeDecision d = resolve_run_mode(request_with("plan", "readOnly"), none);
    EXPECT_TRUE(d.diagnostics.empty());
    EXPECT_EQ(d.mode.name, "readonly");
    EXPECT_EQ(d.source, "--run-mode");

    // dontAsk and ask share mode ask but differ in prompting, so they disagree; the message uses
    // canonical names.
    d = resolve_run_mode(request_with("dontAsk", "ask"), none);
    ASSERT_EQ(d.diagnostics.size(), 1u);
    EXPECT_EQ(format_diagnostic(d.diagnostics[0]),
              "vesko: config error: --run-mode: --run-mode dont-ask and --permission-mode ask disagree; give one of "
              "them");

    d = resolve_run_mode(request_with("sometimes", std::nullopt), none);
    ASSERT_EQ(d.diagnostics.size(), 1u);
    EXPECT_EQ(d.diagnostics[0].file, "--run-mode");
    EXPECT_EQ(d.diagnostics[0].message, unknown_run_mode_message("sometimes"));

    LoadedSettings project;
    project.default_mode = find_run_mode("readonly");
    // Scope 1 goes with the word "project" in the source text below.
    project.default_mode_scope = 1;
    project.default_mode_file = "/p/.vesko/settings.json";
    // A flag beats any settings default and is named as the source.
    d = resolve_run_mode(request_with(std::nullopt, "everything"), project);
    EXPECT_EQ(d.mode.name, "everything");
    EXPECT_EQ(d.source, "--permission-mode");

    d = resolve_run_mode(request_with(std::nullopt, std::nullopt), project);
    EXPECT_EQ(d.mode.name, "readonly");
    EXPECT_EQ(d.source, "project settings /p/.vesko/settings.json");

    // With no flags and no settings the run asks, and a prompting terminal means an approver
    // exists and no note is needed.
    d = resolve_run_mode(request_with(std::nullopt, std::nullopt), none);
    EXPECT_EQ(d.mode.name, "ask");
    EXPECT_EQ(d.source, "default");
    EXPECT_TRUE(d.approver_available);
    EXPECT_TRUE(d.notes.empty());
}

// Both defaults are set; the local file's readonly beats the user's acceptEdits and the source
// names the local file.
TEST(RunModeDecision, LocalDefaultWinsOverUserDefault) {
    TempDir home;
    TempDir root;
    write_text(home / "settings.json", R"J({"permissions":{"defaultMode":"acceptEdits"}})J");
    write_text(root / ".vesko/settings.local.json", R"J({"permissions":{"defaultMode":"readonly"}})J");
    const LoadedSettings loaded = load_settings(root.path(), home.path(), true);
    const RunModeDecision d = resolve_run_mode(request_with(std::nullopt, std::nullopt), loaded);
    EXPECT_EQ(d.mode.name, "readonly");
    EXPECT_EQ(d.source, "local settings " + (root / ".vesko/settings.local.json").string());
}

// Without a terminal, notes come as settings warnings first, then the run-mode note, then the
// summary of untrusted entries; the withheld hooks also turn hooks_allowed off.
TEST(RunModeDecision, NotesComeInOrderWithoutATerminal) {
    TempDir home;
    TempDir root;
    write_text(root / ".vesko/settings.json",
               R"J({"hooks":{},"permissions":{"alow":[],"allow":["Bash(npm run:*)"]}})J");
    const LoadedSettings loaded = load_settings(root.path(), home.path(), false);
    RunModeRequest r;
    r.can_prompt = false;
    const RunModeDecision d = resolve_run_mode(r, loaded);
    ASSERT_EQ(d.notes.size(), 3u);
    EXPECT_EQ(d.notes[0], "vesko: config warning: " + (root / ".vesko/settings.json").string() +
                              ": unknown key 'permissions.alow' ignored");
    EXPECT_EQ(d.notes[1],
              "[vesko] run mode: ask (default). No terminal attached: tools that need approval will be denied. Use "
              "--run-mode everything to allow all tools.");
    EXPECT_EQ(d.notes[2],
              "[vesko] ignored 2 entries from untrusted project settings (allow Bash(npm run:*) (settings.json); "
              "hooks (settings.json)); pass --trust-project to apply them");
    EXPECT_FALSE(d.hooks_allowed);
    EXPECT_FALSE(d.approver_available);
}

TEST(RunModeDecision, ApproverAndNoTerminalNote) {
    const LoadedSettings none;
    // everything and dont-ask never ask for approval, so losing the terminal adds no note.
    for (const char* mode : {"everything", "dontAsk"}) {
        RunModeRequest r = request_with(mode, std::nullopt);
        r.can_prompt = false;
        EXPECT_TRUE(resolve_run_mode(r, none).notes.empty()) << mode;
    }
    // These two front ends have no approver even though can_prompt is true, and each gets one
    // note.
    for (int front_end : {kFrontEndClusterWorker, kFrontEndBackgroundLaunch}) {
        RunModeRequest r = request_with(std::nullopt, std::nullopt);
        r.front_end = front_end;
        const RunModeDecision d = resolve_run_mode(r, none);
        EXPECT_FALSE(d.approver_available);
        ASSERT_EQ(d.notes.size(), 1u);
    }
    RunModeRequest r = request_with(std::nullopt, std::nullopt);
    r.front_end = kFrontEndStreamJson;
    EXPECT_TRUE(resolve_run_mode(r, none).approver_available);
}

// The flag's repeat of the user's Bash(rm:*) is not added again and "Bash(" is rejected, leaving
// the user rule then Read; diagnostics keep flag order, run mode before deny-tool.
TEST(RunModeDecision, FlagRulesMergeAfterSettingsRulesAndReportBadValues) {
    TempDir home;
    TempDir root;
    write_text(home / "settings.json", R"J({"permissions":{"deny":["Bash(rm:*)"]}})J");
    const LoadedSettings loaded = load_settings(root.path(), home.path(), true);
    RunModeRequest r = request_with("sometimes", std::nullopt);
    r.deny_tools = {"Bash(rm:*)", "Bash("};
    r.allow_tools = {"Read"};
    const RunModeDecision d = resolve_run_mode(r, loaded);
    ASSERT_EQ(d.rules.size(), 2u);
    EXPECT_EQ(d.rules[0].text, "Bash(rm:*)");
    EXPECT_EQ(d.rules[0].origin, perm::RuleOrigin::user_settings);
    EXPECT_EQ(d.rules[1].text, "Read");
    ASSERT_EQ(d.diagnostics.size(), 2u);
    EXPECT_EQ(d.diagnostics[0].file, "--run-mode");
    EXPECT_EQ(d.diagnostics[1].file, "--deny-tool");
    EXPECT_TRUE(d.diagnostics[1].message.starts_with("invalid value: ")) << d.diagnostics[1].message;
}

}  // namespace
}  // namespace vesko::settings
