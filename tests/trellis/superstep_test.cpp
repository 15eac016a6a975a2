// Superstep semantics pinned on small graphs; every case runs on the blocking
// and on the awaitable path and must give the same result on both.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "graph_helpers.hpp"
#include "trellis/checkpoint/saver.hpp"
#include "trellis/errors.hpp"
#include "trellis/task_context.hpp"

using namespace trellis;
using namespace trellis_test;

// Each TEST_P in this fixture runs once per Path. go passes the fixture's parameter to the shared
// run helper, so a test body never names the path. An empty RunnableConfig is the default, so
// tests that need a thread, a limit or a cancel check pass their own.
class Superstep : public ::testing::TestWithParam<Path> {
protected:
    json go(CompiledGraph& graph, const json& input, const corvane::RunnableConfig& config = {}) {
        return run(graph, input, config, GetParam());
    }
};

// Builds one instance of every Superstep test for Path::sync and one for Path::async. The name
// generator turns the parameter into the test-name suffix through path_name, so a failure report
// shows which path broke.
INSTANTIATE_TEST_SUITE_P(BothPaths, Superstep, ::testing::Values(Path::sync, Path::async),
                         [](const auto& info) { return std::string(path_name(info.param)); });

TEST_P(Superstep, WritesOfOneStepLandTogetherInTaskOrderAfterTheStep) {
    // a and b run in one step; both read the snapshot taken before the step.
    auto seen = std::make_shared<std::vector<json>>();
    StateGraph g(log_and({"x"}));
    g.add_node("a", node([seen](const json& in) {
        seen->push_back(in);
        return json{{"log", json::array({"a1", "a2"})}, {"x", 1}};
    }));
    g.add_node("b", node([seen](const json& in) {
        seen->push_back(in);
        return json{{"log", "b1"}};
    }));
    g.add_node("c", node([seen](const json& in) {
        seen->push_back(in);
        return json{{"log", "c"}};
    }));
    // The START edges put a and b in the first step. set_entry_point("a") does not add a second
    // run of a: seen holds exactly three entries. c has two incoming edges but is scheduled once
    // for the next step.
    g.add_edge(START, "a").add_edge(START, "b").add_edge("a", "c").add_edge("b", "c").set_entry_point("a");
    auto graph = g.compile();
    json out = go(*graph, {{"log", "in"}});
    // a's log value is an array, and it lands as two separate entries. The order in, a1, a2, b1, c
    // shows that a step's writes are applied after the step, in task order.
    EXPECT_EQ(out, (json{{"log", {"in", "a1", "a2", "b1", "c"}}, {"x", 1}}));
    ASSERT_EQ(seen->size(), 3u);
    // a saw only the input: there is no x yet, because writes from the current step are not
    // visible during it.
    EXPECT_EQ((*seen)[0], (json{{"log", {"in"}}}));
    EXPECT_EQ((*seen)[1], (*seen)[0]) << "b must not see a's writes of the same step";
    // c runs in the second step and sees both writes of the first step.
    EXPECT_EQ((*seen)[2], (json{{"log", {"in", "a1", "a2", "b1"}}, {"x", 1}})) << "c ran once (deduplicated)";
}

TEST_P(Superstep, TwoWritesToALastValueInOneStepFailTheRunAndReachNoCheckpoint) {
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    StateGraph g(log_and({"x"}));
    g.add_node("first", logging_node("first", {{"x", 0}}));
    g.add_node("a", node([](const json&) { return json{{"x", 1}}; }));
    g.add_node("b", node([](const json&) { return json{{"x", 2}}; }));
    // a and b run together in the step after first, and both write x. The error message names
    // LastValue as the channel kind that rejects two writes in one superstep.
    g.add_edge("first", "a").add_edge("first", "b").set_entry_point("first");
    CompileOptions options;
    options.checkpointer = saver;
    auto graph = g.compile(options);
    try {
        go(*graph, {{"log", "go"}}, on_thread("t"));
        FAIL() << "expected the run to fail";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "LastValue: received multiple writes in one superstep (use Topic / "
                     "BinaryOperatorAggregate to accumulate)");
    }
    // The checkpoint read back has step 1 and x equal to 0. Step 1 is the state after first
    // completed; the failing step left no checkpoint.
    auto latest = saver->get({"t", std::nullopt});
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->step, 1) << "only the completed first step was saved";
    EXPECT_EQ(latest->channel_values.at("x"), 0);
}

TEST_P(Superstep, AFailingTaskDiscardsTheWritesOfTheTasksBeforeIt) {
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    StateGraph g(log_and({}));
    g.add_node("start", logging_node("start"));
    g.add_node("ok", logging_node("ok"));
    // boom throws in the same step as ok, so ok has already finished when the step fails.
    g.add_node("boom", node([](const json&) -> json { throw std::runtime_error("node broke"); }));
    g.add_edge("start", "ok").add_edge("start", "boom").set_entry_point("start");
    CompileOptions options;
    options.checkpointer = saver;
    auto graph = g.compile(options);
    EXPECT_THROW(go(*graph, json::object({{"log", "in"}}), on_thread("t")), std::runtime_error);
    // The list holds exactly one checkpoint, the one after start. next_active lists ok then boom,
    // the same order in which their edges were added, so a resume would run both again.
    auto all = saver->list("t");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].channel_values.at("log"), (json{"in", "start"})) << "ok's write must not survive";
    EXPECT_EQ(all[0].next_active, (std::vector<std::string>{"ok", "boom"}));
}

TEST_P(Superstep, ConditionalEdgesRouteOnTheValuesAfterTheWrites) {
    StateGraph g(log_and({"n"}));
    // value("n", 0) yields 0 when n is absent, so the first run of count writes n = 1.
    g.add_node("count", node([](const json& in) { return json{{"n", in.value("n", 0) + 1}, {"log", "count"}}; }));
    g.add_node("done", logging_node("done"));
    // The router reads n after count's write has been applied. Trace: n=1 gives again, n=2 gives
    // again, n=3 gives stop. That produces three count entries followed by done.
    g.add_conditional_edges(
        "count", [](const json& s) { return s.at("n").get<int>() < 3 ? std::string("again") : std::string("stop"); },
        {{"again", "count"}, {"stop", "done"}});
    g.add_edge("done", END).set_entry_point("count");
    auto graph = g.compile();
    EXPECT_EQ(go(*graph, json::object()), (json{{"log", {"count", "count", "count", "done"}}, {"n", 3}}));

    // The router returns a key that is missing from its mapping. The error carries the node name
    // and the returned route as separate fields.
    StateGraph bad(log_and({}));
    bad.add_node("a", logging_node("a"));
    bad.add_conditional_edges("a", [](const json&) { return std::string("nowhere"); }, {{"x", END}});
    bad.set_entry_point("a");
    try {
        go(*bad.compile(), json::object());
        FAIL();
    } catch (const InvalidRouteError& e) {
        EXPECT_EQ(e.node, "a");
        EXPECT_EQ(e.route, "nowhere");
        EXPECT_STREQ(e.what(), "Conditional router for node 'a' returned 'nowhere' which is not in mapping");
    }
}

TEST_P(Superstep, ACommandCutsTheNodesEdgesAndWritesOnlyItsUpdate) {
    StateGraph g(log_and({"x"}));
    // Because __command__ is present, a's plain x write is dropped: the expected output has no x
    // at all. Only update's log entry lands, and goto c replaces the a to b edge.
    g.add_node("a", node([](const json&) {
        return json{{"x", "lost"},
                    {"__command__", {{"update", {{"log", "a"}}}, {"goto", {{{"node", "c"}}}}}}};
    }));
    g.add_node("b", logging_node("b"));
    // c's plain log write "lost" is dropped in the same way as a's x. b never runs through an
    // edge, because goto cut both a to b and c to b. It runs once, only through the send, and
    // gives the final "b".
    g.add_node("c", node([](const json&) {
        // goto END ends the branch; the sends of the same output still run.
        return json{{"log", "lost"},
                    {"__command__", {{"update", {{"log", "c"}}}, {"goto", {{{"node", END}}}}}},
                    {"__sends__", {{{"node", "b"}, {"input", {{"from", "c"}}}}}}};
    }));
    g.add_edge("a", "b").add_edge("c", "b").set_entry_point("a");
    auto graph = g.compile();
    EXPECT_EQ(go(*graph, json::object()), (json{{"log", {"a", "c", "b"}}}));

    // A goto element that is a bare text is the library's type error 306.
    StateGraph bare(log_and({}));
    bare.add_node("a", node([](const json&) { return json{{"__command__", {{"goto", {"b"}}}}}; }));
    bare.set_entry_point("a");
    try {
        go(*bare.compile(), json::object());
        FAIL();
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 306);
    }
}

TEST_P(Superstep, SendsFanOutWithTheirOwnInputsAndEqualInputsRunOnce) {
    auto ids = std::make_shared<std::vector<std::string>>();
    StateGraph g(log_and({"topic"}));
    // plan sends four inputs to work: item 1, item 2, item 1.0 and a bare string. The expected log
    // is t1, t2, raw. The 1.0 input compared equal to item 1 and ran only once, and each object
    // input also saw the topic that plan wrote in the same step.
    g.add_node("plan", node([](const json&) {
        return json{{"topic", "t"},
                    {"__sends__",
                     {{{"node", "work"}, {"input", {{"item", 1}}}},
                      {{"node", "work"}, {"input", {{"item", 2}}}},
                      {{"node", "work"}, {"input", {{"item", 1.0}}}},  // equal to item 1
                      {{"node", "work"}, {"input", "raw"}}}}};
    }));
    g.add_node("work", node([](const json& in) {
        // The bare-string send arrives unchanged rather than merged with state, so its text is the
        // string itself.
        std::string text = in.is_object() ? in.at("topic").get<std::string>() + std::to_string(in.at("item").get<int>())
                                          : in.get<std::string>();
        return json{{"log", text}};
    }));
    g.set_entry_point("plan");
    auto graph = g.compile();
    EXPECT_EQ(go(*graph, json::object()), (json{{"log", {"t1", "t2", "raw"}}, {"topic", "t"}}));
    // An unknown Send target ends the run.
    StateGraph bad(log_and({}));
    // This send entry has no input field. The GraphValidationError names the missing target.
    bad.add_node("a", node([](const json&) { return json{{"__sends__", {{{"node", "ghost"}}}}}; }));
    bad.set_entry_point("a");
    try {
        go(*bad.compile(), json::object());
        FAIL();
    } catch (const GraphValidationError& e) {
        EXPECT_STREQ(e.what(), "Send targets unknown node 'ghost'");
    }
}

TEST_P(Superstep, TaskIdsAndStepNumbersAreSeenByTheNodes) {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto record = [seen](const json&) {
        // current_runtime and current_step_info are read from inside the node body while the task
        // runs.
        seen->push_back(current_runtime->task_id + "@" + std::to_string(current_step_info->step));
        return json::object();
    };
    StateGraph g(log_and({}));
    g.add_node("a", node([record](const json& in) {
        record(in);
        return json{{"__sends__", {{{"node", "b"}, {"input", 1}}, {{"node", "b"}, {"input", 2}}}}};
    }));
    g.add_node("b", node(record));
    g.set_entry_point("a");
    go(*g.compile(), json::object());
    // The expectation shows a in step 0 and the two sends to b in step 1. The two b tasks differ
    // only in their last id field, which follows send order.
    EXPECT_EQ(*seen, (std::vector<std::string>{"a:0:0@0", "b:1:0@1", "b:1:1@1"}));
    // Once the run has returned, current_runtime reads as null on this thread.
    EXPECT_EQ(current_runtime, nullptr) << "the task context is gone after the run";
}

TEST_P(Superstep, TriggersScheduleANodeOnceWhenItsChannelChanged) {
    StateGraph g(log_and({"x"}));
    g.add_node("writer", logging_node("writer", {{"x", 1}}));
    // watcher is both triggered by x and reached by the edge from writer. The expected log has it
    // once, so a changed channel and an edge in the same step schedule a single task.
    NodeSpec watching;
    watching.triggers = {"x"};
    g.add_node("watcher", logging_node("watcher"), watching);
    g.add_edge("writer", "watcher").set_entry_point("writer");
    EXPECT_EQ(go(*g.compile(), json::object()), (json{{"log", {"writer", "watcher"}}, {"x", 1}}));
}

TEST_P(Superstep, TheRecursionLimitStopsBeforeTheStepThatWouldExceedIt) {
    StateGraph g(log_and({}));
    g.add_node("loop", logging_node("loop"));
    // The self-loop never routes to END, so only the recursion limit can stop the run.
    g.add_edge("loop", "loop").set_entry_point("loop");
    auto graph = g.compile();
    try {
        go(*graph, json::object());
        FAIL();
    } catch (const GraphRecursionError& e) {
        // This run uses the default config, so the message shows a limit of 25.
        EXPECT_STREQ(e.what(), "Graph recursion limit reached (25 supersteps)");
    }
    corvane::RunnableConfig zero;
    // With a limit of 0 the run fails before completing any step.
    zero.recursion_limit = 0;
    EXPECT_THROW(go(*graph, json::object(), zero), GraphRecursionError);
    corvane::RunnableConfig cancelled;
    // cancel_check returns true on every call. The run ends with a runtime_error whose text is
    // "cancelled", not with GraphRecursionError.
    cancelled.cancel_check = [] { return true; };
    try {
        go(*graph, json::object(), cancelled);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cancelled");
    }
}

TEST_P(Superstep, AParentCommandClimbsExactlyOneGraphLevel) {
    StateGraph child(log_and({}));
    child.add_node("inner", node([](const json&) {
        // The command names the graph "__parent__". Its update and goto act one level up, so p2
        // runs. The p1 to skipped edge is cut: skipped never appears in the log.
        return json{{"__command__", {{"graph", "__parent__"}, {"update", {{"log", "from-child"}}}, {"goto", {{{"node", "p2"}}}}}}};
    }));
    child.set_entry_point("inner");
    auto child_graph = child.compile();
    StateGraph parent(log_and({}));
    parent.add_node("p1", child_graph);
    parent.add_node("p2", logging_node("p2"));
    parent.add_node("skipped", logging_node("skipped"));
    parent.add_edge("p1", "skipped").set_entry_point("p1");
    EXPECT_EQ(go(*parent.compile(), json::object()), (json{{"log", {"from-child", "p2"}}}));
}

TEST_P(Superstep, StartEdgesAndTheEntryPoint) {
    StateGraph g(log_and({}));
    g.add_node("a", logging_node("a")).add_node("b", logging_node("b")).add_node("e", logging_node("e"));
    // START points to a twice and the entry point is e. Only a and b log, each once, so duplicate
    // START edges collapse and the entry point is not used when START has edges.
    g.add_edge(START, "a").add_edge(START, "b").add_edge(START, "a").set_entry_point("e");
    EXPECT_EQ(go(*g.compile(), json::object()), (json{{"log", {"a", "b"}}}));
    StateGraph h(log_and({}));
    h.add_node("e", logging_node("e"));
    // START's only branch routes to END, so the run begins at the entry point e. The key ignored
    // does not appear in the output.
    h.add_conditional_edges(START, [](const json&) { return std::string("x"); }, {{"x", END}});
    h.set_entry_point("e");
    EXPECT_EQ(go(*h.compile(), {{"ignored", 1}}), (json{{"log", {"e"}}}));
}

// This is a plain TEST, not parameterised. It runs the same graph on each path explicitly and
// compares both the outputs and the saved checkpoints.
TEST(SuperstepPaths, BothPathsGiveIdenticalResultsAndCheckpoints) {
    auto build = [](std::shared_ptr<checkpoint::BaseCheckpointSaver> saver) {
        StateGraph g(log_and({"n"}));
        g.add_node("fan", node([](const json& in) {
            json sends = json::array();
            // Each run of fan sends three leaf tasks, with i set to 0, 1 and 2.
            for (int i = 0; i < 3; ++i) sends.push_back({{"node", "leaf"}, {"input", {{"i", i}}}});
            return json{{"n", in.value("n", 0) + 1}, {"__sends__", sends}};
        }));
        g.add_node("leaf", node([](const json& in) { return json{{"log", "leaf" + std::to_string(in.at("i").get<int>())}}; }));
        g.add_node("join", logging_node("join"));
        g.add_edge("leaf", "join");
        // join runs once after the three leaves. Trace: the first fan writes n=1, so the router
        // returns more. The second fan writes n=2, so it returns end. That makes two rounds of
        // fan, leaf and join steps, which fits the six checkpoints asserted below.
        g.add_conditional_edges("join", [](const json& s) { return s.at("n").get<int>() < 2 ? "more" : "end"; },
                                {{"more", "fan"}, {"end", END}});
        g.set_entry_point("fan");
        CompileOptions options;
        options.checkpointer = std::move(saver);
        return g.compile(options);
    };
    auto sync_saver = std::make_shared<checkpoint::MemorySaver>();
    auto async_saver = std::make_shared<checkpoint::MemorySaver>();
    json a = run(*build(sync_saver), {{"log", "go"}}, on_thread("t"), Path::sync);
    json b = run(*build(async_saver), {{"log", "go"}}, on_thread("t"), Path::async);
    EXPECT_EQ(a, b);
    // id and ts are cleared because they differ between the two runs. Every remaining field must
    // match exactly.
    auto strip = [](std::vector<checkpoint::Checkpoint> list) {
        for (auto& cp : list) {
            cp.id.clear();
            cp.ts = {};
        }
        return list;
    };
    auto sa = strip(sync_saver->list("t"));
    auto sb = strip(async_saver->list("t"));
    ASSERT_EQ(sa.size(), 6u);
    EXPECT_EQ(sa, sb);
}
