// Interrupts, resume, checkpoint modes and concurrent runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "graph_helpers.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"
#include "trellis/checkpoint/file_saver.hpp"
#include "trellis/checkpoint/saver.hpp"
#include "trellis/task_context.hpp"

using namespace trellis;
using namespace trellis_test;

namespace {

// A chain a -> b -> c, where each node appends its name to "log", with the given stops and
// checkpoint mode. A full run logs the input, then a, b, c, and stores checkpoints for steps 1, 2
// and 3.
std::shared_ptr<CompiledGraph> chain_graph(std::shared_ptr<checkpoint::BaseCheckpointSaver> saver,
                                           std::vector<std::string> before, std::vector<std::string> after,
                                           int mode = 0) {
    StateGraph g(log_and({}));
    g.add_node("a", logging_node("a")).add_node("b", logging_node("b")).add_node("c", logging_node("c"));
    g.add_edge("a", "b").add_edge("b", "c").set_entry_point("a");
    CompileOptions options;
    options.checkpointer = std::move(saver);
    options.interrupt_before = std::move(before);
    options.interrupt_after = std::move(after);
    options.checkpoint_mode = mode;
    return g.compile(options);
}

// Answers the latest question of a thread, as a host would.
void answer(checkpoint::BaseCheckpointSaver& saver, const std::string& thread, json value) {
    // The next run on the thread takes the value stored under "__resume_queue__" in the latest
    // checkpoint's metadata as the reply to the pending question.
    auto latest = saver.get({thread, std::nullopt});
    // ASSERT in a void helper returns only from this helper; the calling test carries on.
    ASSERT_TRUE(latest);
    latest->metadata["__resume_queue__"] = json::array({std::move(value)});
    saver.put({thread, std::nullopt}, *latest);
}

}  // namespace

// The parameter picks invoke or ainvoke through run, so every test covers both paths.
class Resume : public ::testing::TestWithParam<Path> {
protected:
    json go(CompiledGraph& graph, const json& input, const std::string& thread) {
        return run(graph, input, on_thread(thread), GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(BothPaths, Resume, ::testing::Values(Path::sync, Path::async),
                         [](const auto& info) { return std::string(path_name(info.param)); });

TEST_P(Resume, StopBeforeAndAfterNodesAndCarryTheStepCounter) {
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    auto graph = chain_graph(saver, {"a"}, {"b"});
    // The first run stops before any node runs. The result holds the stop marker, the pending node
    // and the input already written to "log".
    EXPECT_EQ(go(*graph, {{"log", "in"}}, "t"), (json{{"__interrupt__", "before:a"}, {"__next__", {"a"}}, {"log", {"in"}}}));
    EXPECT_EQ(graph->get_state(on_thread("t")), (json{{"__interrupt__", "before:a"}, {"__next__", {"a"}}, {"log", {"in"}}}));
    // An empty-object input resumes the thread. a and b run, the run stops after b, and c is
    // pending.
    EXPECT_EQ(go(*graph, json::object(), "t"),
              (json{{"__interrupt__", "after:b"}, {"__next__", {"c"}}, {"log", {"in", "a", "b"}}}));
    // A null input also resumes instead of starting over.
    EXPECT_EQ(go(*graph, json(), "t"), (json{{"log", {"in", "a", "b", "c"}}}));
    // a was step 1, b step 2 and c step 3, spread over two runs: the counter continues from the
    // saved checkpoint instead of restarting with each run.
    EXPECT_EQ(saver->get({"t", std::nullopt})->step, 3) << "the step counter runs on across resumes";
    // Resuming a finished thread runs no node and returns the final state again.
    EXPECT_EQ(go(*graph, json::object(), "t"), (json{{"log", {"in", "a", "b", "c"}}})) << "a finished thread returns at once";
    EXPECT_EQ(graph->get_state(on_thread("t")), (json{{"log", {"in", "a", "b", "c"}}}));
    // A thread with no checkpoint reads as an empty object.
    EXPECT_EQ(graph->get_state(on_thread("other")), json::object());
    // Without a checkpointer there is no state to read, so get_state throws.
    EXPECT_THROW(chain_graph(nullptr, {}, {})->get_state(on_thread("t")), GraphValidationError);
}

TEST_P(Resume, TheRecursionLimitCountsEverySuperstepOfTheThread) {
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    StateGraph g(log_and({}));
    g.add_node("loop", logging_node("x"));
    g.add_edge("loop", "loop").set_entry_point("loop");
    CompileOptions options;
    options.checkpointer = saver;
    options.interrupt_after = {"loop"};
    auto graph = g.compile(options);
    corvane::RunnableConfig config = on_thread("t");
    // The limit applies to the thread's total supersteps, not to one run's.
    config.recursion_limit = 4;
    // A resumed run skips the stop after its first step, so it runs two steps.
    run(*graph, {{"log", "go"}}, config, GetParam());
    // The first run takes one step and stops after loop.
    EXPECT_EQ(saver->get({"t", std::nullopt})->step, 1);
    run(*graph, json::object(), config, GetParam());
    // The second run skips the stop after its first step (2) and stops after step 3.
    EXPECT_EQ(saver->get({"t", std::nullopt})->step, 3);
    try {
        // This run would need step 5 of the thread, past the limit of 4, even though the run
        // itself takes only two steps.
        run(*graph, json::object(), config, GetParam());
        FAIL();
    } catch (const GraphRecursionError& e) {
        EXPECT_STREQ(e.what(), "Graph recursion limit reached (4 supersteps)");
    }
}

TEST_P(Resume, ADynamicInterruptRerunsItsStepWithoutApplyingAnyWriteTwice) {
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    StateGraph g(log_and({"answer"}));
    // ask, side and other all start from START in one superstep. ask and other raise questions;
    // side only writes.
    g.add_node("ask", node([](const json&) { return json{{"log", "ask"}, {"answer", trellis::interrupt("sure?")}}; }));
    g.add_node("side", logging_node("side"));
    g.add_node("other", node([](const json&) -> json { trellis::interrupt("and you?"); return {}; }));
    g.add_edge(START, "ask").add_edge(START, "side").add_edge(START, "other").set_entry_point("ask");
    g.add_edge("ask", END);
    CompileOptions options;
    options.checkpointer = saver;
    auto graph = g.compile(options);
    json paused = go(*graph, {{"log", "in"}}, "t");
    // Both questions are reported, in node order, each with its own id, and all three nodes stay
    // pending.
    EXPECT_EQ(paused, (json{{"__interrupt__", {{{"id", "ask:0:0:0"}, {"value", "sure?"}}, {{"id", "other:0:2:0"}, {"value", "and you?"}}}},
                            {"__next__", {"ask", "side", "other"}},
                            {"log", {"in"}}}));
    // The interrupted superstep isn't counted, so the checkpoint still holds step 0.
    EXPECT_EQ(saver->get({"t", std::nullopt})->step, 0) << "the interrupted step is not counted";
    // This answers only ask's question; other's stays open.
    answer(*saver, "t", "yes");
    json again = go(*graph, json::object(), "t");
    // Because other still asks, none of the step's writes apply, side's and ask's included.
    EXPECT_EQ(again["log"], (json{"in"})) << "other still asks, so nothing of the step lands";
    EXPECT_EQ(again["__interrupt__"].size(), 1u);
    // A graph whose interrupting node is answered completes and writes once.
    StateGraph h(log_and({"answer"}));
    h.add_node("ask", node([](const json&) { return json{{"log", "ask"}, {"answer", trellis::interrupt("sure?")}}; }));
    h.add_node("side", logging_node("side"));
    h.add_edge(START, "ask").add_edge(START, "side").set_entry_point("ask");
    auto answered = h.compile(options);
    go(*answered, {{"log", "in"}}, "u");
    answer(*saver, "u", "yes");
    EXPECT_EQ(go(*answered, json::object(), "u"), (json{{"answer", "yes"}, {"log", {"in", "ask", "side"}}}));
}

TEST_P(Resume, SendTasksKeepTheirInputsAcrossAResume) {
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    StateGraph g(log_and({}));
    // plan schedules two work tasks through "__sends__", each with its own input.
    g.add_node("plan", node([](const json&) {
        return json{{"__sends__", {{{"node", "work"}, {"input", {{"item", "x"}}}}, {{"node", "work"}, {"input", {{"item", "y"}}}}}}};
    }));
    // "lost" appears only if a task comes back without its input.
    g.add_node("work", node([](const json& in) { return json{{"log", in.value("item", std::string("lost"))}}; }));
    g.set_entry_point("plan");
    CompileOptions options;
    options.checkpointer = saver;
    // Stopping before work makes the send tasks cross a checkpoint before they run.
    options.interrupt_before = {"work"};
    auto graph = g.compile(options);
    go(*graph, {{"log", "in"}}, "t");
    // After the resume, each task still gets its own item, so x and y are logged in send order.
    EXPECT_EQ(go(*graph, json::object(), "t"), (json{{"log", {"in", "x", "y"}}}));
}

// Branches of one step that stop to ask: the host's answers, given in the
// order of the questions, reach the branches that asked them, whichever
// place the asking branch has in the step.
TEST_P(Resume, EachAnswerReachesTheBranchThatAsked) {
    struct Case {
        const char* name;
        // Any of "a", "b", "c" listed here raises a question; the rest only log their name.
        std::vector<std::string> askers;  // of the branches a, b, c
        bool asks_twice;                  // each asker has a second question after its first
        json expected_log;
    };
    const std::vector<Case> cases = {
        {"the second branch asks", {"b"}, false, json::array({"in", "a", "b:yes-1", "c"})},
        {"the last branch asks", {"c"}, false, json::array({"in", "a", "b", "c:yes-1"})},
        {"two branches ask", {"a", "c"}, false, json::array({"in", "a:yes-1", "b", "c:yes-2"})},
        {"the second branch asks twice, answered at once", {"b"}, true, json::array({"in", "a", "b:yes-1+yes-2", "c"})},
    };
    // Every case uses a fresh saver and graph, so no case's thread state leaks into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto saver = std::make_shared<checkpoint::MemorySaver>();
        StateGraph g(log_and({}));
        for (const std::string branch : {"a", "b", "c"}) {
            const bool asks = std::find(c.askers.begin(), c.askers.end(), branch) != c.askers.end();
            g.add_node(branch, node([branch, asks, twice = c.asks_twice](const json&) {
                if (!asks) return json{{"log", branch}};
                // On the first run interrupt stops the node; on the resume it returns the queued
                // answer meant for this question.
                std::string answer = trellis::interrupt("ok?").get<std::string>();
                // A second question is reached only once the first has an answer, so the first run
                // reports one question per asker.
                if (twice) answer += "+" + trellis::interrupt("sure?").get<std::string>();
                return json{{"log", branch + ":" + answer}};
            }));
            // All three branches start from START in the same superstep.
            g.add_edge(START, branch);
        }
        g.set_entry_point("a");
        CompileOptions options;
        options.checkpointer = saver;
        auto graph = g.compile(options);
        json first = go(*graph, json{{"log", "in"}}, "ask");
        ASSERT_TRUE(first.contains("__interrupt__"));
        // One question per asker, whether or not it asks twice.
        ASSERT_EQ(first["__interrupt__"].size(), c.askers.size());
        auto latest = saver->get({"ask", std::nullopt});
        ASSERT_TRUE(latest);
        json answers = json::array();
        // One answer per question, queued in question order. With "a" and "c" asking, a gets yes-1
        // and c gets yes-2; a branch that asks twice gets yes-1 and then yes-2 in a single resume.
        const std::size_t count = c.askers.size() * (c.asks_twice ? 2 : 1);
        for (std::size_t k = 1; k <= count; ++k) answers.push_back("yes-" + std::to_string(k));
        latest->metadata["__resume_queue__"] = answers;
        saver->put({"ask", std::nullopt}, *latest);
        // One resume must answer every question and finish the step.
        json second = go(*graph, json::object(), "ask");
        EXPECT_FALSE(second.contains("__interrupt__")) << second.dump();
        EXPECT_EQ(second["log"], c.expected_log);
    }
}

// A caller's input holding bytes that are not UTF-8 is run and checkpointed
// on disk (repaired there), and the thread resumes from that checkpoint.
TEST_P(Resume, InputThatIsNotUtf8IsCheckpointedOnDiskRepaired) {
    vesko::testing::TempDir dir;
    // A FileSaver is used so the input goes through the on-disk checkpoint text.
    auto saver = std::make_shared<checkpoint::FileSaver>(dir.path() / "store");
    auto graph = chain_graph(saver, {}, {"a"});
    json first;
    // Bytes that aren't UTF-8 must not make the run or the checkpoint write throw.
    ASSERT_NO_THROW(first = go(*graph, json{{"log", "in \xff\xc3 put"}}, "bytes"));
    EXPECT_EQ(first.value("__interrupt__", ""), "after:a");
    json second;
    ASSERT_NO_THROW(second = go(*graph, json::object(), "bytes"));
    // The resumed state holds the repaired text, with replacement characters where the bad bytes
    // were, followed by a, b, c.
    EXPECT_EQ(second["log"], json::parse("[\"in \\ufffd\\ufffd put\", \"a\", \"b\", \"c\"]"));
}

TEST(ResumeProcesses, CheckpointsWrittenByOneProcessResumeUnchangedInAnother) {
    // "file" keeps the checkpoints as a FileSaver directory; "memory" has the child carry a
    // MemorySaver's content in memory.json.
    for (const std::string kind : {"file", "memory"}) {
        SCOPED_TRACE(kind);
        vesko::testing::TempDir dir;
        // Each call is a separate process: the child program with the kind, the directory,
        // thread-1, the quoted input and an optional quoted resume value. A nonzero status fails
        // the test, and stdout is parsed as the run's JSON result.
        auto child = [&](const std::string& input, const std::string& resume = "") {
            std::string cmd = std::string(VESKO_RESUME_CHILD) + " " + kind + " " + dir.str() + " thread-1 " +
                              vesko::testing::sh_quote(input);
            if (!resume.empty()) cmd += " " + vesko::testing::sh_quote(resume);
            auto result = vesko::testing::run_command(cmd);
            EXPECT_EQ(result.status, 0) << result.out;
            return json::parse(result.out);
        };
        // What this process reads of the store, as checkpoint JSON texts.
        auto stored_texts = [&]() {
            std::vector<std::string> texts;
            if (kind == "file") {
                for (const auto& cp : checkpoint::FileSaver(dir.path()).list("thread-1")) texts.push_back(cp.to_json().dump());
            } else {
                // Each stored text is parsed and serialized again and must equal the original
                // exactly, so the from_json/to_json round trip loses nothing.
                for (const json& text : json::parse(vesko::testing::read_text(dir / "memory.json"))) {
                    texts.push_back(checkpoint::Checkpoint::from_json(json::parse(text.get<std::string>())).to_json().dump());
                    EXPECT_EQ(texts.back(), text.get<std::string>()) << "read back unchanged";
                }
            }
            return texts;
        };
        // The first process runs ask and stops at approve's question, with approve and side
        // pending.
        json paused = child(R"({"log":"start"})");
        EXPECT_EQ(paused["__interrupt__"], (json{{{"id", "approve:1:0:0"}, {"value", "approve?"}}}));
        EXPECT_EQ(paused["__next__"], (json{"approve", "side"}));
        auto first = stored_texts();
        ASSERT_EQ(first.size(), 2u);

        // The second process answers "yes" through the resume queue and runs until the stop before
        // act.
        json before_act = child("{}", R"("yes")");
        EXPECT_EQ(before_act["__interrupt__"], "before:act");
        // The third process runs act and finish. act shows the answer as dumped JSON, hence the
        // quotes.
        json done = child("{}");
        EXPECT_EQ(done, (json{{"answer", "yes"}, {"log", {"start", "ask", "approve", "side", "act:\"yes\"", "finish"}}}));
        auto all = stored_texts();
        ASSERT_GE(all.size(), first.size());
        // After two more processes wrote to the store, the first two checkpoints are still
        // byte-identical.
        EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 2), first) << "earlier checkpoints stay as written";
        // The last checkpoint is step 4: ask, the approve/side step, act, finish.
        EXPECT_EQ(json::parse(all.back())["step"], 4);
    }
}

namespace {

// A saver whose puts take a random while, to shake out unordered saves.
struct SlowSaver : checkpoint::MemorySaver {
    // The number of upcoming puts that throw instead of storing.
    std::atomic<int> fail_puts{0};
    void put(const checkpoint::CheckpointConfig& config, const checkpoint::Checkpoint& cp) override {
        thread_local std::mt19937 random{std::random_device{}()};
        // A random pause of up to 3 ms per put, so saves issued in order can finish out of order
        // unless the runtime orders them.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        if (fail_puts.load() > 0) {
            fail_puts.fetch_sub(1);
            // The throw comes before MemorySaver::put, so that checkpoint is lost.
            throw std::runtime_error("disk full");
        }
        MemorySaver::put(config, cp);
    }
};

// The steps of the thread's checkpoints, in the order list returns them.
std::vector<std::int32_t> steps_of(checkpoint::BaseCheckpointSaver& saver, const std::string& thread) {
    std::vector<std::int32_t> steps;
    for (const auto& cp : saver.list(thread)) steps.push_back(cp.step);
    return steps;
}

}  // namespace

// Every mode and both paths must have all three checkpoints stored in step order by the time run
// returns.
TEST(CheckpointModes, EveryModeStoresTheSameCheckpointsInOrderBeforeTheRunReturns) {
    for (int mode : {0, 1, 2}) {
        for (Path path : {Path::sync, Path::async}) {
            SCOPED_TRACE(std::to_string(mode) + path_name(path));
            auto saver = std::make_shared<SlowSaver>();
            auto graph = chain_graph(saver, {}, {}, mode);
            run(*graph, {{"log", "in"}}, on_thread("t"), path);
            EXPECT_EQ(steps_of(*saver, "t"), (std::vector<std::int32_t>{1, 2, 3})) << "all saved, in order, at return";
            EXPECT_EQ(graph->get_state(on_thread("t")), (json{{"log", {"in", "a", "b", "c"}}}));
        }
    }
    auto saver = std::make_shared<SlowSaver>();
    // Mode 5 is no known mode; the run still completes but stores no checkpoint.
    run(*chain_graph(saver, {}, {}, 5), {{"log", "in"}}, on_thread("t"), Path::sync);
    EXPECT_TRUE(saver->list("t").empty()) << "an unknown mode stores nothing";
}

TEST(CheckpointModes, ALostCheckpointFailsTheRunAfterEveryOtherOneWasTried) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        auto saver = std::make_shared<SlowSaver>();
        // Only the first put fails, which is step 1's checkpoint.
        saver->fail_puts = 1;
        auto graph = chain_graph(saver, {}, {}, mode);
        try {
            run(*graph, {{"log", "in"}}, on_thread("t"), Path::sync);
            FAIL() << "a run whose checkpoint was lost must not report success";
        } catch (const std::runtime_error& e) {
            // The save failure surfaces only after the run, as the run's error.
            EXPECT_STREQ(e.what(), "disk full");
        }
        // Steps 2 and 3 were still saved after step 1's put failed.
        EXPECT_EQ(steps_of(*saver, "t"), (std::vector<std::int32_t>{2, 3}));
    }
    // A failing run still stores the checkpoints of the steps it completed.
    auto saver = std::make_shared<SlowSaver>();
    StateGraph g(log_and({}));
    g.add_node("a", logging_node("a")).add_node("boom", node([](const json&) -> json { throw std::runtime_error("no"); }));
    g.add_edge("a", "boom").set_entry_point("a");
    CompileOptions options;
    options.checkpointer = saver;
    options.checkpoint_mode = 2;
    // a completes step 1 and boom throws in step 2; the node's error fails the run.
    EXPECT_THROW(run(*g.compile(options), {{"log", "in"}}, on_thread("t"), Path::sync), std::runtime_error);
    // Step 1's checkpoint is kept even though the run failed.
    EXPECT_EQ(steps_of(*saver, "t"), (std::vector<std::int32_t>{1}));
}

TEST(ConcurrentRuns, RunsOfOneGraphNeverMixTheirSaves) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        auto saver = std::make_shared<SlowSaver>();
        auto graph = chain_graph(saver, {}, {}, mode);
        boost::asio::thread_pool pool(4);
        std::vector<std::future<json>> results;
        // Twelve runs of one compiled graph on four threads, each on its own thread id, against
        // one slow saver.
        for (int i = 0; i < 12; ++i) {
            results.push_back(boost::asio::co_spawn(
                pool, graph->ainvoke({{"log", "run" + std::to_string(i)}}, on_thread("t" + std::to_string(i))),
                boost::asio::use_future));
        }
        for (int i = 0; i < 12; ++i) {
            // A bounded wait, so a hang fails the test instead of blocking it forever.
            ASSERT_EQ(results[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
            const std::string thread = "t" + std::to_string(i);
            EXPECT_EQ(results[i].get(), (json{{"log", {"run" + std::to_string(i), "a", "b", "c"}}}));
            EXPECT_EQ(steps_of(*saver, thread), (std::vector<std::int32_t>{1, 2, 3}));
            for (const auto& cp : saver->list(thread)) {
                // Every checkpoint of a thread must start its log with that run's own input.
                EXPECT_EQ(cp.channel_values.at("log")[0], "run" + std::to_string(i)) << "a save of another run";
            }
        }
        // join comes after every future has been read.
        pool.join();
    }
}
