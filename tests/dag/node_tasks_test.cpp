// The node tasks: the upstream block of a node's prompt, the tool task, the
// per-attempt turn settings of an agent node, an agent node's turn against
// the scripted model server, and the router's reply check and expansion.
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "dag/node_tasks.hpp"
#include "dag/router.hpp"
#include "host_for_server.hpp"
#include "model_server.hpp"
#include "query/cancellation_token.hpp"
#include "query/run_budget.hpp"

namespace {

namespace ab = vesko::agents_bridge;
namespace vt = vesko::testing;
using nlohmann::json;
using vesko::dag::DagNodeSpec;

// Tests the node tasks one at a time. build_node_prompt puts upstream outputs in a sorted,
// size-limited JSON block ahead of the prompt, and ToolNodeTask calls a dispatch function and
// turns its outcome into output or a thrown error. DagNodeBuilder limits attempts by tool, and
// AgentNodeTask derives model, thread, cancel token and budget from the host spec and runs a turn
// against the scripted server or a remote executor. attach_spawn_list and expand_spawned_nodes
// check a router reply and turn it into follow-up nodes. The helper builds a spec with only id and
// prompt set, used as a plain agent node.
DagNodeSpec agent(std::string id, std::string prompt = "do it") {
    DagNodeSpec s;
    s.id = std::move(id);
    s.prompt = std::move(prompt);
    return s;
}

// Returns the what() of a std::exception thrown by f, or a fixed marker when nothing is thrown, so
// expected messages compare as plain strings; other exception types propagate.
std::string thrown_by(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(NodePrompt, UpstreamOutputsComeSortedInAFencedBlock) {
    // With no upstream outputs the prompt comes back unchanged.
    EXPECT_EQ(vesko::dag::build_node_prompt({}, "p"), "p");
    // Given b before a; the block lists them by id, dumped with two-space indent, followed by a
    // blank line and the prompt.
    const vesko::dag::Inputs upstream = {{"b", json{{"text", "B"}}}, {"a", json{{"text", "A"}}}};
    const std::string got = vesko::dag::build_node_prompt(upstream, "next");
    const json both = {{"a", {{"text", "A"}}}, {"b", {{"text", "B"}}}};
    EXPECT_EQ(got, "## Upstream results (JSON)\n```json\n" + both.dump(2) + "\n```\n\nnext");
}

TEST(NodePrompt, ALongBlockIsCutOnCharacterBoundaries) {
    std::string big;
    while (big.size() < 120000) big += "\u00e9\u4e2d";  // two- and three-byte characters
    const std::string got = vesko::dag::build_node_prompt({{"a", json{{"text", big}}}}, "tail prompt");
    // Everything before the trailing prompt is the upstream block, which must fit the limit.
    const std::string block = got.substr(0, got.size() - std::string("tail prompt").size());
    EXPECT_LE(block.size(), vesko::dag::kUpstreamBlockLimit);
    // The block may fall at most 8 bytes short of the limit while the whole text stays valid
    // UTF-8. So the cut backs off only to a character boundary and carries an elision marker.
    EXPECT_GT(block.size(), vesko::dag::kUpstreamBlockLimit - 8);
    EXPECT_TRUE(vesko::text::is_valid_utf8(got));
    EXPECT_NE(got.find("[context elided: "), std::string::npos);
    // The prompt is serialisable for checkpoints and records.
    EXPECT_NO_THROW((void)json(got).dump());
}

TEST(ToolNode, OutcomesAndFailures) {
    // No dispatch function: calling the task throws with the tool name.
    const vesko::dag::ToolNodeTask none("Read", "{}", {});
    EXPECT_EQ(thrown_by([&] { none({}); }), "tool 'Read' failed: no dispatch");
    std::string seen_args;
    const vesko::dag::ToolNodeTask ok("Read", "{\"path\":\"x\"}",
                                      [&](std::string_view name, std::string_view args, std::string_view call_id) {
                                          seen_args = std::string(name) + " " + std::string(args) + " [" +
                                                      std::string(call_id) + "]";
                                          // A non-error outcome becomes an object with is_error
                                          // false and the text.
                                          return ab::ToolOutcome{"file body", false};
                                      });
    EXPECT_EQ(ok({}), (json{{"is_error", false}, {"text", "file body"}}));
    // Name and arguments reach dispatch unchanged, and the call id is empty.
    EXPECT_EQ(seen_args, "Read {\"path\":\"x\"} []") << "a tool node has no model-given call id";
    const vesko::dag::ToolNodeTask bad("Read", "{}", [](std::string_view, std::string_view, std::string_view) {
        return ab::ToolOutcome{"Read: no such file", true};
    });
    // An error outcome throws, with the outcome text after the tool name.
    EXPECT_EQ(thrown_by([&] { bad({}); }), "tool 'Read' failed: Read: no such file");
}

TEST(NodeBuilder, ToolsWithSideEffectsGetOneAttempt) {
    // Built from an empty host spec; only the attempt limit is checked here.
    const vesko::dag::DagNodeBuilder build(ab::HostTurnSpec{}, {}, {});
    const std::vector<std::pair<std::string, int>> cases = {
        {"bash", 1}, {"PowerShell", 1}, {"agent", 1}, {"mcp__fs__write", 1}, {"read_file", 3}, {"Grep", 3}};
    for (const auto& [tool, attempts] : cases) {
        DagNodeSpec s;
        s.id = "t";
        s.kind = "tool";
        s.tool = tool;
        s.max_attempts = 3;
        EXPECT_EQ(build(s).max_attempts, attempts) << tool;
    }
    DagNodeSpec a = agent("a");
    a.max_attempts = 3;
    // An agent node keeps its requested attempts.
    EXPECT_EQ(build(a).max_attempts, 3);
}

TEST(AgentNode, TurnSettingsOfOneAttempt) {
    ab::HostTurnSpec host;
    host.model_config.model = "base";
    // No strong model is set, so the strong tier stays on the base model.
    host.strong_model = "";
    host.fast_model = "quick";
    host.thread_id = "main";
    host.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
    int factory_calls = 0;
    // Counts how often a turn spec rebuilds the model; the null model it returns is never called
    // here.
    host.model_factory = [&](const ab::ChatModelConfig&, const std::vector<std::string>&) {
        ++factory_calls;
        return std::shared_ptr<corvane::BaseChatModel>();
    };
    struct Case {
        std::string tier, thread, model, thread_id;
    };
    // Empty and strong tiers keep base, fast picks fast_model, and any other tier is used as the
    // model name. The thread id is the host thread, a slash, then the node's thread or else its
    // id.
    const std::vector<Case> cases = {{"", "", "base", "main/review"},
                                     {"strong", "", "base", "main/review"},
                                     {"fast", "", "quick", "main/review"},
                                     {"my-model", "t2", "my-model", "main/t2"}};
    for (const Case& c : cases) {
        DagNodeSpec s = agent("review");
        s.model_tier = c.tier;
        s.thread = c.thread;
        const ab::HostTurnSpec turn = vesko::dag::AgentNodeTask(s, host, {}, {}).turn_spec();
        EXPECT_EQ(turn.model_config.model, c.model) << c.tier;
        EXPECT_EQ(turn.thread_id, c.thread_id) << c.tier;
        ASSERT_TRUE(turn.cancel_token);
        // Each turn gets a token of its own, not the host's.
        EXPECT_NE(turn.cancel_token.get(), host.cancel_token.get()) << "a child of the run token";
    }
    EXPECT_EQ(factory_calls, 3) << "every non-empty tier rebuilds the model";

    // Cancelling the run token first: a turn built afterwards starts already cancelled, with the
    // same reason.
    host.cancel_token->cancel("DAG cancelled");
    const ab::HostTurnSpec late = vesko::dag::AgentNodeTask(agent("x"), host, {}, {}).turn_spec();
    EXPECT_TRUE(late.cancel_token->is_cancelled());
    EXPECT_EQ(late.cancel_token->reason(), "DAG cancelled");
}

TEST(AgentNode, TheNodeBudgetIsWhatTheTurnEngineCharges) {
    ab::HostTurnSpec host;
    host.budget = vesko::runtime::RunBudget::make_child(nullptr, 1000, 0, 0);
    DagNodeSpec s = agent("n");
    s.token_budget = 300;
    const ab::HostTurnSpec turn = vesko::dag::AgentNodeTask(s, host, {}, {}).turn_spec();
    ASSERT_TRUE(turn.budget);
    // The node's 300 becomes the limit of a child of the host budget, and the model config carries
    // the same budget, so the turn engine charges it.
    EXPECT_EQ(turn.budget->token_limit(), 300);
    EXPECT_EQ(turn.budget->parent(), host.budget);
    EXPECT_EQ(turn.model_config.budget, turn.budget);

    // Once the parent budget is used up, building the turn throws, naming the node.
    host.budget->settle(0, 1000);
    EXPECT_EQ(thrown_by([&] { vesko::dag::AgentNodeTask(s, host, {}, {}).turn_spec(); }),
              "shared token/time budget exhausted before node n");
}

class AgentNodeRun : public ::testing::Test {
protected:
    // Starts with no replies; each test sets its own script.
    vt::ScriptedModelServer server{json{{"replies", json::array()}}};
    void SetUp() override { server.start(); }
};

TEST_F(AgentNodeRun, AnswersCountTokensAndFailuresThrow) {
    // The first reply answers with usage 30 in and 12 out; the second fails with status 400.
    server.set_script(json{{"replies",
                            {{{"text", "answer one"}, {"usage", {{"input_tokens", 30}, {"output_tokens", 12}}}},
                             {{"status", 400}, {"error", {{"message", "refused"}}}}}}});
    ab::HostTurnSpec host = vt::host_for(server, "node");
    host.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
    vesko::dag::TokenCounters counters;
    DagNodeSpec s = agent("a", "say one");
    s.milestone = "said";
    // Upstream output up is passed in; the node's milestone is copied into its output next to the
    // reply text.
    const json out = vesko::dag::AgentNodeTask(s, host, {}, counters)({{"up", json{{"text", "U"}}}});
    EXPECT_EQ(out, (json{{"milestone", "said"}, {"text", "answer one"}}));
    // The reply's usage is added to the shared counters.
    EXPECT_EQ(counters.input->load(), 30);
    EXPECT_EQ(counters.output->load(), 12);
    // The upstream block reached the model inside the user message.
    EXPECT_NE(vt::last_user_text(server.requests()[0].json()).find("## Upstream results (JSON)"), std::string::npos);

    // The next call receives the 400 reply and throws with the server's message in its text.
    const std::string error = thrown_by([&] { vesko::dag::AgentNodeTask(agent("b"), host, {}, counters)({}); });
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

TEST_F(AgentNodeRun, ARemoteNodeNeedsARemoteExecutor) {
    DagNodeSpec s = agent("r");
    s.kind = "remote_agent";
    // A remote_agent node fails when run if the host has no remote_agent executor.
    EXPECT_EQ(thrown_by([&] { vesko::dag::AgentNodeTask(s, ab::HostTurnSpec{}, {}, {})({}); }),
              "remote_agent node has no remote executor configured");
    ab::HostTurnSpec host;
    json sent;
    host.remote_agent = [&](const json& node, const std::string&, const ab::StreamCallback&) {
        sent = node;
        ab::TurnResult r;
        r.ok = true;
        r.text = "remote done";
        return r;
    };
    // With deep set, the node sent to the executor carries engine deep; the task's output is only
    // the returned text.
    s.deep = 1;
    EXPECT_EQ(vesko::dag::AgentNodeTask(s, host, {}, {})({}), (json{{"text", "remote done"}}));
    EXPECT_EQ(sent["engine"], "deep");
    EXPECT_EQ(sent["kind"], "remote_agent");
}

// Wraps reply text in the output shape of an agent node, which the router functions read.
json router_output(const std::string& text) { return json{{"text", text}}; }

TEST(Router, RepliesThatAreRefused) {
    vesko::contract::TaskEnvelope narrow;
    narrow.id = "route";
    narrow.goal = "route";
    // The envelope allows only read_file, so a child asking for every tool widens it.
    narrow.capabilities.tools = {"read_file"};
    DagNodeSpec enveloped = agent("route");
    enveloped.kind = "router";
    enveloped.task_envelope = narrow;
    DagNodeSpec plain = agent("route");
    plain.kind = "router";

    json many = json::array();
    // 129 entries, one over the per-node cap.
    for (int i = 0; i < 129; ++i) many.push_back({{"id", "n" + std::to_string(i)}});
    struct Case {
        const char* name;
        const DagNodeSpec& router;
        std::string reply;
        std::string error;
    };
    // The envelope checks need the enveloped router; the plain router's cases fail on the reply's
    // shape, kind or count.
    const std::vector<Case> cases = {
        {"nodes under another key", plain, "{\"tasks\": []}", "router returned invalid expansion: "},
        {"prose", plain, "nothing to do", "router returned invalid expansion: no JSON object in reply"},
        {"a kind the parser refuses", plain, "{\"nodes\": [{\"id\": \"x\", \"kind\": \"Agent\"}]}",
         "router returned invalid expansion: node 'x' has invalid kind"},
        {"too many", plain, json{{"nodes", many}}.dump(), "router expansion exceeds per-node cap"},
        {"widened tools", enveloped, "{\"nodes\": [{\"id\": \"x\", \"capabilities\": {\"tools\": [\"*\"]}}]}",
         "router capability/budget violation: child capabilities widen parent authority"},
        {"no id", enveloped, "{\"nodes\": [{\"prompt\": \"p\"}]}",
         "router capability/budget violation: task id is required"},
        {"not an object", enveloped, "{\"nodes\": [3]}", "router expansion node must be an object"},
    };
    for (const Case& c : cases) {
        json out = router_output(c.reply);
        // Each refused reply makes attach_spawn_list throw with exactly the listed message.
        EXPECT_EQ(thrown_by([&] { vesko::dag::attach_spawn_list(c.router, out); }), c.error) << c.name;
    }
}

TEST(Router, AcceptedRepliesAndTheirExpansion) {
    DagNodeSpec plain = agent("route");
    plain.kind = "router";
    // JSON inside a fenced block between prose is found; x has no dependencies and y depends on x.
    json out = router_output(
        "Sure.\n```json\n{\"nodes\": [{\"id\": \"x\", \"prompt\": \"px\"}, {\"id\": \"y\", \"depends_on\": [\"x\"], "
        "\"kind\": \"tool\", \"tool\": \"Read\"}]}\n```\nDone.");
    vesko::dag::attach_spawn_list(plain, out);
    // The accepted nodes are stored in the output under __spawn__.
    ASSERT_TRUE(out["__spawn__"].is_array());
    ASSERT_EQ(out["__spawn__"].size(), 2u);

    const vesko::dag::DagNodeBuilder build(ab::HostTurnSpec{}, {}, {});
    const auto nodes = vesko::dag::expand_spawned_nodes(build, "route", out);
    ASSERT_EQ(nodes.size(), 2u);
    // A spawned node without dependencies is made to depend on the router; one with its own keeps
    // only those.
    EXPECT_EQ(nodes[0].depends_on, std::vector<std::string>{"route"});
    EXPECT_EQ(nodes[1].depends_on, std::vector<std::string>{"x"});
    // An output without __spawn__ expands to nothing.
    EXPECT_TRUE(vesko::dag::expand_spawned_nodes(build, "a", json{{"text", "plain"}}).empty());

    json empty = router_output("{\"nodes\": []}");
    vesko::dag::attach_spawn_list(plain, empty);
    // An empty nodes list is accepted and stored as an empty array.
    EXPECT_EQ(empty["__spawn__"], json::array());

    // A stored list edited into something the parser refuses fails the run.
    EXPECT_NE(thrown_by([&] { vesko::dag::expand_spawned_nodes(build, "r", json{{"__spawn__", {{{"id", 1}}}}}); })
                  .find("must be a string"),
              std::string::npos);
}

TEST(Router, AFollowUpCannotWidenItsNarrowedBudget) {
    vesko::contract::TaskEnvelope parent;
    parent.id = "route";
    parent.goal = "route";
    parent.budget.token_limit = 1000;
    DagNodeSpec router = agent("route");
    router.kind = "router";
    router.task_envelope = parent;
    // The child asks for 999999 tokens under a parent limited to 1000.
    json out = router_output("{\"nodes\": [{\"id\": \"x\", \"prompt\": \"p\", \"budget\": {\"token_limit\": 999999}}]}");
    vesko::dag::attach_spawn_list(router, out);
    const json& element = out["__spawn__"][0];
    // The stored element no longer has the child's budget key.
    EXPECT_FALSE(element.contains("budget")) << "folded into the checked envelope, then dropped";
    const auto specs = vesko::dag::parse_dag_spec(json{{"nodes", out["__spawn__"]}});
    ASSERT_EQ(specs.size(), 1u);
    ASSERT_TRUE(specs[0].task_envelope);
    // Parsing the stored list gives the child an envelope with the parent's 1000 and depth 1.
    EXPECT_EQ(specs[0].task_envelope->budget.token_limit, 1000);
    EXPECT_EQ(specs[0].task_envelope->depth, 1);
}

}  // namespace
