// The hook runner and the fifteen chains against a real shell: every hook
// reads its payload on standard input and answers through its exit code and
// standard output, and each chain folds the answers as its event says.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hooks/chains.hpp"
#include "hooks/runner.hpp"
#include "platform/thread_start.hpp"
#include "temp_dir.hpp"
#include "trace_capture.hpp"

namespace vesko::hooks {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using vesko::testing::read_text;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;
using vesko::testing::write_text;

// Wraps a shell command line with its time-out in milliseconds. The 10 s default keeps ordinary
// hooks far from being cut.
HookCommand cmd(std::string text, std::int32_t timeout_ms = 10000) {
    HookCommand c;
    c.command = std::move(text);
    c.timeout_ms = timeout_ms;
    return c;
}

// Every command in the group gets cmd's default time-out. A test that needs another time-out
// builds its MatcherGroup directly.
MatcherGroup group(std::string matcher, std::vector<std::string> commands) {
    MatcherGroup g;
    g.matcher = std::move(matcher);
    for (std::string& c : commands) g.hooks.push_back(cmd(std::move(c)));
    return g;
}

// A shell command that saves its payload to `file` and then prints `answer`.
std::string save_and_print(const sfs::path& file, const std::string& answer) {
    // The path and the answer both sit inside single quotes, so neither may contain one. printf
    // '%s' prints the answer as is, leaving % and backslashes uninterpreted.
    return "cat > '" + file.string() + "'; printf '%s' '" + answer + "'";
}

// A process counts as alive while /proc/<pid>/stat exists and its state is not Z, so a zombie
// waiting to be reaped counts as gone.
bool process_alive(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    // The state letter follows the last ')' and a space. Searching from the end skips any ')'
    // inside the parenthesised command name.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// ---- The runner ----

TEST(HookRunner, PayloadLineOutputsAndExitCode) {
    TempDir dir;
    // od -c shows the bytes the hook received: '{', '}' and one line feed added after the payload.
    HookRunResult r = run_hook_command(cmd("od -An -c; echo err >&2; exit 3"), "{}", "");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.out.find("{   }  \\n"), std::string::npos) << r.out;  // two bytes and one line feed
    EXPECT_EQ(r.err, "err\n");
    // A payload that already ends in a line feed is sent unchanged. wc counts 3 bytes, and that 3
    // is the first non-space character of its output.
    r = run_hook_command(cmd("wc -c"), "{}\n", "");
    EXPECT_EQ(r.out.find_first_not_of(' '), r.out.find('3'));  // no second line feed added
    r = run_hook_command(cmd("pwd"), "{}", dir.str());
    // canonical resolves any symlink in the temporary path, because pwd prints the real directory.
    EXPECT_EQ(r.out, sfs::canonical(dir.path()).string() + "\n");
    // A working directory that does not exist fails the spawn, giving exit code −1 and a fixed
    // error text instead of hook output.
    r = run_hook_command(cmd("pwd"), "{}", "/no/such/dir");
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.err, "subprocess error: spawn_failure");
    // The hook writes 100000 bytes. out is cut to kHookOutputCap, while the exit code stays 0.
    r = run_hook_command(cmd("head -c 100000 /dev/zero | tr '\\0' a"), "{}", "");
    EXPECT_EQ(r.out.size(), kHookOutputCap);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(HookRunner, EnvironmentOfTheShell) {
    // rc.sh would print "sourced" if a shell read it at start-up; the exact output expected below
    // shows that it never ran.
    TempDir dir;
    write_text(dir / "rc.sh", "echo sourced\n");
    ScopedEnv bash_env("BASH_ENV", (dir / "rc.sh").string().c_str());
    ScopedEnv env("ENV", (dir / "rc.sh").string().c_str());
    // Empty, '.' and relative PATH entries must all be dropped, leaving only the absolute ones.
    ScopedEnv path("PATH", ("::.:relative:" + std::string("/usr/bin:/bin")).c_str());
    HookCommand c = cmd("echo \"[${BASH_ENV-unset}] [${ENV-unset}] [$NoDefaultCurrentDirectoryInExePath] [$X] $PATH\"");
    // The hook's own env passes X through, but its NoDefaultCurrentDirectoryInExePath=0 is
    // overridden with 1.
    c.env = {{"X", "y"}, {"NoDefaultCurrentDirectoryInExePath", "0"}};
    const HookRunResult r = run_hook_command(c, "{}", dir.str());
    EXPECT_EQ(r.out, "[unset] [unset] [1] [y] /usr/bin:/bin\n");
}

TEST(HookRunner, RepairsOutputAndWarns) {
    // Captures trace records so the repair warning can be read back by area.
    vesko::testing::TraceCapture capture(3);
    // Two invalid bytes on standard output and one on standard error. Each output byte becomes
    // U+FFFD (EF BF BD), and the single warning counts all 3.
    const HookRunResult r = run_hook_command(cmd("printf '\\377\\376'; printf '\\377' >&2"), "{}", "");
    EXPECT_EQ(r.out, "\xEF\xBF\xBD\xEF\xBF\xBD");
    const auto records = capture.in_area("hooks.utf8");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "3 hooks.utf8 recovered 3 invalid UTF-8 byte sequence(s) from hook output");
}

TEST(HookRunner, HangingHookIsCutAndItsProcessGroupIsGone) {
    TempDir dir;
    const sfs::path pids = dir / "pids";
    const auto start = std::chrono::steady_clock::now();
    // The shell starts a background sleep, records its pid and then its own, prints one line and
    // sleeps. The 1 s time-out must cut both processes.
    const HookRunResult r = run_hook_command(
        cmd("sleep 30 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; echo started; sleep 30",
            1000),
        "{}", "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A cut hook reports −1 but keeps what it printed before the cut.
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // Roughly the 1 s time-out has passed, and far less than the 30 s sleeps.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    std::ifstream in(pids);
    std::string pid;
    int count = 0;
    while (std::getline(in, pid)) {
        ++count;
        bool gone = false;
        // Both the shell and its background child must vanish within 2 s of the time-out, showing
        // that the whole process group was ended, not only the shell.
        for (int i = 0; i < 100 && !gone; ++i) {  // bounded: 2 s
            gone = !process_alive(pid);
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(gone) << "process " << pid << " outlived the time-out";
    }
    // Reading back two pids confirms that both lines reached the file before the cut.
    EXPECT_EQ(count, 2);
}

// ---- The tool events ----

class Chains : public ::testing::Test {
protected:
    // Each test gets its own temporary directory, and hooks write their marker and payload files
    // into it through file().
    TempDir dir;
    sfs::path file(const std::string& name) const { return dir / name; }
};

// An interrupt ends the tool hook running at that moment and runs no later
// one; a PreToolUse check cut short denies the call, so a slow guard hook
// interrupted half way never lets its call through.
TEST_F(Chains, InterruptEndsToolHooksAndDeniesTheCallTheyGuard) {
    // A shared flag the chains check. It stays true for every call after the first part of this
    // test.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The hook marks that it runs, then would take 60 s; a watcher sets the
    // flag once the mark is there (bounded wait).
    const std::string slow = "touch '" + file("started").string() + "'; sleep 60";
    Groups groups = {group("", {slow, "touch '" + file("later").string() + "'"})};
    // The watcher waits at most 2000 × 10 ms = 20 s for the marker, then sets the flag even if the
    // marker never appeared. The test therefore never waits out the 60 s sleep.
    std::thread watcher = vesko::spawn_worker_thread("test.interrupt", [&] {
        for (int i = 0; i < 2000 && !sfs::exists(file("started")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel->store(true);
    });
    PreToolUseHookOutcome o = run_pre_tool_use_chain(groups, "s", dir.str(), "", "bash", "t", "{}", cancel);
    // The watcher is joined before the checks, so the flag is set and no thread outlives the
    // fixture's directory.
    watcher.join();
    EXPECT_TRUE(o.ran);
    EXPECT_EQ(o.decision, HookDecision::deny);
    EXPECT_EQ(o.reason, "interrupted");
    // The chain stopped at the interrupted hook, so the second hook in the group never ran.
    EXPECT_FALSE(sfs::exists(file("later")));

    // Already interrupted: nothing runs, the call is denied; the post chains
    // run nothing either.
    groups = {group("", {"touch '" + file("pre").string() + "'"})};
    // cancel is still true, so the chain runs nothing and denies at once.
    o = run_pre_tool_use_chain(groups, "s", dir.str(), "", "bash", "t", "{}", cancel);
    EXPECT_EQ(o.decision, HookDecision::deny);
    EXPECT_FALSE(sfs::exists(file("pre")));
    groups = {group("", {"touch '" + file("post").string() + "'"})};
    // The post chains report ran as false rather than any decision.
    EXPECT_FALSE(run_post_tool_use_chain(groups, "s", dir.str(), "", "bash", "t", "{}", "out", false, cancel).ran);
    EXPECT_FALSE(run_post_tool_use_failure_chain(groups, "s", dir.str(), "", "bash", "t", "{}", "e", false, cancel).ran);
    EXPECT_FALSE(sfs::exists(file("post")));

    // The prompt chains stop and ask the caller to stop.
    for (const PromptHookOutcome& p :
         {run_user_prompt_submit_chain(groups, "s", dir.str(), "", "hi", cancel),
          run_stop_chain(groups, "s", dir.str(), "", false, "last", cancel)}) {
        // Both prompt chains turn the interrupt into a stop request, not a block.
        EXPECT_TRUE(p.stop_requested);
        EXPECT_EQ(p.stop_reason, "interrupted");
        EXPECT_TRUE(p.block_reason.empty());
    }
    EXPECT_FALSE(run_session_start_chain(groups, "s", dir.str(), "", "startup", "", "m", cancel).ran);
    // Session start runs no hook either, so the same touch command has still not created the file.
    EXPECT_FALSE(sfs::exists(file("post")));
}

TEST_F(Chains, PreToolUseRewritesDeniesAsksAndStops) {
    const std::string rewrite = R"J({"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":{"command":"ls -la"}}})J";
    Groups groups = {group("Bash", {save_and_print(file("p1"), rewrite)}), group("bash", {"cat > '" + file("p2").string() + "'"})};
    // Tool "bash" is matched by both the "Bash" and the "bash" group. The payload's
    // permission_mode comes from the "ask" argument.
    PreToolUseHookOutcome o = run_pre_tool_use_chain(groups, "native", dir.str(), "ask", "bash", "t1", R"J({"command":"ls"})J");
    EXPECT_TRUE(o.ran);
    EXPECT_EQ(o.decision, HookDecision::none);
    // updatedInput replaces the tool input, and the second hook's payload already carries the new
    // input.
    EXPECT_EQ(o.updated_input, R"J({"command":"ls -la"})J");
    const json p1 = json::parse(read_text(file("p1")));
    EXPECT_EQ(p1["hook_event_name"], "PreToolUse");
    EXPECT_EQ(p1["tool_input"]["command"], "ls");
    EXPECT_EQ(p1["permission_mode"], "ask");
    EXPECT_EQ(json::parse(read_text(file("p2")))["tool_input"]["command"], "ls -la");  // sees the rewrite

    const std::string allow = R"J({"hookSpecificOutput":{"permissionDecision":"allow","permissionDecisionReason":"fine"}})J";
    const std::string ask = R"J({"hookSpecificOutput":{"permissionDecision":"ask"}})J";
    // allow does not end the chain but ask does, so the third hook never runs. The reason given
    // with the allow stays attached to the ask decision.
    groups = {group("", {"printf '%s' '" + allow + "'", "printf '%s' '" + ask + "'", "touch '" + file("never").string() + "'"})};
    o = run_pre_tool_use_chain(groups, "s", dir.str(), "", "bash", "t", "{}");
    EXPECT_EQ(o.decision, HookDecision::ask);
    EXPECT_EQ(o.reason, "fine");
    EXPECT_FALSE(sfs::exists(file("never")));

    // A top-level "decision":"block" means deny with the default reason, and it also stops the
    // chain.
    groups = {group("", {R"J(printf '{"decision":"block"}')J", "touch '" + file("never2").string() + "'"})};
    o = run_pre_tool_use_chain(groups, "s", dir.str(), "", "bash", "t", "{}");
    EXPECT_EQ(o.decision, HookDecision::deny);
    EXPECT_EQ(o.reason, "Blocked by hook");
    EXPECT_FALSE(sfs::exists(file("never2")));

    // Exit codes mean nothing here; a failing hook is no decision.
    groups = {group("", {"echo oops >&2; exit 2", "exit 1"})};
    // Both hooks ran and failed, so ran is true while the decision stays none.
    o = run_pre_tool_use_chain(groups, "s", dir.str(), "", "bash", "t", "{}");
    EXPECT_TRUE(o.ran);
    EXPECT_EQ(o.decision, HookDecision::none);
    // No group matches: nothing ran.
    groups = {group("Write", {"exit 0"})};
    // A matcher that names another tool runs nothing, so ran is false.
    EXPECT_FALSE(run_pre_tool_use_chain(groups, "s", dir.str(), "", "bash", "t", "{}").ran);
}

TEST_F(Chains, PostToolUseContextBlockAndMcpOutput) {
    const std::string ctx_a = R"J({"hookSpecificOutput":{"additionalContext":"a","updatedMCPToolOutput":{"k":1}}})J";
    const std::string block = R"J({"decision":"block","reason":"r"})J";
    // The first hook gives context and MCP output, the second blocks, and the third's marker must
    // not appear because the block ends the chain.
    Groups groups = {group("", {save_and_print(file("post"), ctx_a), "printf '%s' '" + block + "'",
                                "touch '" + file("never").string() + "'"})};
    const PostToolUseHookOutcome o =
        run_post_tool_use_chain(groups, "s", dir.str(), "", "mcp__srv__t", "t", "{}", "result text", false);
    EXPECT_EQ(o.additional_context, "a");
    EXPECT_EQ(o.block_reason, "r");
    EXPECT_EQ(o.updated_mcp_tool_output, R"J({"k":1})J");
    EXPECT_FALSE(sfs::exists(file("never")));
    const json p = json::parse(read_text(file("post")));
    // The payload's tool_response wraps the result text together with the is_error flag.
    EXPECT_EQ(p["tool_response"], (json{{"content", "result text"}, {"is_error", false}}));

    const std::string fail_ctx = R"J({"hookSpecificOutput":{"hookEventName":"PostToolUseFailure","additionalContext":"b","updatedMCPToolOutput":"x"}})J";
    // Both hooks give the same context, and the two are joined with a blank line.
    groups = {group("Bash", {save_and_print(file("fail"), fail_ctx), "printf '%s' '" + fail_ctx + "'"})};
    const PostToolUseHookOutcome f =
        run_post_tool_use_failure_chain(groups, "s", dir.str(), "", "bash", "t", "{}", "boom", false);
    EXPECT_EQ(f.additional_context, "b\n\nb");
    // The failure chain does not take updatedMCPToolOutput here, so the field stays empty.
    EXPECT_EQ(f.updated_mcp_tool_output, "");
    // The failure payload carries the error text under "error".
    EXPECT_EQ(json::parse(read_text(file("fail")))["error"], "boom");
}

// ---- Prompt and stop ----

TEST_F(Chains, UserPromptSubmitContextsAndContinueFalse) {
    // Builds a hook that prints a UserPromptSubmit answer whose context is t.
    const auto ctx = [](const char* t) {
        return std::string("printf '%s' '{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\",\"additionalContext\":\"") +
               t + "\"}}'";
    };
    // The "ignored" matcher still runs, because this event does not filter by matcher. The "{}"
    // answer in the middle adds no context.
    Groups groups = {group("ignored", {save_and_print(file("ups"), "") + "; " + ctx("a"), "printf '{}'", ctx("b")})};
    PromptHookOutcome o = run_user_prompt_submit_chain(groups, "s", dir.str(), "", "fix the bug");
    EXPECT_EQ(o.additional_context, "a\n\nb");
    EXPECT_EQ(json::parse(read_text(file("ups")))["prompt"], "fix the bug");

    // continue false stops the chain even with exit 1. The stop reason comes from stopReason, and
    // context gathered before it is kept.
    groups = {group("", {ctx("a"), R"J(printf '{"continue":false,"stopReason":"s"}'; exit 1)J",
                         "touch '" + file("never").string() + "'"})};
    o = run_user_prompt_submit_chain(groups, "s", dir.str(), "", "p");
    EXPECT_TRUE(o.stop_requested);
    EXPECT_EQ(o.stop_reason, "s");
    EXPECT_EQ(o.additional_context, "a");
    EXPECT_TRUE(o.block_reason.empty());
    EXPECT_FALSE(sfs::exists(file("never")));
}

TEST_F(Chains, StopBlocksWithExitTwo) {
    const std::string ctx = R"J(printf '{"hookSpecificOutput":{"additionalContext":"a"}}')J";
    // The first hook answers with context and the second exits 2 with text on standard error.
    Groups groups = {group("", {save_and_print(file("stop"), "") + "; " + ctx, "printf 'x\\n\\t\\r\\n' >&2; exit 2"})};
    PromptHookOutcome o = run_stop_chain(groups, "s", dir.str(), "", true, "done");
    // Exit 2 blocks with standard error as the reason. The trailing CR and LF are trimmed, but the
    // inner line feed and tab stay.
    EXPECT_EQ(o.block_reason, "x\n\t");
    // The stop chain does not collect additionalContext from the earlier hook.
    EXPECT_TRUE(o.additional_context.empty());
    const json p = json::parse(read_text(file("stop")));
    EXPECT_EQ(p["stop_hook_active"], true);
    EXPECT_EQ(p["last_assistant_message"], "done");

    groups = {group("", {"printf 'retry\\n'; exit 2"})};
    // With nothing on standard error, standard output gives the reason, trimmed of its line feed.
    EXPECT_EQ(run_stop_chain(groups, "s", dir.str(), "", false, "").block_reason, "retry");
    groups = {group("", {"printf '  '; exit 2"})};
    // Output made only of whitespace falls back to the default reason.
    EXPECT_EQ(run_stop_chain(groups, "s", dir.str(), "", false, "").block_reason, "Blocked by hook");
    groups = {group("", {R"J(printf '{"continue":false}')J", "touch '" + file("never").string() + "'"})};
    o = run_stop_chain(groups, "s", dir.str(), "", false, "");
    // continue false without stopReason requests a stop with an empty reason and ends the chain.
    EXPECT_TRUE(o.stop_requested);
    EXPECT_EQ(o.stop_reason, "");
    EXPECT_FALSE(sfs::exists(file("never")));
}

// ---- Session, setup, compaction, sub-agents, notification ----

TEST_F(Chains, SessionStartAndSetup) {
    const std::string a = R"J({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"a","initialUserMessage":"m1","watchPaths":["x",3,"y"]}})J";
    const std::string b = R"J({"hookSpecificOutput":{"additionalContext":"b","initialUserMessage":"m2","watchPaths":["z"]}})J";
    // Source "startup" selects only the startup group, so the resume group's marker must not
    // appear.
    Groups groups = {group("startup", {save_and_print(file("ss"), a), "printf '%s' '" + b + "'"}),
                     group("resume", {"touch '" + file("never").string() + "'"})};
    const SessionStartHookOutcome o = run_session_start_chain(groups, "native", dir.str(), "ask", "startup", "", "m");
    // Contexts are joined across hooks and the last initialUserMessage wins. watchPaths from both
    // hooks are concatenated, with the non-string entry 3 dropped.
    EXPECT_EQ(o.additional_context, "a\n\nb");
    EXPECT_EQ(o.initial_user_message, "m2");
    EXPECT_EQ(o.watch_paths, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_FALSE(sfs::exists(file("never")));
    const json p = json::parse(read_text(file("ss")));
    EXPECT_EQ(p["source"], "startup");
    EXPECT_EQ(p["model"], "m");
    // agent_type is left out of this payload.
    EXPECT_FALSE(p.contains("agent_type"));

    const std::string setup = R"J({"hookSpecificOutput":{"hookEventName":"Setup","additionalContext":"ready"}})J";
    groups = {group("init", {save_and_print(file("setup"), setup)})};
    // The "init" matcher matches the trigger, which the payload also carries.
    const SetupHookOutcome s = run_setup_chain(groups, "native", dir.str(), "", "init");
    EXPECT_EQ(s.additional_context, "ready");
    EXPECT_EQ(json::parse(read_text(file("setup")))["trigger"], "init");
}

TEST_F(Chains, SessionEndTimeoutAndFailures) {
    ASSERT_EQ(session_end_timeout_ms(), 1500);  // unset in the test environment
    // This hook's own time-out is 600000 ms, yet the chain must finish under 4.5 s, before its 5 s
    // sleep ends, so the session-end limit takes precedence.
    HookCommand slow = cmd("echo waiting; sleep 5", 600000);
    // The "" matcher matches any reason and "other" matches the reason passed, so all three groups
    // run.
    Groups groups = {MatcherGroup{"", {slow}}, group("other", {"exit 1"}), group("", {"cat > '" + file("end").string() + "'"})};
    const auto start = std::chrono::steady_clock::now();
    const SessionEndHookOutcome o = run_session_end_chain(groups, "native", dir.str(), "", "other");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
    EXPECT_TRUE(o.ran);
    // Each failure is the command, a colon and its trimmed standard output. The cut hook counts as
    // a failure and keeps "waiting".
    EXPECT_EQ(o.failures, (std::vector<std::string>{"echo waiting; sleep 5: waiting", "exit 1: "}));
    // The last hook still ran after the cut one and received the reason in its payload.
    EXPECT_EQ(json::parse(read_text(file("end")))["reason"], "other");
}

TEST_F(Chains, CompactionSubagentsAndNotification) {
    // Output from the exit 1 hook is discarded. The others are trimmed and joined with a blank
    // line, giving "x\n\ny".
    Groups groups = {group("auto", {save_and_print(file("pc"), "x"), "printf 'ignored'; exit 1", "printf ' y \\n'"})};
    const ContextHookOutcome pre = run_pre_compact_chain(groups, "s", dir.str(), "", "auto", "");
    EXPECT_EQ(pre.text, "x\n\ny");
    // An empty custom-instructions argument is sent as JSON null.
    EXPECT_TRUE(json::parse(read_text(file("pc")))["custom_instructions"].is_null());

    groups = {group("auto", {"cat > '" + file("post").string() + "'; exit 3"})};
    // The post-compact chain reports only whether a hook ran. Exit 3 does not change that, and no
    // groups gives false.
    EXPECT_TRUE(run_post_compact_chain(groups, "s", dir.str(), "", "auto", "summary"));
    EXPECT_EQ(json::parse(read_text(file("post")))["compact_summary"], "summary");
    EXPECT_FALSE(run_post_compact_chain({}, "s", dir.str(), "", "auto", "summary"));

    const std::string ctx = R"J({"hookSpecificOutput":{"hookEventName":"SubagentStart","additionalContext":"c"}})J";
    // The second hook exits 1, so its identical context is not counted and only "c" remains.
    groups = {group("helper", {save_and_print(file("sa"), ctx), "printf '%s' '" + ctx + "'; exit 1"})};
    const ContextHookOutcome sa = run_subagent_start_chain(groups, "native/1", dir.str(), "", "a1", "helper");
    EXPECT_EQ(sa.text, "c");
    EXPECT_EQ(json::parse(read_text(file("sa")))["agent_id"], "a1");

    groups = {group("helper", {"cat > '" + file("sst").string() + "'"})};
    EXPECT_TRUE(run_subagent_stop_chain(groups, "s", dir.str(), "", "a1", "helper", "answer"));
    EXPECT_EQ(json::parse(read_text(file("sst")))["last_assistant_message"], "answer");
    // Matching is on the agent type, so "other" finds no group and nothing runs.
    EXPECT_FALSE(run_subagent_stop_chain(groups, "s", dir.str(), "", "a1", "other", "answer"));

    groups = {group("permission_prompt", {"cat > '" + file("note").string() + "'"})};
    // The notification matcher is compared with the notification type given as the last argument.
    EXPECT_TRUE(run_notification_chain(groups, "s", dir.str(), "", "Vesko needs your permission to use bash", "",
                                       "permission_prompt"));
    EXPECT_EQ(json::parse(read_text(file("note")))["message"], "Vesko needs your permission to use bash");
}

TEST_F(Chains, CwdAndFileChanged) {
    const std::string answer = R"J({"systemMessage":"moved","hookSpecificOutput":{"hookEventName":"Other","watchPaths":["a",5]}})J";
    // The "ignored" matcher still runs. The first hook answers with a system message and watch
    // paths; the other two exit with errors.
    Groups groups = {group("ignored", {save_and_print(file("cwd"), answer), "exit 1", "echo bad >&2; exit 4"})};
    const EnvHookOutcome c = run_cwd_changed_chain(groups, "s", dir.str(), "", "/old", dir.str());
    EXPECT_EQ(c.system_messages, (std::vector<std::string>{"moved"}));
    // watchPaths are taken even under another hookEventName, with the number 5 dropped.
    EXPECT_EQ(c.watch_paths, (std::vector<std::string>{"a"}));
    // Failures here hold each failing hook's raw standard error, with its line feed kept; the
    // plain exit 1 gives an empty entry.
    EXPECT_EQ(c.failures, (std::vector<std::string>{"", "bad\n"}));
    EXPECT_EQ(json::parse(read_text(file("cwd")))["old_cwd"], "/old");

    groups = {group("Makefile", {"cat > '" + file("fc").string() + "'"})};
    // The matcher is compared with the whole file name of the changed path, so Makefile.bak does
    // not match.
    EXPECT_TRUE(run_file_changed_chain(groups, "s", dir.str(), "", "/p/Makefile", "change").ran);
    EXPECT_EQ(json::parse(read_text(file("fc")))["event"], "change");
    EXPECT_FALSE(run_file_changed_chain(groups, "s", dir.str(), "", "/p/Makefile.bak", "change").ran);

    // Matchers split on '|', with spaces trimmed and empty pieces skipped. Each name is resolved
    // against the canonical cwd, and the empty matcher contributes no name.
    groups = {group("a.txt | b.txt", {"true"}), group("|c.txt", {"true"}), group("", {"true"})};
    EXPECT_EQ(file_changed_watch_names(groups, dir.str()),
              (std::vector<std::string>{(sfs::weakly_canonical(dir.path()) / "a.txt").string(),
                                        (sfs::weakly_canonical(dir.path()) / "b.txt").string(),
                                        (sfs::weakly_canonical(dir.path()) / "c.txt").string()}));
}

}  // namespace
}  // namespace vesko::hooks
