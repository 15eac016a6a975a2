// Edge cases a graph author meets: command and send shapes, routing to the
// end, start routing, interrupts before/after, get_state of fresh threads.
#include <gtest/gtest.h>

#include "graph_helpers.hpp"
#include "model_server.hpp"
#include "scripted_chat_model.hpp"
#include "temp_dir.hpp"
#include "trellis/checkpoint/file_saver.hpp"
#include "trellis/prebuilt/react.hpp"
#include "trellis/checkpoint/saver.hpp"
#include "trellis/errors.hpp"


using namespace trellis;
using namespace trellis_test;

// Same parameterised pattern as Superstep: every case runs on both paths through go.
class UserEdges : public ::testing::TestWithParam<Path> {
protected:
    json go(CompiledGraph& graph, const json& input, const corvane::RunnableConfig& config = {}) {
        return run(graph, input, config, GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(BothPaths, UserEdges, ::testing::Values(Path::sync, Path::async),
                         [](const auto& info) { return std::string(path_name(info.param)); });

TEST_P(UserEdges, GotoEndCutsEdgesButSendsStillRun) {
    StateGraph g(log_and({}));
    g.add_node("a", node([](const json&) {
        return json{{"__command__", {{"goto", json::array({json{{"node", "__end__"}}})}}},
                    {"__sends__", json::array({json{{"node", "s"}, {"input", {{"v", 1}}}}})}};
    }));
    g.add_node("b", logging_node("b"));
    g.add_node("s", node([](const json& in) { return json{{"log", "s" + in.dump()}}; }));
    // goto END cuts the a to b edge, so b never logs. The send to s still runs.
    g.add_edge("a", "b").set_entry_point("a");
    auto graph = g.compile();
    // The send's input is laid over the state snapshot.
    EXPECT_EQ(go(*graph, {{"log", "in"}}), (json{{"log", {"in", "s{\"log\":[\"in\"],\"v\":1}"}}}));
}

TEST_P(UserEdges, CommandAsTextWritesNothingAndKeepsEdges) {
    StateGraph g(log_and({"x"}));
    // A __command__ that is a string writes nothing, and x = 5 is dropped too: the output has no
    // x. The a to b edge is kept, so b runs.
    g.add_node("a", node([](const json&) { return json{{"__command__", "hello"}, {"x", 5}}; }));
    g.add_node("b", logging_node("b"));
    g.add_edge("a", "b").set_entry_point("a");
    auto graph = g.compile();
    EXPECT_EQ(go(*graph, {{"log", "in"}}), (json{{"log", {"in", "b"}}}));
}

TEST_P(UserEdges, GotoBareTextThrowsAndSendsObjectIsIgnored) {
    StateGraph g(log_and({}));
    // This is the same bare-string goto as in the superstep test; here any std::exception is
    // accepted.
    g.add_node("a", node([](const json&) { return json{{"__command__", {{"goto", json::array({"b"})}}}}; }));
    g.add_node("b", logging_node("b"));
    g.set_entry_point("a");
    auto graph = g.compile();
    EXPECT_THROW(go(*graph, {{"log", "in"}}), std::exception);

    StateGraph g2(log_and({}));
    // Here __sends__ is an object rather than an array. No send runs, no error is raised, and the
    // log stays as the input.
    g2.add_node("a", node([](const json&) { return json{{"__sends__", {{"node", "b"}}}}; }));
    g2.add_node("b", logging_node("b"));
    g2.set_entry_point("a");
    auto graph2 = g2.compile();
    EXPECT_EQ(go(*graph2, {{"log", "in"}}), (json{{"log", {"in"}}}));
}

TEST_P(UserEdges, RoutesMappedToEndAndUnknownRoutes) {
    // a has plain edges to c and to END and also a conditional edge. With "stop", the mapping
    // sends the branch to END, yet c still runs through its plain edge. With "bogus", the run
    // fails.
    for (const std::string route : {"stop", "bogus"}) {
        StateGraph g(log_and({}));
        g.add_node("a", logging_node("a"));
        g.add_node("c", logging_node("c"));
        g.add_edge("a", "c").add_edge("a", "__end__");
        g.add_conditional_edges("a", [route](const json&) { return route; }, {{"stop", "__end__"}});
        g.set_entry_point("a");
        auto graph = g.compile();
        if (route == "stop") {
            EXPECT_EQ(go(*graph, {{"log", "in"}}), (json{{"log", {"in", "a", "c"}}}));
        } else {
            try {
                go(*graph, {{"log", "in"}});
                ADD_FAILURE() << "no throw";
            } catch (const InvalidRouteError& e) {
                // Only the presence of the route text in the message is checked.
                EXPECT_NE(std::string(e.what()).find("bogus"), std::string::npos) << e.what();
            }
        }
    }
    // A start whose only branch routes to the end begins with the entry point.
    StateGraph g(log_and({}));
    g.add_node("a", logging_node("a"));
    // START's only branch leads to END, so the entry point a runs.
    g.add_conditional_edges("__start__", [](const json&) { return "e"; }, {{"e", "__end__"}});
    g.set_entry_point("a");
    auto graph = g.compile();
    EXPECT_EQ(go(*graph, {{"log", "in"}}), (json{{"log", {"in", "a"}}}));
}

TEST_P(UserEdges, InterruptsBeforeTheFirstAndAfterTheLastNode) {
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    StateGraph g(log_and({}));
    g.add_node("a", logging_node("a"));
    g.add_node("z", logging_node("z"));
    g.add_edge("a", "z").set_entry_point("a");
    CompileOptions options;
    options.checkpointer = saver;
    options.interrupt_before = {"a"};
    options.interrupt_after = {"z"};
    auto graph = g.compile(options);
    const auto cfg = on_thread("t1");
    // A thread with no checkpoint yet gives an empty state object.
    EXPECT_EQ(graph->get_state(cfg), json::object());
    json first = go(*graph, {{"log", "in"}}, cfg);
    // The run pauses before a. The output carries the pause marker, and __next__ names a.
    EXPECT_EQ(first, (json{{"log", {"in"}}, {"__interrupt__", "before:a"}, {"__next__", {"a"}}}));
    // An empty input on the same thread resumes: a and z run, then the run pauses after z, with no
    // __next__.
    json second = go(*graph, json::object(), cfg);
    EXPECT_EQ(second, (json{{"log", {"in", "a", "z"}}, {"__interrupt__", "after:z"}}));
    // Nothing is left to run. The state comes back without the interrupt marker, and get_state
    // agrees.
    json third = go(*graph, json::object(), cfg);
    EXPECT_EQ(third, (json{{"log", {"in", "a", "z"}}}));
    EXPECT_EQ(graph->get_state(cfg), (json{{"log", {"in", "a", "z"}}}));
    // A resume input with "__resume__" starts a fresh run.
    json fresh = go(*graph, {{"__resume__", json::array({1})}}, on_thread("t2"));
    EXPECT_EQ(fresh.value("__interrupt__", ""), "before:a");
}

TEST_P(UserEdges, DynamicInterruptsListInTaskOrderAndNextListsTheStep) {
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    StateGraph g(log_and({}));
    g.add_node("p", logging_node("p"));
    // a and b raise GraphInterrupt in the same step as c.
    g.add_node("a", node([](const json&) -> json { throw GraphInterrupt({Interrupt{"qa", "ia"}}); }));
    g.add_node("b", node([](const json&) -> json { throw GraphInterrupt({Interrupt{"qb", "ib"}}); }));
    g.add_node("c", logging_node("c"));
    g.add_edge("p", "a").add_edge("p", "b").add_edge("p", "c").set_entry_point("p");
    CompileOptions options;
    options.checkpointer = saver;
    auto graph = g.compile(options);
    json out = go(*graph, {{"log", "in"}}, on_thread("d"));
    // Interrupts are listed in task order, as id/value objects. __next__ names all three tasks of
    // that step, c included.
    EXPECT_EQ(out["__interrupt__"], json::parse(R"([{"id":"ia","value":"qa"},{"id":"ib","value":"qb"}])"));
    EXPECT_EQ(out["__next__"], json::parse(R"(["a","b","c"])"));
    // get_state returns the same markers from the saved checkpoint.
    json state = graph->get_state(on_thread("d"));
    EXPECT_EQ(state["__interrupt__"], out["__interrupt__"]);
    EXPECT_EQ(state["__next__"], out["__next__"]);
}

// A tool that prints bytes that are not UTF-8 (a binary file, a legacy
// encoding) must not fail the run when the conversation is checkpointed to
// disk: the result reaches the state and the file repaired.
TEST(ReactUserPaths, AToolPrintingBytesThatAreNotUtf8IsCheckpointedRepaired) {
    // The scripted replies are a tool_use of cat and then a final text.
    vesko::testing::ScriptedModelServer server(json::parse(R"({"replies":[
        {"content":[{"type":"tool_use","id":"c1","name":"cat","input":{}}]},
        {"text":"read it"}]})"));
    server.start();
    // The tool result contains bytes that are not valid UTF-8.
    auto cat = std::make_shared<corvane::FunctionTool>(
        "cat", "Prints a file", [](const json&) { return std::string("caf\xe9 \xff\xfe end"); },
        json{{"type", "object"}, {"properties", json::object()}});
    vesko::testing::TempDir dir;
    prebuilt::ReactAgentOptions options;
    // The FileSaver writes checkpoints under the temporary directory, so the state goes to disk.
    options.checkpointer = std::make_shared<checkpoint::FileSaver>(dir.path() / "ckpt");
    auto agent = prebuilt::create_react_agent(
        vesko::testing::scripted_chat_model(vesko::testing::Protocol::anthropic, server), {cat}, options);
    json out;
    ASSERT_NO_THROW(out = corvane::run_sync(
                        agent->ainvoke({{"messages", {{{"type", "human"}, {"content", "cat it"}}}}}, on_thread("bin"))));
    // Index 2 is the tool message, between the AI tool call and the final reply. The expectation
    // fixes the exact repaired bytes.
    EXPECT_EQ(out["messages"][2]["content"], "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd end");
    EXPECT_EQ(out["messages"].back()["content"], "read it");
    // State read back from the file saver equals the returned messages.
    EXPECT_EQ(agent->get_state(on_thread("bin"))["messages"], out["messages"]);
}

// A blocking tool that itself asks a chat model (a summariser tool, a
// classifier) while the agent runs: the nested call completes.
TEST(ReactUserPaths, ABlockingToolMayCallAChatModelItself) {
    // model and helper share one server. The expectations show the helper got the second scripted
    // reply and the agent the third.
    vesko::testing::ScriptedModelServer server(json::parse(R"({"replies":[
        {"content":[{"type":"tool_use","id":"c1","name":"ask","input":{"q":"inner?"}}]},
        {"text":"inner answer"},
        {"text":"outer done"}]})"));
    server.start();
    auto model = vesko::testing::scripted_chat_model(vesko::testing::Protocol::anthropic, server);
    auto helper = vesko::testing::scripted_chat_model(vesko::testing::Protocol::anthropic, server);
    auto ask = std::make_shared<corvane::FunctionTool>(
        "ask", "Asks another model",
        [helper](const json& a) {
            corvane::PromptValue prompt({std::make_shared<corvane::HumanMessage>(a.at("q").get<std::string>())});
            // The tool makes a blocking model call from inside the agent run, which itself is
            // driven by run_sync.
            return helper->invoke(prompt, {})->text();
        },
        json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}});
    auto agent = prebuilt::create_react_agent(model, {ask}, {});
    json out = corvane::run_sync(agent->ainvoke({{"messages", {{{"type", "human"}, {"content", "go"}}}}}, {}));
    ASSERT_EQ(out["messages"].size(), 4u) << out.dump();
    EXPECT_EQ(out["messages"][2]["content"], "inner answer");
    EXPECT_EQ(out["messages"][3]["content"], "outer done");
}

// A gateway that gives every reply the same message id: each reply is kept,
// none overwrites the one before it.
TEST(ReactUserPaths, RepliesThatShareOneProviderIdAreAllKept) {
    // Both replies carry the id "same".
    vesko::testing::ScriptedModelServer server(json::parse(R"({"replies":[
        {"id":"same","content":[{"type":"tool_use","id":"c1","name":"now","input":{}}]},
        {"id":"same","text":"it is noon"}]})"));
    server.start();
    auto now = std::make_shared<corvane::FunctionTool>("now", "Time", [](const json&) { return std::string("noon"); },
                                                       json{{"type", "object"}, {"properties", json::object()}});
    auto agent = prebuilt::create_react_agent(
        vesko::testing::scripted_chat_model(vesko::testing::Protocol::anthropic, server), {now}, {});
    json out = corvane::run_sync(agent->ainvoke({{"messages", {{{"type", "human"}, {"content", "time?"}}}}}, {}));
    ASSERT_EQ(out["messages"].size(), 4u) << out["messages"].dump();
    // Four messages survive and the last has no id, so the second reply did not replace the first
    // under the shared id.
    EXPECT_EQ(out["messages"][1]["id"], "same") << "the first reply keeps its id";
    EXPECT_EQ(out["messages"][1]["tool_calls"][0]["id"], "c1");
    EXPECT_EQ(out["messages"][2]["tool_call_id"], "c1");
    EXPECT_EQ(out["messages"][3]["content"], "it is noon");
    EXPECT_FALSE(out["messages"][3].contains("id"));
}

// A tool that asks a person before it acts (trellis::interrupt inside the
// tool): the run pauses with the question instead of reporting a failed tool,
// and resuming with the answer runs the tool to its end.
TEST(ReactUserPaths, AToolThatAsksPausesTheRunAndResumesWithTheAnswer) {
    vesko::testing::ScriptedModelServer server(json::parse(R"({"replies":[
        {"content":[{"type":"tool_use","id":"c1","name":"delete","input":{"path":"/tmp/x"}}]},
        {"text":"deleted"}]})"));
    server.start();
    auto deleted = std::make_shared<std::vector<std::string>>();
    auto remove = std::make_shared<corvane::FunctionTool>(
        "delete", "Deletes a file after asking",
        [deleted](const json& a) {
            // On the first run, interrupt pauses the run with the question. On resume it returns
            // the supplied answer.
            const json answer = trellis::interrupt("delete " + a.at("path").get<std::string>() + "?");
            if (answer != "yes") return std::string("not deleted");
            deleted->push_back(a.at("path"));
            return std::string("deleted ") + a.at("path").get<std::string>();
        },
        json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}});
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    prebuilt::ReactAgentOptions options;
    options.checkpointer = saver;
    auto agent = prebuilt::create_react_agent(
        vesko::testing::scripted_chat_model(vesko::testing::Protocol::anthropic, server), {remove}, options);
    // The first run pauses. deleted stays empty, so the tool body stopped at interrupt.
    json paused = corvane::run_sync(agent->ainvoke({{"messages", {{{"type", "human"}, {"content", "rm"}}}}}, on_thread("ask")));
    ASSERT_TRUE(paused.contains("__interrupt__")) << paused.dump().substr(0, 500);
    EXPECT_EQ(paused["__interrupt__"][0]["value"], "delete /tmp/x?");
    EXPECT_TRUE(deleted->empty());
    auto latest = saver->get({"ask", std::nullopt});
    ASSERT_TRUE(latest);
    // The answer is supplied by editing the latest checkpoint's metadata __resume_queue__ and
    // saving it back under the same thread.
    latest->metadata["__resume_queue__"] = json::array({"yes"});
    saver->put({"ask", std::nullopt}, *latest);
    // An empty input on thread "ask" resumes. The tool receives "yes" and deletes the path.
    json done = corvane::run_sync(agent->ainvoke(json::object(), on_thread("ask")));
    EXPECT_FALSE(done.contains("__interrupt__")) << done.dump().substr(0, 500);
    EXPECT_EQ(*deleted, std::vector<std::string>{"/tmp/x"});
    ASSERT_EQ(done["messages"].size(), 4u) << done["messages"].dump();
    EXPECT_EQ(done["messages"][2]["content"], "deleted /tmp/x");
    // The tool message has no status field, so the pause was not reported as a failed tool.
    EXPECT_FALSE(done["messages"][2].contains("status"));
    EXPECT_EQ(done["messages"][3]["content"], "deleted");
}
