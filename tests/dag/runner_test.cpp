// The agent DAG runner, its JSON entry and the plan-and-execute loop against
// the scripted model server: agent, tool and router nodes in one run, the
// host envelope's delegation, acceptance retries, node budgets, the combined
// cancel check, and re-planning around a failed node.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "dag/plan_execute.hpp"
#include "dag/run_entry.hpp"
#include "dag/runner.hpp"
#include "host_for_server.hpp"
#include "model_server.hpp"
#include "query/cancellation_token.hpp"
#include "temp_dir.hpp"

namespace {

namespace ab = vesko::agents_bridge;
namespace vt = vesko::testing;
using nlohmann::json;

// A reply for the node whose prompt contains `marker`.
json answer(const std::string& marker, const std::string& text, json extra = json::object()) {
    // Extra keys are copied over the step, so they can add usage, a delay or an error status, and
    // a key named conversation or text would replace the default.
    json step = {{"conversation", marker}, {"text", text}};
    for (const auto& [k, v] : extra.items()) step[k] = v;
    return step;
}

// The lock lets the callback be called from several threads while events are appended.
struct FlowLog {
    std::mutex mutex;
    std::vector<vesko::dag::DagFlowEvent> events;
    // The callback captures this, so the FlowLog has to outlive the run it is given to.
    vesko::dag::FlowCallback callback() {
        return [this](const vesko::dag::DagFlowEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
    }
};

// Returns the first node with a matching id, or nullptr when the run never recorded that node.
const vesko::dag::DagNodeResult* find_node(const vesko::dag::AgentDagResult& r, const std::string& id) {
    for (const auto& n : r.nodes) {
        if (n.id == id) return &n;
    }
    return nullptr;
}

class DagRunner : public ::testing::Test {
protected:
    // The server starts with no replies, and each test sets its own script before running.
    vt::ScriptedModelServer server{json{{"replies", json::array()}}};
    void SetUp() override { server.start(); }

    ab::HostTurnSpec host(const std::string& name) {
        ab::HostTurnSpec h = vt::host_for(server, name);
        // Every tool node dispatches here instead of running a real tool. The call is logged as
        // "tool args" and answers "listing of <args>" with no error flag, which the output checks
        // rely on.
        h.dispatch = [this](std::string_view tool, std::string_view args, std::string_view) {
            std::lock_guard lock(tool_mutex);
            tool_calls.push_back(std::string(tool) + " " + std::string(args));
            return ab::ToolOutcome{"listing of " + std::string(args), false};
        };
        return h;
    }
    // The other parameters of run_agent_dag_json get empty or null values, and a null flow pointer
    // gives a default-constructed callback.
    vesko::dag::AgentDagResult run_json(const json& spec, const ab::HostTurnSpec& h, FlowLog* flow = nullptr,
                                        std::function<bool()> cancel = {}) {
        return vesko::dag::run_agent_dag_json(spec, h, {}, nullptr, flow ? flow->callback() : vesko::dag::FlowCallback{},
                                              std::move(cancel), nullptr, {});
    }
    std::mutex tool_mutex;
    std::vector<std::string> tool_calls;
};

TEST_F(DagRunner, AgentToolAndRouterNodesWithFollowUps) {
    // The router's reply is prose followed by a fenced JSON plan. The plan adds an agent node and
    // a tool node that depends on it.
    const std::string followups =
        "Plan:\n```json\n{\"nodes\": [{\"id\": \"per-item\", \"prompt\": \"handle ITEM-X\"}, "
        "{\"id\": \"check\", \"kind\": \"tool\", \"tool\": \"ls\", \"args\": {\"dir\": \"out\"}, "
        "\"depends_on\": [\"per-item\"]}]}\n```";
    // Each reply goes to the node whose prompt contains its marker, so the order of concurrent
    // nodes does not matter. Only the first two replies carry usage.
    server.set_script(json{{"replies",
                            {answer("find the items", "items: X", {{"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}),
                             answer("route the items", followups, {{"usage", {{"input_tokens", 7}, {"output_tokens", 3}}}}),
                             answer("handle ITEM-X", "X handled")}}});
    const json spec = {{"max_concurrency", 2},
                       {"nodes",
                        {{{"id", "find"}, {"prompt", "find the items"}},
                         {{"id", "list"}, {"kind", "tool"}, {"tool", "ls"}, {"args", {{"dir", "."}}}},
                         {{"id", "route"}, {"kind", "router"}, {"prompt", "route the items"}, {"depends_on", {"find"}}}}}};
    FlowLog flow;
    const auto result = run_json(spec, host("mixed"), &flow);
    ASSERT_TRUE(result.ok) << result.error;
    // Three spec nodes plus the router's two follow-ups make five.
    EXPECT_EQ(result.nodes.size(), 5u);
    EXPECT_EQ(result.outputs.at("find"), "items: X");
    // The tool args reach the dispatch as compact JSON text.
    EXPECT_EQ(result.outputs.at("list"), "listing of {\"dir\":\".\"}");
    EXPECT_EQ(result.outputs.at("per-item"), "X handled");
    EXPECT_EQ(result.outputs.at("check"), "listing of {\"dir\":\"out\"}");
    EXPECT_EQ(find_node(result, "route")->kind, "router");
    // A follow-up that declares no dependencies is made to depend on the router that produced it.
    EXPECT_EQ(find_node(result, "per-item")->kind, "?") << "added at run time";
    EXPECT_EQ(find_node(result, "per-item")->depends_on, std::vector<std::string>{"route"});
    // Worked totals: 10 + 7 = 17 input tokens and 5 + 3 = 8 output tokens. The third reply has no
    // usage and adds nothing.
    EXPECT_EQ(result.input_tokens, 17);
    EXPECT_EQ(result.output_tokens, 8);
    EXPECT_LE(result.peak_running, 2);
    // Five nodes, each with a start and an end event, give ten.
    EXPECT_EQ(flow.events.size(), 10u) << "a start and an end per node";

    // The router was told how to answer and saw its upstream output.
    for (const auto& request : server.requests()) {
        // Only requests carrying the router's prompt are checked. Each must quote the upstream
        // node id and include the JSON answer instruction.
        const std::string prompt = vt::last_user_text(request.json());
        if (prompt.find("route the items") == std::string::npos) continue;
        EXPECT_NE(prompt.find("\"find\""), std::string::npos) << prompt;
        EXPECT_NE(prompt.find("Respond ONLY with a JSON object {\"nodes\":[...]}"), std::string::npos);
    }
}

TEST_F(DagRunner, TheHostEnvelopeBoundsEveryNode) {
    ab::HostTurnSpec h = host("envelope");
    vesko::contract::TaskEnvelope parent;
    parent.id = "root";
    parent.goal = "root";
    // The parent envelope allows only read_file, while the node "wide" below asks for every tool.
    parent.capabilities.tools = {"read_file"};
    h.envelope = parent;
    const json spec = {{"nodes",
                        {{{"id", "a"}, {"prompt", "p"}},
                         {{"id", "wide"}, {"prompt", "q"}, {"capabilities", {{"tools", {"*"}}}}}}}};
    const auto result = run_json(spec, h);
    // Capability checks run before any node starts. The run fails with the offending node named,
    // no node results and no model request.
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "node 'wide': child capabilities widen parent authority");
    EXPECT_TRUE(result.nodes.empty());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DagRunner, AnAnswerThatFailsAcceptanceIsTriedAgain) {
    // The first reply lacks "DONE" and fails the contains check, so with max_attempts 2 the node
    // asks again and takes the second reply.
    server.set_script(json{{"replies", {answer("write DONE", "not yet"), answer("write DONE", "DONE, all of it")}}});
    const json spec = {{"nodes",
                        {{{"id", "w"},
                          {"prompt", "write DONE"},
                          {"max_attempts", 2},
                          {"acceptance", {{{"id", "done"}, {"kind", "contains"}, {"expected", "DONE"}}}}}}}};
    const auto result = run_json(spec, host("acceptance"));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.outputs.at("w"), "DONE, all of it");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DagRunner, ANodePastItsTokenBudgetFailsTheRun) {
    server.set_script(json{{"replies", {answer("small", "far too long an answer")}}});
    // The failure message names the node and the attempt count, and it contains a budget reason.
    const json spec = {{"nodes", {{{"id", "small"}, {"prompt", "small"}, {"token_budget", 50}}}}};
    const auto result = run_json(spec, host("budget"));
    EXPECT_FALSE(result.ok);
    ASSERT_NE(find_node(result, "small"), nullptr);
    EXPECT_EQ(find_node(result, "small")->status, "error");
    EXPECT_NE(result.error.find("node 'small' failed after 1 attempt(s): "), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("budget"), std::string::npos) << result.error;
}

TEST_F(DagRunner, ANodePastItsTimeBudgetIsStopped) {
    // The reply's headers are delayed 20 s, so the 300 ms budget has to end the turn well within
    // the 10 s bound checked below.
    server.set_script(json{{"replies", {answer("dawdle", "late", {{"headers_delay_ms", 20000}})}}});
    const json spec = {{"nodes", {{{"id", "slow"}, {"prompt", "dawdle"}, {"time_budget_ms", 300}}}}};
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_json(spec, host("time"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(result.ok);
    ASSERT_NE(find_node(result, "slow"), nullptr);
    EXPECT_EQ(find_node(result, "slow")->status, "error");
}

TEST_F(DagRunner, TheCallersCancelStopsRunningTurns) {
    server.set_script(json{{"replies", {answer("slow", "late", {{"headers_delay_ms", 20000}}), answer("after", "never")}}});
    const json spec = {{"nodes", {{{"id", "slow"}, {"prompt", "slow"}}, {{"id", "after"}, {"prompt", "after"}, {"depends_on", {"slow"}}}}}};
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    // Sets the stop flag once the server has seen its first request, that is, while slow's turn is
    // waiting on the delayed reply.
    std::thread stopper([&] {
        server.wait_for_requests(1, std::chrono::seconds(10));
        stop = true;
    });
    ab::HostTurnSpec h = host("cancel");
    // The run consults this function, and once it returns true the running turn ends with the
    // reason "DAG cancelled".
    const auto result = run_json(spec, h, nullptr, [&] { return stop.load(); });
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(result.ok);
    // The running turn ended with the run token's reason.
    EXPECT_EQ(result.error, "node 'slow' failed after 1 attempt(s): DAG cancelled");
    ASSERT_NE(find_node(result, "slow"), nullptr);
    EXPECT_EQ(find_node(result, "slow")->error, "DAG cancelled");
    // after never started, so it has no record, and only slow's request reached the server.
    EXPECT_EQ(find_node(result, "after"), nullptr);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(DagRunner, AResumedRunRunsOnlyWhatWasNotDone) {
    vt::TempDir dir;
    // checkpoint_db and run_id in the spec make successive runs share stored outputs.
    const json spec = {{"checkpoint_db", (std::filesystem::path(dir.str()) / "results").string()},
                       {"run_id", "r1"},
                       {"nodes",
                        {{{"id", "a"}, {"prompt", "step a"}},
                         {{"id", "route"}, {"kind", "router"}, {"prompt", "fan out"}, {"depends_on", {"a"}}},
                         {{"id", "b"}, {"prompt", "step b"}, {"depends_on", {"a"}}}}}};
    const std::string fan = "{\"nodes\": [{\"id\": \"f\", \"prompt\": \"follow up f\"}]}";
    // b's reply is a 400 error delayed 500 ms, which gives the router and f time to finish and be
    // stored before b fails the run.
    server.set_script(json{{"replies",
                            {answer("step a", "a done"), answer("fan out", fan), answer("follow up f", "f done"),
                             {{"conversation", "step b"},
                              {"status", 400},
                              {"headers_delay_ms", 500},  // the router's branch is done by then
                              {"error", {{"message", "b broke"}}}}}}});
    const auto first = run_json(json(spec), host("resume"));
    ASSERT_FALSE(first.ok);
    EXPECT_NE(first.error.find("b broke"), std::string::npos) << first.error;

    server.set_script(json{{"replies", {answer("step b", "b done")}}});
    server.clear_requests();
    const auto second = run_json(spec, host("resume"));
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(server.request_count(), 1u) << "only b ran again";
    // Restored nodes report "skipped", and the restored router still expands into f, which is
    // itself restored.
    EXPECT_EQ(find_node(second, "a")->status, "skipped");
    EXPECT_EQ(find_node(second, "route")->status, "skipped");
    ASSERT_NE(find_node(second, "f"), nullptr) << "a restored router still adds its follow-ups";
    EXPECT_EQ(find_node(second, "f")->status, "skipped");
    EXPECT_EQ(second.outputs.at("b"), "b done");
    EXPECT_EQ(second.outputs.at("f"), "f done");

    // An edited node is not restored from the output of its old definition,
    // nor are the nodes after it, whose stored outputs were made from that
    // old output: the router, its follow-up f (which waits on the router) and b.
    json edited = spec;
    // Changing a's prompt changes its definition, so its stored output no longer matches, and
    // neither do those of the nodes downstream of it.
    edited["nodes"][0]["prompt"] = "step a, differently";
    server.set_script(json{{"replies",
                            {answer("differently", "a again"), answer("fan out", fan), answer("follow up f", "f anew"),
                             answer("step b", "b anew")}}});
    server.clear_requests();
    const auto third = run_json(edited, host("resume"));
    ASSERT_TRUE(third.ok) << third.error;
    EXPECT_EQ(third.outputs.at("a"), "a again");
    EXPECT_EQ(find_node(third, "route")->status, "ok");
    EXPECT_EQ(third.outputs.at("b"), "b anew");
    ASSERT_NE(find_node(third, "f"), nullptr);
    EXPECT_EQ(third.outputs.at("f"), "f anew");
    // All four nodes ran again: a, route, f and b.
    EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(DagRunner, RunKeysOfTheWrongTypeAreRefused) {
    // A run key of the wrong type is refused by name before anything runs, and "nodes" must be an
    // array.
    const auto result = run_json(json{{"nodes", {{{"id", "a"}}}}, {"checkpoint_db", 3}}, host("keys"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "dag spec 'checkpoint_db' must be a string");
    EXPECT_EQ(run_json(json{{"nodes", 3}}, host("keys")).error, "dag spec missing 'nodes' array");
}

// A planner reply, matched on "GOAL:", whose text is a JSON plan with title, confidence, review
// flag and nodes.
json plan_reply(const json& nodes) {
    return json{{"conversation", "GOAL:"},
                {"text", json{{"title", "t"}, {"confidence", 0.9}, {"needs_review", false}, {"nodes", nodes}}.dump()}};
}

TEST_F(DagRunner, AFailedNodeIsPlannedAroundOnce) {
    server.set_script(json{{"replies",
                            {plan_reply(json::array({{{"id", "b"}, {"prompt", "first try at b"}}})),
                             {{"conversation", "first try at b"}, {"status", 400}, {"error", {{"message", "timeout"}}}},
                             plan_reply(json::array({{{"id", "b2"}, {"prompt", "smaller b"}}})),
                             answer("smaller b", "b done")}}});
    json last_plan;
    std::int32_t replans = -1;
    // The fifth argument bounds re-planning: 1 allows one revision after b fails. The final true
    // has the plan executed, and last_plan and replans receive the last plan and the revision
    // count.
    const auto result = vesko::dag::plan_goal("build b", host("replan"), {}, 0, 1, {}, {}, &last_plan, &replans, true);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(replans, 1);
    EXPECT_EQ(last_plan["nodes"][0]["id"], "b2");
    EXPECT_EQ(result.outputs.at("b2"), "b done");
    std::string second_goal;
    // The revision request is found by its failure banner. It must start with the original goal,
    // then the banner, then a line for the failed node with its kind and error.
    for (const auto& request : server.requests()) {
        const std::string prompt = vt::last_user_text(request.json());
        if (prompt.find("did NOT fully succeed") != std::string::npos) second_goal = prompt;
    }
    EXPECT_EQ(second_goal.rfind("GOAL:\nbuild b\n\n[The previous plan was executed but did NOT fully succeed. Failures:\n"
                                "- node 'b' (agent) failed: ",
                                0),
              0u)
        << second_goal;
    EXPECT_NE(second_goal.find("timeout"), std::string::npos);
}

TEST_F(DagRunner, PlanningAloneOrANegativeBound) {
    // A negative bound fails before any request reaches the server.
    EXPECT_FALSE(vesko::dag::plan_goal("g", host("negative"), {}, 0, -1, {}, {}, nullptr, nullptr, true).ok);
    EXPECT_EQ(server.request_count(), 0u);
    server.set_script(json{{"replies", {plan_reply(json::array({{{"id", "only"}, {"prompt", "p"}}}))}}});
    json plan;
    // With the final argument false the plan is produced but not run, so the result is ok with no
    // node results while plan holds the planner's nodes.
    const auto result = vesko::dag::plan_goal("g", host("plan-only"), {}, 0, 3, {}, {}, &plan, nullptr, false);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.nodes.empty());
    EXPECT_EQ(plan["nodes"][0]["id"], "only");
}

TEST(DagFailures, SummaryAndRevisionGoal) {
    vesko::dag::AgentDagResult r;
    // With no nodes and no error, the summary still reports an unknown run failure.
    EXPECT_EQ(vesko::dag::summarize_dag_failures(r), "- run error: unknown failure\n");
    r.error = "deadline exceeded";
    EXPECT_EQ(vesko::dag::summarize_dag_failures(r), "- run error: deadline exceeded\n");
    r.nodes.push_back({"a", "agent", "ok", 1, 0, {}, ""});
    r.nodes.push_back({"b", "tool", "error", 1, 0, {}, "tool 'x' failed: no"});
    r.nodes.push_back({"c", "?", "error", 1, 0, {}, ""});
    const std::string list = vesko::dag::summarize_dag_failures(r);
    // Only nodes in error are listed. An empty error leaves the line ending at "failed", and once
    // a node failure is listed the run's own error line is dropped.
    EXPECT_EQ(list, "- node 'b' (tool) failed: tool 'x' failed: no\n- node 'c' (?) failed\n");
    const std::string goal = vesko::dag::build_revision_goal("G", list);
    // The revision goal begins with the goal, a blank line, the banner, the failure list and a
    // closing bracket line.
    EXPECT_EQ(goal.find("G\n\n[The previous plan was executed but did NOT fully succeed. Failures:\n" + list + "]\n"), 0u);
    r.ok = true;
    r.nodes.resize(1);
    // With the run ok and only the ok node left, the summary is empty even though the run error is
    // still set.
    EXPECT_EQ(vesko::dag::summarize_dag_failures(r), "");
}

}  // namespace
