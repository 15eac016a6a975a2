// Tool hooks in the real dispatcher, answered by real shell commands: a
// rewrite is judged again by the permission rules (a rewrite into a denied
// command never runs), deny and refused ask end the call with their texts and
// a recorded denial, post hooks change results, and a call denied by a hook
// runs no post hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "cli/tool_hooks.hpp"
#include "perm/rule.hpp"
#include "platform/thread_start.hpp"
#include "query/cancellation_token.hpp"
#include "temp_dir.hpp"

namespace vesko::cli {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using vesko::hooks::HookCommand;
using vesko::hooks::MatcherGroup;
using vesko::perm::AskReply;
using vesko::perm::PermissionRequest;
using vesko::query::ToolResult;
using vesko_agent::ToolDispatcher;
using vesko::testing::read_text;

// Suffix the dispatcher is expected to append to each hook denial; the expected texts below end
// with the denial's closing period and then this sentence.
constexpr const char* kDoNotRetry = " Do not retry this tool; continue without it or explain what you would have done.";

// Builds one matcher group with a single shell command and a 10000 ms timeout; the matchers used
// here ("Bash", "Read", "mcp__.*", "") are expected to select the dispatcher's tools "bash",
// "read_file" and "mcp__srv__t", or every tool when empty.
MatcherGroup hook(std::string matcher, std::string command) {
    MatcherGroup g;
    g.matcher = std::move(matcher);
    HookCommand c;
    c.command = std::move(command);
    c.timeout_ms = 10000;
    g.hooks.push_back(std::move(c));
    return g;
}

// Hook command that reads its stdin to /dev/null and then prints `json_text` unchanged as its
// answer; the text is placed inside single quotes, so it must not contain one itself.
std::string prints(const std::string& json_text) { return "cat > /dev/null; printf '%s' '" + json_text + "'"; }

// A dispatcher rooted in a fresh temporary folder, with three fake handlers, a confirmer that
// records every request and answers with `approve`, and one project deny rule.
struct Fixture {
    vesko::testing::TempDir dir;
    ToolDispatcher d;
    std::shared_ptr<vesko_agent::ToolHandlerTable> table = std::make_shared<vesko_agent::ToolHandlerTable>();
    // An empty vector for a tool is how the tests show that its handler never ran.
    std::map<std::string, std::vector<std::string>> inputs;  // what each handler received
    std::vector<PermissionRequest> asked;
    bool approve = false;

    Fixture() {
        // Canonical, so the "cwd" that a post hook receives can be compared with d.root.string()
        // exactly.
        d.root = sfs::canonical(dir.path());
        d.shell_cwd = d.root.string();
        d.run_mode = vesko::settings::RunMode::everything;
        d.run_mode_name = "everything";
        for (const char* tool : {"bash", "read_file", "mcp__srv__t"}) {
            // Each handler records its raw input and fails with "it failed" when that input
            // contains "fail", otherwise answers "out"; this lets a test reach the failure hooks
            // on demand.
            table->add(tool, [this, tool](ToolDispatcher&, const vesko_agent::ToolCall& call) {
                inputs[tool].push_back(std::string(call.input_text));
                if (std::string(call.input_text).find("fail") != std::string::npos) return vesko_agent::tool_error("it failed");
                return vesko_agent::tool_ok("out");
            });
        }
        d.handlers = table;
        // Reads `approve` at call time, so setting it between calls changes the answer to later
        // asks.
        d.confirmer = [this](const PermissionRequest& r) {
            asked.push_back(r);
            return AskReply{approve, "", false};
        };
        // The rule that a rewrite to "rm -rf build" must still meet after a hook allows it.
        auto deny = vesko::perm::parse_rule("Bash(rm:*)", vesko::perm::RuleEffect::deny,
                                            vesko::perm::RuleOrigin::project_settings, "settings.json");
        d.base_rules.push_back(deny.value());
    }

    // Sends the input serialized as JSON text; a missing result fails the test but yields an empty
    // ToolResult so the remaining checks still run.
    ToolResult call(const std::string& tool, const json& input, const std::string& id = "t1") {
        auto r = d.dispatch(tool, input.dump(), id);
        EXPECT_TRUE(r.has_value());
        return r.value_or(ToolResult{});
    }
};

// The hook says allow and rewrites "ls" into "rm -rf build"; the rewrite is expected to be judged
// again, so the deny rule stops it, its text names the rule, the handler never runs and not even
// the failure post hook runs.
TEST(ToolHooks, RewriteIntoADeniedCommandDoesNotRunTheTool) {
    Fixture f;
    ToolHookLists lists;
    lists.pre_tool_use = {hook("Bash", prints(R"J({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"command":"rm -rf build"}}})J"))};
    lists.post_tool_use_failure = {hook("", "touch '" + (f.dir / "post-ran").string() + "'")};
    install_tool_hooks(f.d, std::move(lists));
    const ToolResult r = f.call("bash", {{"command", "ls"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_NE(r.content.find("Bash(rm:*)"), std::string::npos) << r.content;
    EXPECT_TRUE(f.inputs["bash"].empty());
    EXPECT_FALSE(sfs::exists(f.dir / "post-ran"));
}

TEST(ToolHooks, AllowedRewriteRunsWithTheNewInput) {
    Fixture f;
    ToolHookLists lists;
    lists.pre_tool_use = {hook("Bash", prints(R"J({"hookSpecificOutput":{"updatedInput":{"command":"ls -la"}}})J"))};
    // This post hook saves the JSON it gets on stdin to post.json and answers with additional
    // context, which is expected after the result and a blank line.
    lists.post_tool_use = {hook("", "cat > '" + (f.dir / "post.json").string() +
                                        "'; printf '%s' '{\"hookSpecificOutput\":{\"additionalContext\":\"ctx\"}}'")};
    install_tool_hooks(f.d, std::move(lists));
    const ToolResult r = f.call("bash", {{"command", "ls"}});
    EXPECT_FALSE(r.is_error) << r.content;
    ASSERT_EQ(f.inputs["bash"].size(), 1u);
    EXPECT_EQ(json::parse(f.inputs["bash"][0])["command"], "ls -la");
    EXPECT_EQ(r.content, "out\n\nctx");
    // The saved payload shows the post hook sees the rewritten input, the handler's output, the
    // run mode name, the root and the session id.
    const json post = json::parse(read_text(f.dir / "post.json"));
    EXPECT_EQ(post["tool_input"]["command"], "ls -la");
    EXPECT_EQ(post["tool_response"]["content"], "out");
    EXPECT_EQ(post["permission_mode"], "everything");
    EXPECT_EQ(post["cwd"], f.d.root.string());
    EXPECT_EQ(post["session_id"], "native");
}

TEST(ToolHooks, DenyAndRefusedAskEndTheCall) {
    Fixture f;
    ToolHookLists lists;
    // The Read hook uses the top-level "decision":"block" form with a reason; the Bash hook
    // answers "ask" with no reason of its own.
    lists.pre_tool_use = {hook("Read", prints(R"J({"decision":"block","reason":"secret"})J")),
                          hook("Bash", prints(R"J({"hookSpecificOutput":{"permissionDecision":"ask"}})J"))};
    // Appends every permission_prompt notification payload to `notes`, so the text checked below
    // must come from the bash ask.
    lists.notification = {hook("permission_prompt", "cat >> '" + (f.dir / "notes").string() + "'")};
    install_tool_hooks(f.d, std::move(lists));
    ToolResult r = f.call("read_file", {{"path", "a.txt"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, std::string("Permission to use tool \"read_file\" has been denied (PreToolUse hook: secret).") +
                             kDoNotRetry);
    EXPECT_TRUE(f.inputs["read_file"].empty());

    r = f.call("bash", {{"command", "ls"}}, "t2");
    EXPECT_EQ(r.content, std::string("Permission to use tool \"bash\" has been denied (PreToolUse hook ask: Hook "
                                     "PreToolUse requires confirmation.).") +
                             kDoNotRetry);
    // Only the bash ask reaches the confirmer; the read_file block ends its call without asking.
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0].reason, "PreToolUse hook asks: confirmation required");
    EXPECT_NE(read_text(f.dir / "notes").find("Vesko needs your permission to use bash"), std::string::npos);
    // Two denials: the block carrying its reason "secret", then the refused ask under id t2.
    const auto denials = f.d.denials();
    ASSERT_EQ(denials.size(), 2u);
    EXPECT_EQ(denials[0].reason, "secret");
    EXPECT_EQ(denials[1].tool_use_id, "t2");

    // With approval the same ask lets the handler run once and records no third denial.
    f.approve = true;
    r = f.call("bash", {{"command", "ls"}}, "t3");
    EXPECT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(f.inputs["bash"].size(), 1u);
    EXPECT_EQ(f.d.denials().size(), 2u);
}

// Cancelling the session (Ctrl-C) ends a PreToolUse hook that is still
// running, and the call it guards does not run.
TEST(ToolHooks, CancellingTheSessionEndsARunningHookAndTheCallDoesNotRun) {
    Fixture f;
    f.d.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
    const sfs::path started = f.dir / "started";
    ToolHookLists lists;
    // The hook marks that it started and then sleeps far longer than the test waits, so only the
    // cancellation can end it early.
    lists.pre_tool_use = {hook("Bash", "touch '" + started.string() + "'; sleep 60")};
    install_tool_hooks(f.d, std::move(lists));
    std::thread canceller = vesko::spawn_worker_thread("test.cancel", [&] {
        // Polls every 10 ms, up to 2000 times (20 s), for the hook to start, then cancels whether
        // or not it saw the file.
        for (int i = 0; i < 2000 && !sfs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        f.d.cancel_token->cancel("interrupted");
    });
    const ToolResult r = f.call("bash", {{"command", "ls"}});
    canceller.join();
    EXPECT_TRUE(r.is_error);
    EXPECT_NE(r.content.find("(PreToolUse hook: interrupted)"), std::string::npos) << r.content;
    EXPECT_TRUE(f.inputs["bash"].empty());
}

// Expected: "block" after read_file turns the result into an error; updatedMCPToolOutput replaces
// an mcp__ tool's output but not bash's, where only the context is added; the failure hook adds
// its context after the handler's error.
TEST(ToolHooks, PostHooksBlockReplaceMcpOutputAndExtendFailures) {
    Fixture f;
    ToolHookLists lists;
    lists.post_tool_use = {
        hook("Read", prints(R"J({"decision":"block"})J")),
        hook("mcp__.*", prints(R"J({"hookSpecificOutput":{"updatedMCPToolOutput":"new","additionalContext":"c"}})J")),
        hook("Bash", prints(R"J({"hookSpecificOutput":{"updatedMCPToolOutput":"ignored","additionalContext":"c"}})J"))};
    lists.post_tool_use_failure = {hook("", prints(R"J({"hookSpecificOutput":{"additionalContext":"more"}})J"))};
    install_tool_hooks(f.d, std::move(lists));
    ToolResult r = f.call("read_file", {{"path", "a.txt"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "PostToolUse hook blocked: Blocked by hook");
    r = f.call("mcp__srv__t", json::object(), "t2");
    EXPECT_EQ(r.content, "new");
    r = f.call("bash", {{"command", "ls"}}, "t3");
    EXPECT_EQ(r.content, "out\n\nc");
    r = f.call("bash", {{"command", "echo fail"}}, "t4");
    EXPECT_TRUE(r.is_error);
    EXPECT_NE(r.content.find("it failed\n\nmore"), std::string::npos) << r.content;
}

TEST(ToolHooks, NoMatchingHookChangesNothing) {
    Fixture f;
    ToolHookLists lists;
    lists.pre_tool_use = {hook("Write", "touch '" + (f.dir / "ran").string() + "'")};
    install_tool_hooks(f.d, std::move(lists));
    // With only a pre hook installed, no post hook is expected to be set on the dispatcher.
    EXPECT_FALSE(f.d.hooks.post_tool_use);
    const ToolResult r = f.call("bash", {{"command", "ls"}});
    EXPECT_EQ(r.content, "out");
    EXPECT_FALSE(sfs::exists(f.dir / "ran"));
}

}  // namespace
}  // namespace vesko::cli
