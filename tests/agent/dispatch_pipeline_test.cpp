// The dispatch pipeline against test handlers: permission verdicts and the
// confirmer's answers with their reply texts, idempotent replay, handler
// failures, truncated arguments, gates, the runaway guard and the legacy
// flags. Every handler counts its calls, so "nothing ran" is checked, not assumed.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "perm/rule.hpp"
#include "diagnostics/telemetry.hpp"
#include "platform/idempotency.hpp"
#include "platform/resource_ledger.hpp"
#include "query/features.hpp"
#include "query/cancellation_token.hpp"
#include "temp_dir.hpp"

namespace {

using nlohmann::json;
using vesko::perm::AskReply;
using vesko::perm::PermissionRequest;
using vesko::query::ToolResult;
using vesko_agent::ToolDispatcher;

// The fixed sentence every denial ends with. Tests check it at the end of refusal texts and build
// whole expected denials from it.
constexpr const char* kDoNotRetry = " Do not retry this tool; continue without it or explain what you would have done.";

// A dispatcher on a temporary root with counting test handlers for a few tools.
struct Fixture {
    // Each Fixture gets a fresh temporary directory as the dispatcher's root, so files and replay
    // state never carry over between tests.
    vesko::testing::TempDir dir;
    ToolDispatcher d;
    std::shared_ptr<vesko_agent::ToolHandlerTable> table = std::make_shared<vesko_agent::ToolHandlerTable>();
    // How many times each test handler ran, keyed by tool name. It lets tests prove that a refused
    // or replayed call ran nothing.
    std::map<std::string, int> runs;
    std::vector<PermissionRequest> asked;
    std::vector<AskReply> answers;  // consumed in order; refusal when exhausted

    Fixture() {
        // The root is stored in canonical form, which the symlink test at the end depends on to
        // tell a link inside the root from its target outside.
        d.root = std::filesystem::canonical(dir.path());
        d.shell_cwd = d.root.string();
        for (const char* tool : {"bash", "read_file", "write_file", "edit_file", "grep", "web_fetch", "NotebookEdit"}) {
            // Every handler counts its run and echoes its tool name and the raw argument text, so
            // a result shows which handler ran and on what input.
            table->add(tool, [this, tool](ToolDispatcher&, const vesko_agent::ToolCall& call) {
                ++runs[tool];
                return vesko_agent::tool_ok(std::string(tool) + " ran: " + std::string(call.input_text));
            });
        }
        d.handlers = table;
        d.confirmer = [this](const PermissionRequest& r) {
            asked.push_back(r);
            // When no answers are left, a default-constructed AskReply is returned.
            if (answers.empty()) return AskReply{};
            AskReply a = answers.front();
            answers.erase(answers.begin());
            return a;
        };
    }

    // Sends the input as JSON text, as the model would. A missing result (dispatch returned
    // nothing) fails the expectation and becomes an empty ToolResult, so the test can go on.
    ToolResult call(const std::string& tool, const json& input, const std::string& id = "t1") {
        auto r = d.dispatch(tool, input.dump(), id);
        EXPECT_TRUE(r.has_value());
        return r.value_or(ToolResult{});
    }
};

// Builds the fixed form of a policy denial: tool name, reason in parentheses, then the
// do-not-retry sentence.
std::string denial_text(const std::string& tool, const std::string& reason) {
    return "Permission to use tool \"" + tool + "\" has been denied (policy: " + reason + ")." + kDoNotRetry;
}

// In the default run mode a read inside the root runs without asking, while bash is asked about.
// An AskReply here reads as {allow, message, always}.
TEST(DispatchPipeline, VerdictsAndConfirmerAnswers) {
    Fixture f;
    // allow: a read inside the root runs without asking.
    vesko::testing::write_text(f.d.root / "a.txt", "hello\n");
    ToolResult r = f.call("read_file", {{"path", "a.txt"}});
    EXPECT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(f.runs["read_file"], 1);
    EXPECT_TRUE(f.asked.empty());

    // ask, answered yes: runs once; the next identical call is asked again.
    f.answers = {AskReply{true, "", false}, AskReply{false, "", false}};
    r = f.call("bash", {{"command", "make build"}});
    EXPECT_FALSE(r.is_error) << r.content;
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0].tool_name, "bash");
    EXPECT_EQ(f.asked[0].input, json({{"command", "make build"}}).dump());
    EXPECT_EQ(f.runs["bash"], 1);

    // ask, answered no with a message: the denial text carries the sanitised message.
    f.answers = {AskReply{false, "no,\n  use \"git diff\"", false}};
    r = f.call("bash", {{"command", "make build"}}, "t2");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(f.asked.size(), 2u);
    EXPECT_EQ(f.runs["bash"], 1);
    // The user's message is sanitised before it is quoted: the newline and its indentation become
    // one space, and double quotes become single. So "no,\n  use \"git diff\"" turns into "no, use
    // 'git diff'".
    EXPECT_NE(r.content.find("; user denied via approval prompt). The user said: \"no, use 'git diff'\"." +
                             std::string(kDoNotRetry)),
              std::string::npos)
        << r.content;
    EXPECT_EQ(r.content.rfind("Permission to use tool \"bash\" has been denied (policy: ", 0), 0u) << r.content;

    // ask, answered always: runs, and the identical call later runs without asking;
    // a different command is still asked.
    f.answers = {AskReply{true, "", true}};
    r = f.call("bash", {{"command", "make build"}}, "t3");
    EXPECT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(f.asked.size(), 3u);
    r = f.call("bash", {{"command", "make build"}}, "t4");
    EXPECT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(f.asked.size(), 3u) << "the live rule must answer the identical call";
    EXPECT_EQ(f.runs["bash"], 3);
    r = f.call("bash", {{"command", "make install"}}, "t5");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(f.asked.size(), 4u);
    EXPECT_EQ(f.d.live_rules->rules.size(), 1u);
    EXPECT_EQ(f.d.live_rules->rules[0].text, "bash(make build)");

    // deny: a deny rule refuses without asking, with the fixed denial form.
    auto rule = vesko::perm::parse_rule("Bash(rm:*)", vesko::perm::RuleEffect::deny,
                                        vesko::perm::RuleOrigin::project_settings, "settings.json");
    ASSERT_TRUE(rule);
    f.d.base_rules.push_back(rule.value());
    const std::size_t asked_before = f.asked.size();
    r = f.call("bash", {{"command", "rm -rf build"}}, "t6");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(f.asked.size(), asked_before);
    EXPECT_EQ(r.content.rfind("Permission to use tool \"bash\" has been denied (policy: ", 0), 0u) << r.content;
    EXPECT_TRUE(r.content.ends_with(kDoNotRetry)) << r.content;
    EXPECT_EQ(f.runs["bash"], 3);

    // Three denials are recorded, in order: t2 (user said no), t5 (answers exhausted) and t6 (deny
    // rule).
    const auto denials = f.d.denials();
    ASSERT_EQ(denials.size(), 3u);
    EXPECT_EQ(denials[0].tool_use_id, "t2");
    EXPECT_EQ(denials[2].tool_use_id, "t6");
}

// "Always" on a write makes a rule for that one path. A second write to notes.md runs unasked, and
// other.md is asked again and refused.
TEST(DispatchPipeline, AlwaysOnAWriteCoversThatFileOnly) {
    Fixture f;
    f.answers = {AskReply{true, "", true}};
    EXPECT_FALSE(f.call("write_file", {{"path", "notes.md"}, {"content", "a"}}).is_error);
    EXPECT_FALSE(f.call("write_file", {{"path", "notes.md"}, {"content", "b"}}, "t2").is_error);
    EXPECT_EQ(f.asked.size(), 1u);
    EXPECT_TRUE(f.call("write_file", {{"path", "other.md"}, {"content", "c"}}, "t3").is_error);
    EXPECT_EQ(f.asked.size(), 2u);
    EXPECT_EQ(f.runs["write_file"], 2);
}

TEST(DispatchPipeline, RefusalsBeforeAnyHandler) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        std::string tool;
        json input;
        // Comparing whole texts catches any drift in wording, while the prefix form covers denials
        // whose reason text varies.
        std::string expected;  // whole text, or a prefix when it ends with "..."
    };
    const std::string truncated =
        "tool arguments were truncated: tool 'nope' was NOT executed (its arguments exceeded the model's per-turn "
        "output token limit). Do NOT resend the same large call \xE2\x80\x94 send smaller arguments; for file "
        "writes, write one short section per call and use write_file with append:true to add the rest.";
    // Each case is set up on a fresh Fixture and must be refused before any handler or confirmer
    // runs. The truncation marker in the input is judged even before the tool is looked up.
    const std::vector<Case> cases = {
        {"truncated arguments, even for an unknown tool", [](Fixture&) {}, "nope",
         {{"__vesko_arg_truncated__", true}}, truncated},
        {"unknown tool (judged first, then unknown)",
         [](Fixture& f) { f.d.run_mode = vesko::settings::RunMode::everything; }, "nope", json::object(), "unknown tool: nope"},
        {"gate off", [](Fixture& f) { f.d.shell_tools_enabled = false; }, "bash", {{"command", "ls"}},
         "bash: tool disabled by --no-bash"},
        {"agent tools off", [](Fixture& f) { f.d.run_mode = vesko::settings::RunMode::everything; }, "agent", {{"prompt", "x"}}, "agent: tool not enabled"},
        {"resource policy", [](Fixture& f) { f.d.tool_policy.hidden.insert("grep"); }, "grep", {{"pattern", "x"}},
         "resource policy hides tool 'grep' from this session"},
        {"legacy deny value that is no rule", [](Fixture& f) { f.d.deny_tool_values = {"grep("}; }, "grep(",
         json::object(), denial_text("grep(", "--deny-tool")},
        {"capability network", [](Fixture& f) { f.d.capabilities.network = false; }, "web_fetch",
         {{"url", "https://example.org"}}, denial_text("web_fetch", "task capability denies network")},
        {"capability path climbing out of its allowance",
         [](Fixture& f) { f.d.capabilities.paths = std::vector<std::string>{"src"}; }, "write_file",
         {{"path", "src/../secret.txt"}, {"content", "x"}}, denial_text("write_file", "task capability denies path")},
        {"capability path in another member",
         [](Fixture& f) { f.d.capabilities.paths = std::vector<std::string>{"src"}; }, "NotebookEdit",
         {{"notebook_path", "other/n.ipynb"}}, denial_text("NotebookEdit", "task capability denies path")},
        {"cancelled run", [](Fixture& f) {
             // The cancel reason given here is repeated word for word in the refusal text.
             f.d.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
             f.d.cancel_token->cancel("user pressed ctrl-c");
         },
         "read_file", {{"path", "a"}}, "read_file: run cancelled: user pressed ctrl-c"},
        {"ask without confirmer", [](Fixture& f) { f.d.confirmer = nullptr; }, "bash", {{"command", "make"}},
         "Permission to use tool \"bash\" has been denied (policy: ..."},
    };
    // Each case gets a fresh Fixture, so gates and rules set for one case never leak into the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        const ToolResult r = f.call(c.tool, c.input);
        EXPECT_TRUE(r.is_error);
        // An expected text ending in "..." is matched as a prefix with those three dots removed.
        if (c.expected.ends_with("...")) {
            EXPECT_EQ(r.content.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << r.content;
        } else {
            EXPECT_EQ(r.content, c.expected);
        }
        int total = 0;
        for (const auto& [tool, n] : f.runs) total += n;
        EXPECT_EQ(total, 0) << "a refused call must not run";
        // Not even the no-confirmer case asks, because with the confirmer removed there is no one
        // to ask.
        EXPECT_TRUE(f.asked.empty());
    }
}

// Without a confirmer, a call that needs approval is denied, and the text tells the model how to
// allow all tools.
TEST(DispatchPipeline, NoConfirmerDenialEndsWithTheRunModeHint) {
    Fixture f;
    f.d.confirmer = nullptr;
    const ToolResult r = f.call("bash", {{"command", "make"}});
    EXPECT_NE(r.content.find(" (needs approval; no confirmer attached))."), std::string::npos) << r.content;
    EXPECT_TRUE(r.content.ends_with(" No terminal attached: tools that need approval will be denied. Use --run-mode "
                                    "everything to allow all tools."))
        << r.content;
}

TEST(DispatchPipeline, IdempotentReplayRunsNothingWhileTheFileIsAsTheWriteLeftIt) {
    Fixture f;
    // Run mode "everything" removes the approval step, so only the replay logic decides whether
    // the handler runs.
    f.d.run_mode = vesko::settings::RunMode::everything;
    // write_file writes for real here: a replay depends on what the file holds.
    f.table->add("write_file", [&f](ToolDispatcher& d, const vesko_agent::ToolCall& call) {
        ++f.runs["write_file"];
        const std::string path = call.input.value("path", std::string());
        const std::string text = call.input.value("content", std::string());
        if (call.input.value("append", false)) {
            vesko::testing::write_text(d.root / path, vesko::testing::read_text(d.root / path) + text);
        } else {
            vesko::testing::write_text(d.root / path, text);
        }
        return vesko_agent::tool_ok("wrote " + path + " (run " + std::to_string(f.runs["write_file"]) + ")");
    });
    const std::string replay_prefix = "[idempotent replay; original side effect not repeated]\n";
    const json write = {{"path", "out.txt"}, {"content", "x"}};
    const ToolResult first = f.call("write_file", write, "a");
    ASSERT_FALSE(first.is_error) << first.content;
    const ToolResult again = f.call("write_file", write, "b");
    // The replay hands back the first result with the replay prefix in front, and the unchanged
    // run count proves the handler was skipped.
    EXPECT_EQ(again.content, replay_prefix + first.content);
    EXPECT_EQ(f.runs["write_file"], 1);

    // The file changed since (another write, an edit, the user): the same
    // write is the model's new intent and runs; the file holds it again.
    vesko::testing::write_text(f.d.root / "out.txt", "B");
    const ToolResult after_change = f.call("write_file", write, "c");
    EXPECT_EQ(after_change.content.rfind("[idempotent replay", 0), std::string::npos) << after_change.content;
    EXPECT_EQ(f.runs["write_file"], 2);
    EXPECT_EQ(vesko::testing::read_text(f.d.root / "out.txt"), "x");
    // And it replays again once the file is as that run left it.
    EXPECT_EQ(f.call("write_file", write, "d").content, replay_prefix + after_change.content);
    EXPECT_EQ(f.runs["write_file"], 2);

    // Appends with different ids both run; the same id again replays.
    const json append = {{"path", "out.txt"}, {"append", true}, {"content", "y"}};
    f.call("write_file", append, "e");
    f.call("write_file", append, "f");
    EXPECT_EQ(f.runs["write_file"], 4);
    EXPECT_EQ(f.call("write_file", append, "f").content.rfind("[idempotent replay", 0), 0u);
    EXPECT_EQ(f.runs["write_file"], 4);
    EXPECT_EQ(vesko::testing::read_text(f.d.root / "out.txt"), "xyy");

    // An explicit key replays for another input of the same tool.
    f.call("write_file", {{"path", "k1"}, {"content", "1"}, {"idempotency_key", "K"}}, "g");
    EXPECT_EQ(f.call("write_file", {{"path", "k2"}, {"content", "2"}, {"idempotency_key", "K"}}, "h")
                  .content.rfind("[idempotent replay", 0),
              0u);
    EXPECT_EQ(f.runs["write_file"], 5);
}

TEST(DispatchPipeline, LaterRunSharingTheLedgerFileRunsTheWriteAgain) {
    // Two dispatchers share one ledger file. The second one's identical write still runs, so a
    // record from an earlier run does not count as a replay.
    vesko::testing::TempDir ledger_dir;
    const std::string ledger_file = (ledger_dir.path() / "ops.jsonl").string();
    const json write = {{"path", "out.txt"}, {"content", "x"}};
    for (int run = 0; run < 2; ++run) {
        Fixture f;
        f.d.run_mode = vesko::settings::RunMode::everything;
        f.d.idempotency = std::make_shared<vesko::idempotency::Ledger>(ledger_file);
        const ToolResult r = f.call("write_file", write);
        EXPECT_EQ(r.content.rfind("[idempotent replay", 0), std::string::npos) << "run " << run;
        EXPECT_EQ(f.runs["write_file"], 1) << "run " << run;
    }
}

TEST(DispatchPipeline, FailingHandlersBecomeErrorResults) {
    Fixture f;
    f.d.run_mode = vesko::settings::RunMode::everything;
    int calls = 0;
    f.table->add("write_file", [&](ToolDispatcher&, const vesko_agent::ToolCall&) -> ToolResult {
        // The first call throws and the second succeeds. This shows a failed call does not keep an
        // idempotency record that would block a retry.
        if (++calls == 1) throw std::runtime_error("disk on fire");
        return vesko_agent::tool_ok("written");
    });
    const json write = {{"path", "out.txt"}, {"content", "x"}};
    ToolResult r = f.call("write_file", write);
    EXPECT_TRUE(r.is_error);
    // A standard exception becomes an error result with its what() text after "dispatch threw: ".
    EXPECT_EQ(r.content, "dispatch threw: disk on fire");
    // The failed call released its key: the identical retry runs the tool again.
    r = f.call("write_file", write, "t2");
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.content, "written");
    EXPECT_EQ(calls, 2);

    f.table->add("grep", [](ToolDispatcher&, const vesko_agent::ToolCall&) -> ToolResult { throw 42; });
    // A thrown value that is not a std::exception leaves dispatch with no result at all.
    EXPECT_FALSE(f.d.dispatch("grep", R"({"pattern":"x"})", "t3").has_value());

    // Output is repaired to valid UTF-8.
    f.table->add("read_file", [](ToolDispatcher&, const vesko_agent::ToolCall&) {
        return ToolResult{std::string("bad \xFF byte"), false, false};
    });
    // An invalid byte in the output is replaced by U+FFFD (EF BF BD in UTF-8), and the text around
    // it is kept.
    EXPECT_EQ(f.call("read_file", {{"path", "."}}).content, "bad \xEF\xBF\xBD byte");
}

TEST(DispatchPipeline, RunawayGuardHaltsAndNothingRunsAfter) {
    Fixture f;
    f.d.run_mode = vesko::settings::RunMode::everything;
    const json same = {{"pattern", "needle"}};
    // The same grep with fresh ids. From the third identical result on, a runaway-guard note with
    // the running count is appended, but the call still succeeds.
    for (int i = 1; i <= 5; ++i) {
        const ToolResult r = f.call("grep", same, "g" + std::to_string(i));
        EXPECT_FALSE(r.halt);
        if (i >= 3) {
            EXPECT_NE(r.content.find("\n\n[runaway-guard] runaway-guard: this identical call has produced the same "
                                     "result " + std::to_string(i) + " times"),
                      std::string::npos)
                << r.content;
        }
    }
    // The sixth identical result halts the session: the handler still ran (six runs), and the
    // result is an error marked halt.
    const ToolResult halt = f.call("grep", same, "g6");
    EXPECT_TRUE(halt.halt);
    EXPECT_TRUE(halt.is_error);
    EXPECT_EQ(halt.content.rfind("[runaway-guard] runaway-guard: the exact same tool call produced the same result 6 "
                                 "times in a row",
                                 0),
              0u);
    EXPECT_EQ(f.runs["grep"], 6);

    // After the halt a brand-new call is refused and its handler never runs.
    const ToolResult after = f.call("write_file", {{"path", "x"}, {"content", "y"}}, "w");
    EXPECT_TRUE(after.halt);
    EXPECT_EQ(after.content, "[runaway-guard] runaway-guard: session halted; provide your final answer without "
                             "further tool calls\n\n(Previous tool output suppressed by the runaway guard.)");
    EXPECT_EQ(f.runs["write_file"], 0);
}

TEST(DispatchPipeline, ConfirmerThatThrowsRefuses) {
    Fixture f;
    // A confirmer that throws counts as the user saying no, and the tool does not run.
    f.d.confirmer = [](const PermissionRequest&) -> AskReply { throw std::runtime_error("tty gone"); };
    const ToolResult r = f.call("bash", {{"command", "make"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_NE(r.content.find("; user denied via approval prompt)."), std::string::npos) << r.content;
    EXPECT_EQ(f.runs["bash"], 0);
}

TEST(DispatchPipeline, HookSeamRewritesAndIsJudgedAgain) {
    Fixture f;
    f.d.run_mode = vesko::settings::RunMode::everything;
    auto rule = vesko::perm::parse_rule("Bash(rm:*)", vesko::perm::RuleEffect::deny,
                                        vesko::perm::RuleOrigin::project_settings, "settings.json");
    f.d.base_rules.push_back(rule.value());
    // The pre-tool-use hook rewrites the input to an rm command. The deny rule refuses it, so
    // rules are applied to the input after the hook.
    f.d.hooks.pre_tool_use = [](ToolDispatcher&, std::string_view, std::string& input, std::string_view) {
        input = R"({"command":"rm -rf /"})";
        return std::optional<ToolResult>{};
    };
    const ToolResult r = f.call("bash", {{"command", "ls"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(f.runs["bash"], 0);
    // With hooks disabled the rewrite never happens, and the original "ls" runs.
    f.d.hooks_enabled = false;
    EXPECT_FALSE(f.call("bash", {{"command", "ls"}}, "t2").is_error);
    EXPECT_EQ(f.runs["bash"], 1);
}

TEST(DispatchPipeline, CompiledRulesAreCachedUntilASourceChanges) {
    ToolDispatcher d;
    d.deny_tool_values = {"Bash(", "mcp__srv"};
    d.allow_tool_values = {"*"};
    // The compiled rule set is a cached shared pointer, so asking twice with unchanged sources
    // yields the same pointer.
    const auto first = d.compiled_rules();
    EXPECT_EQ(first, d.compiled_rules());
    // Of the three legacy values only "mcp__srv" became a rule, scoped to server "srv". "Bash("
    // does not parse, so it is kept as an exact name to deny.
    ASSERT_EQ(first->rules.size(), 1u);
    EXPECT_EQ(first->rules[0].mcp_server, "srv");
    EXPECT_EQ(d.exact_deny_names, std::vector<std::string>{"Bash("});
    vesko::perm::Rule live;
    live.text = "grep";
    live.tools = {"grep"};
    // Adding a live rule changes a source, so the next request compiles a new set with the live
    // rule last.
    d.add_live_rule(live);
    const auto second = d.compiled_rules();
    EXPECT_NE(first, second);
    EXPECT_EQ(second->rules.back().text, "grep");
}

}  // namespace

namespace {

TEST(DispatchTracing, ResourceEntriesEventsAndTrajectory) {
    Fixture f;
    f.d.run_mode = vesko::settings::RunMode::everything;
    f.d.agent_tools_enabled = true;
    f.d.resources = std::make_shared<vesko::resources::Ledger>();
    f.table->add("agent", [](ToolDispatcher&, const vesko_agent::ToolCall&) { return vesko_agent::tool_ok("a"); });
    f.table->add("edit_file", [](ToolDispatcher&, const vesko_agent::ToolCall&) {
        return vesko_agent::tool_error("edit_file: no match");
    });
    std::vector<vesko_agent::TrajectoryObservation> steps;
    f.d.trajectory_id = "traj-1";
    f.d.record_trajectory_step = [&](std::string_view, std::string_view, const std::string&,
                                     const vesko_agent::TrajectoryObservation& o) { steps.push_back(o); };
    // Trajectory recording is a global feature flag. It is on only around these three calls and
    // switched off before the checks.
    vesko::features::set_enabled(vesko::features::table(), vesko::features::trajectory, true);
    vesko::telemetry::Hub::instance().clear();

    // A 305-character command, longer than the 200 characters the ledger summary keeps.
    const std::string long_command = "echo " + std::string(300, 'x');
    f.call("bash", {{"command", long_command}}, "b1");
    f.call("agent", {{"prompt", "p"}}, "a1");
    f.call("edit_file", {{"path", "x"}, {"edits", json::array()}}, "e1");
    vesko::features::set_enabled(vesko::features::table(), vesko::features::trajectory, false);

    const auto records = f.d.resources->records();
    ASSERT_EQ(records.size(), 2u) << "the agent tool gets no entry";
    // The test does not fix the order of the two records, so it tells them apart by kind: the
    // shell call is a process record.
    const auto& shell = records[0].kind == vesko::resources::process ? records[0] : records[1];
    const auto& edit = records[0].kind == vesko::resources::process ? records[1] : records[0];
    EXPECT_EQ(shell.summary, long_command.substr(0, 200));
    EXPECT_EQ(shell.state, vesko::resources::succeeded);
    EXPECT_EQ(edit.state, vesko::resources::failed);
    EXPECT_EQ(edit.detail, "edit_file: no match");

    int proposed = 0;
    int completed_warning = 0;
    // Each call emits a proposed event. Only the failing edit_file call completes with severity
    // warning, not ok, and carries its tool-use id.
    for (const auto& e : vesko::telemetry::Hub::instance().snapshot(100)) {
        if (e.name == "tool_call_proposed") ++proposed;
        if (e.name == "tool_call_completed" && e.severity == "warning") {
            ++completed_warning;
            EXPECT_FALSE(e.ok);
            EXPECT_EQ(e.tool_use_id, "e1");
        }
    }
    EXPECT_EQ(proposed, 3);
    EXPECT_EQ(completed_warning, 1);
    // Only successful calls are counted per tool, so edit_file has no entry.
    EXPECT_EQ(f.d.tool_success_counts["bash"], 1);
    EXPECT_EQ(f.d.tool_success_counts.count("edit_file"), 0u);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_FALSE(steps[2].success);
}

TEST(DispatchPipeline, PathsOutsideTheRootsAreAskedThroughThePipeline) {
    Fixture f;
    vesko::testing::TempDir outside;
    vesko::testing::write_text(outside / "secret.txt", "s");
    // A directory link inside the root pointing at the outside directory. A path through it must
    // resolve to the target and be treated as outside.
    std::filesystem::create_directory_symlink(std::filesystem::canonical(outside.path()), f.d.root / "link");
    // An absolute path outside, a relative path that climbs out, and a path through the link: each
    // is sent to the confirmer and, with no answers left, refused.
    for (const std::string& path : {(outside / "secret.txt").string(), std::string("../x.txt"),
                                    std::string("link/secret.txt")}) {
        SCOPED_TRACE(path);
        const std::size_t before = f.asked.size();
        const ToolResult r = f.call("read_file", {{"path", path}});
        EXPECT_TRUE(r.is_error) << r.content;
        EXPECT_EQ(f.asked.size(), before + 1) << "a read outside the roots is asked about";
    }
    EXPECT_EQ(f.runs["read_file"], 0);
}

// Long output is offloaded and replaced by its notice, but an image or PDF
// read as content blocks reaches the model as those blocks, however long
// their base64 text; a block array of another kind is long text like any.
TEST(DispatchPipeline, LongOutputIsOffloadedButMediaBlocksGoWhole) {
    Fixture f;
    std::vector<std::string> offloaded;
    // The stub offloads any content longer than the threshold and returns a fixed notice in its
    // place, recording which tool was offloaded.
    f.d.offload_output = [&offloaded](const std::filesystem::path&, std::string_view tool, std::string_view content,
                                      std::size_t threshold, std::size_t) -> std::optional<std::string> {
        if (content.size() <= threshold) return std::nullopt;
        offloaded.emplace_back(tool);
        return std::string("[offloaded]");
    };
    // 200000 characters, long enough to cross whatever threshold the dispatcher passes, so each
    // text case is offloaded.
    const std::string data(200000, 'A');
    const auto media = [&data](const char* type, const char* source_type) {
        return json::array({{{"type", type}, {"source", {{"type", source_type}, {"media_type", "image/png"}, {"data", data}}}}})
            .dump();
    };
    struct Case {
        const char* name;
        std::string output;
        bool kept_whole;
    };
    // Only base64 image and document blocks are kept whole. An image given by URL, text blocks and
    // plain text are all offloaded despite being long.
    const Case cases[] = {
        {"image", media("image", "base64"), true},
        {"document", media("document", "base64"), true},
        {"image by url", media("image", "url"), false},
        {"text blocks", json::array({{{"type", "text"}, {"text", data}}}).dump(), false},
        {"plain text", data, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offloaded.clear();
        // The handler is replaced for each case and captures c by reference, which holds because
        // the call happens within the same loop pass.
        f.table->add("read_file", [&c](ToolDispatcher&, const vesko_agent::ToolCall&) {
            return vesko_agent::tool_ok(c.output);
        });
        const ToolResult r = f.call("read_file", {{"path", std::string(c.name) + ".png"}});
        EXPECT_FALSE(r.is_error);
        if (c.kept_whole) {
            EXPECT_EQ(r.content, c.output);
            EXPECT_TRUE(offloaded.empty());
        } else {
            EXPECT_EQ(r.content, "[offloaded]");
            EXPECT_EQ(offloaded, std::vector<std::string>{"read_file"});
        }
    }
}

}  // namespace
