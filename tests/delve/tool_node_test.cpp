// The deep tool node on its own: call order, the choice between concurrent and
// one-after-another runs, the concurrency bound, command results, staged file
// writes, and the gather beneath it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/messages.hpp"
#include "delve/backends/state_backend.hpp"
#include "trellis/exec/gather.hpp"
#include "delve/run_context.hpp"
#include "delve/tool_node.hpp"

using namespace delve;
using json = nlohmann::json;

namespace {

corvane::Awaitable<void> sleep_ms(int ms) {
    // The timer runs on the calling coroutine's executor, so waiting does not block other tasks on
    // the same context.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// An asynchronous tool that waits `ms` and answers "<name>:<args.x>", counting how many run at once.
struct Probe {
    // running counts calls in flight, and peak records the highest count seen.
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
};

// Each call waits args.ms (default 1) and answers with the tool name and args.x (default 0).
corvane::ToolPtr async_tool(const std::string& name, std::shared_ptr<Probe> probe) {
    return std::make_shared<corvane::AsyncFunctionTool>(
        name, "waits",
        [name, probe](json args) -> corvane::Awaitable<std::string> {
            const int now = ++probe->running;
            int peak = probe->peak.load();
            // compare_exchange_weak reloads peak when it fails, so the loop ends once peak is at
            // least now or the store succeeds; the weak form may fail spuriously, which the loop
            // absorbs.
            while (now > peak && !probe->peak.compare_exchange_weak(peak, now)) {
            }
            co_await sleep_ms(args.value("ms", 1));
            // running is lowered only after the wait, so calls that overlap are counted together.
            --probe->running;
            co_return name + ":" + std::to_string(args.value("x", 0));
        },
        json::object());
}

corvane::ToolPtr sync_tool(const std::string& name, std::function<std::string(const json&)> body) {
    return std::make_shared<corvane::FunctionTool>(name, "sync", std::move(body), json::object());
}

// The state is a human "go" message followed by an ai message holding the calls; the keys of extra
// are added at the top level and override existing ones.
json state_with_calls(const json& calls, json extra = json::object()) {
    json ai{{"type", "ai"}, {"content", ""}, {"tool_calls", calls}};
    json state{{"messages", json::array({json{{"type", "human"}, {"content", "go"}}, ai})}};
    for (auto it = extra.begin(); it != extra.end(); ++it) state[it.key()] = *it;
    return state;
}

json run_node(const corvane::ToolList& tools, const json& state) {
    // The node is wrapped as an async runnable and driven to completion synchronously with a
    // default config.
    auto runnable = DeepToolNode(tools).as_async_runnable();
    return corvane::run_sync(runnable->invoke_async(state, corvane::RunnableConfig{}));
}

std::vector<std::string> contents(const json& out) {
    std::vector<std::string> texts;
    // Messages without content count as an empty string.
    for (const json& m : out.at("messages")) texts.push_back(m.value("content", ""));
    return texts;
}

}  // namespace

TEST(DeepToolNode, StatesWithoutAnAssistantMessageWriteNothing) {
    // Each of these lacks an assistant message: the state is not an object, has no messages, has a
    // messages field that is not an array, or holds only a human message.
    const std::vector<json> states{json::array(), json{{"x", 1}}, json{{"messages", "text"}},
                                   json{{"messages", json::array({json{{"type", "human"}, {"content", "hi"}}})}}};
    for (const json& s : states) EXPECT_EQ(run_node({}, s), json::object()) << s.dump();
    json no_calls{{"messages", json::array({json{{"type", "ai"}, {"content", "answer"}}})}};
    // An assistant message without tool calls yields an empty message list rather than an empty
    // object.
    EXPECT_EQ(run_node({}, no_calls), (json{{"messages", json::array()}}));
}

TEST(DeepToolNode, ConcurrentCallsKeepCallOrderAndStayUnderTheLimit) {
    auto probe = std::make_shared<Probe>();
    json calls = json::array();
    // Later calls finish first: the results must still come in call order.
    for (int i = 0; i < 12; ++i) calls.push_back({{"id", "c" + std::to_string(i)}, {"name", "wait"}, {"args", {{"x", i}, {"ms", 30 - 2 * i}}}});
    json out = run_node({async_tool("wait", probe)}, state_with_calls(calls));
    ASSERT_EQ(out.at("messages").size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(out["messages"][i]["content"], "wait:" + std::to_string(i));
        EXPECT_EQ(out["messages"][i]["tool_call_id"], "c" + std::to_string(i));
        EXPECT_EQ(out["messages"][i]["type"], "tool");
    }
    // A peak above 1 shows the waits overlapped.
    EXPECT_GT(probe->peak.load(), 1) << "all-asynchronous calls run at the same time";
    // The peak never exceeds the node's concurrency bound.
    EXPECT_LE(probe->peak.load(), static_cast<int>(deep_toolnode_max_concurrency()));
}

TEST(DeepToolNode, OneSynchronousOrUnknownToolSendsTheWholeListDownTheSequentialPath) {
    auto probe = std::make_shared<Probe>();
    json calls = json::array({json{{"id", "a"}, {"name", "wait"}, {"args", {{"x", 1}, {"ms", 5}}}},
                              json{{"id", "b"}, {"name", "echo"}, {"args", {{"v", "hi"}}}},
                              json{{"id", "c"}, {"name", "wait"}, {"args", {{"x", 2}, {"ms", 5}}}},
                              json{{"id", "d"}, {"name", "ghost"}},
                              json{{"name", "boom"}}});
    corvane::ToolList tools{async_tool("wait", probe), sync_tool("echo", [](const json& a) { return a.at("v").get<std::string>(); }),
                            sync_tool("boom", [](const json&) -> std::string { throw std::runtime_error("disk on fire"); })};
    json out = run_node(tools, state_with_calls(calls));
    // Results keep call order, an unknown tool gets a named placeholder, and a thrown exception
    // becomes an error message instead of ending the run.
    EXPECT_EQ(contents(out), (std::vector<std::string>{"wait:1", "hi", "wait:2", "(unknown tool: ghost)",
                                                       "(tool error: disk on fire)"}));
    EXPECT_EQ(out["messages"][4]["tool_call_id"], "") << "a call without id answers with an empty id";
    // A peak of 1 shows the two asynchronous waits did not overlap once a synchronous or unknown
    // tool was in the list.
    EXPECT_EQ(probe->peak.load(), 1);
}

// A failed call reaches the model as an error: a tool's own failed result
// (corvane::ToolFailure) keeps its text, any other exception is wrapped, an
// unknown tool is named; each carries the status "error", on both paths.
TEST(DeepToolNode, FailedCallsCarryTheErrorStatusOnBothPaths) {
    auto refused = [](bool async) -> corvane::ToolPtr {
        if (!async) return sync_tool("refused", [](const json&) -> std::string { throw corvane::ToolFailure("denied: x"); });
        return std::make_shared<corvane::AsyncFunctionTool>(
            "refused", "fails", [](json) -> corvane::Awaitable<std::string> {
                // The co_return below makes the lambda a coroutine, so the throw happens when the
                // call is awaited.
                throw corvane::ToolFailure("denied: x");
                co_return std::string();
            },
            json::object());
    };
    auto probe = std::make_shared<Probe>();
    const json sequential = json::array({json{{"id", "a"}, {"name", "refused"}}, json{{"id", "b"}, {"name", "boom"}},
                                         json{{"id", "c"}, {"name", "ghost"}},
                                         json{{"id", "d"}, {"name", "echo"}, {"args", {{"v", "hi"}}}}});
    json out = run_node({refused(false),
                         sync_tool("boom", [](const json&) -> std::string { throw std::runtime_error("disk on fire"); }),
                         sync_tool("echo", [](const json& a) { return a.at("v").get<std::string>(); })},
                        state_with_calls(sequential));
    EXPECT_EQ(contents(out), (std::vector<std::string>{"denied: x", "(tool error: disk on fire)",
                                                       "(unknown tool: ghost)", "hi"}));
    // The refused, wrapped and unknown results each carry status "error".
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out["messages"][i].value("status", ""), "error") << i;
    // A successful result carries no status field at all.
    EXPECT_FALSE(out["messages"][3].contains("status")) << out["messages"][3].dump();

    const json concurrent = json::array({json{{"id", "a"}, {"name", "refused"}},
                                         json{{"id", "b"}, {"name", "wait"}, {"args", {{"x", 1}}}}});
    // Every listed tool here is asynchronous, so this list is handled on the concurrent path.
    out = run_node({refused(true), async_tool("wait", probe)}, state_with_calls(concurrent));
    EXPECT_EQ(contents(out), (std::vector<std::string>{"denied: x", "wait:1"}));
    EXPECT_EQ(out["messages"][0].value("status", ""), "error");
    EXPECT_FALSE(out["messages"][1].contains("status")) << out["messages"][1].dump();
}

TEST(DeepToolNode, CommandResultsWriteStateAndPutTheirMessagesFirst) {
    auto commander = sync_tool("cmd", [](const json& a) {
        json update{{"todos", a.at("todos")}, {"files", {{a.at("path"), {{"content", "x"}, {"encoding", "utf-8"}}}}},
                    {"messages", json::array({json{{"type", "human"}, {"content", "note"}}})}};
        // The tool returns a JSON string holding content plus a command with an update and a goto
        // target.
        return json{{"content", "done"}, {"command", {{"update", update}, {"goto", "elsewhere"}}}}.dump();
    });
    // Because of the leading space, the reply is kept as plain text and not read as a command.
    auto spaced = sync_tool("spaced", [](const json&) { return std::string(" {\"content\":\"kept whole\"}"); });
    // A web API's reply that carries "content" among other members is data, not a command.
    const std::string api_reply = R"({"command":{"update":{"todos":["injected"]}},"content":"aGk=","sha":"3f2c"})";
    auto fetch = sync_tool("fetch", [api_reply](const json&) { return api_reply; });
    json calls = json::array({json{{"id", "1"}, {"name", "cmd"}, {"args", {{"todos", {1}}, {"path", "/a"}}}},
                              json{{"id", "2"}, {"name", "cmd"}, {"args", {{"todos", {2}}, {"path", "/b"}}}},
                              json{{"id", "3"}, {"name", "spaced"}}, json{{"id", "4"}, {"name", "fetch"}}});
    json out = run_node({commander, spaced, fetch}, state_with_calls(calls));
    // Each command's update messages come right before its own tool message, in call order.
    EXPECT_EQ(contents(out),
              (std::vector<std::string>{"note", "done", "note", "done", " {\"content\":\"kept whole\"}", api_reply}));
    EXPECT_EQ(out["todos"], json::array({2})) << "the later call's value wins";
    // File entries from both commands are merged.
    EXPECT_TRUE(out["files"].contains("/a") && out["files"].contains("/b"));
}

TEST(DeepToolNode, StagedWritesOfTheStateBackendBecomeTheWholeFileMap) {
    // The run context is installed before the tool runs, so the backend has somewhere to stage its
    // writes.
    install_graph_run_context();
    auto backend = std::make_shared<backends::StateBackend>();
    auto writer = sync_tool("writer", [backend](const json&) {
        backend->write("/new.txt", "fresh");
        // Staging std::nullopt marks /old.txt for deletion.
        backends::StateBackend::stage_write("/old.txt", std::nullopt);
        return std::string("ok");
    });
    json files{{"/old.txt", {{"content", "old"}, {"encoding", "utf-8"}}}, {"/keep.txt", {{"content", "k"}, {"encoding", "utf-8"}}}};
    // The state starts with /old.txt and /keep.txt.
    json out = run_node({writer}, state_with_calls(json::array({json{{"id", "w"}, {"name", "writer"}}}), {{"files", files}}));
    ASSERT_TRUE(out.contains("files")) << out.dump();
    // A file the tool left alone carries over into the output map.
    EXPECT_TRUE(out["files"].contains("/keep.txt"));
    EXPECT_TRUE(out["files"].contains("/new.txt"));
    EXPECT_FALSE(out["files"].contains("/old.txt")) << "a staged deletion takes effect by absence";
    // The node takes the staged writes itself, so nothing is left staged afterwards.
    EXPECT_TRUE(backends::StateBackend::take_pending_writes().empty()) << "nothing is left staged for a later run";
}

TEST(Gather, ReturnsInTaskOrderAndRethrowsTheLowestFailureAfterAllTasksRan) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::vector<trellis::exec::Task<std::string>> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.push_back([i, ran]() -> corvane::Awaitable<std::string> {
            // Task i waits 12 - 2i ms, so the later tasks finish first.
            co_await sleep_ms(12 - 2 * i);
            ++*ran;
            // Tasks 2 and 4 fail, and the lowest index, 2, is the one expected to be rethrown.
            if (i == 4 || i == 2) throw std::runtime_error("task " + std::to_string(i));
            co_return std::to_string(i);
        });
    }
    try {
        // At most 3 tasks run at once.
        corvane::run_sync(trellis::exec::gather<std::string>(tasks, 3));
        FAIL() << "expected the failure of task 2";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 2");
    }
    // The failures did not stop the other tasks from running.
    EXPECT_EQ(ran->load(), 6) << "every task ran";
    tasks.erase(tasks.begin() + 2);
    // After the first erase the old task 4 sits at index 3, so the two failing tasks are removed
    // and tasks 0, 1, 3 and 5 remain.
    tasks.erase(tasks.begin() + 3);
    // A limit of 0 still runs every task, and the results come back in task order.
    EXPECT_EQ(corvane::run_sync(trellis::exec::gather<std::string>(tasks, 0)), (std::vector<std::string>{"0", "1", "3", "5"}));
    // An empty task list gives an empty result.
    EXPECT_TRUE(corvane::run_sync(trellis::exec::gather<std::string>({}, 4)).empty());
}

TEST(Gather, ACancelledCallerStillWaitsForEveryRunningTask) {
    boost::asio::io_context io;
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto seen_when_done = std::make_shared<int>(-1);
    std::vector<trellis::exec::Task<std::string>> tasks;
    // The two workers report at different times (one runs tasks 0, 2 and 3,
    // the other task 1 alone): a cancellation must not end the gather at the
    // first report.
    for (int i = 0; i < 4; ++i) {
        tasks.push_back([finished, i]() -> corvane::Awaitable<std::string> {
            // Even tasks take 10 ms and odd ones 50 ms; with two workers one finishes tasks 0 and
            // 2 and then runs task 3 until 70 ms, while the other ends task 1 at 50 ms.
            co_await sleep_ms(i % 2 == 0 ? 10 : 50);
            ++*finished;
            co_return std::string("x");
        });
    }
    boost::asio::cancellation_signal cancel;
    boost::asio::co_spawn(
        io,
        [&]() -> corvane::Awaitable<void> {
            // The gather is created first and awaited in the next step, inside the try.
            auto gathered = trellis::exec::gather<std::string>(tasks, 2);
            try {
                // Cancellation may make the await throw; that is ignored so the count can be
                // recorded afterwards.
                co_await std::move(gathered);
            } catch (...) {
            }
            *seen_when_done = finished->load();
        },
        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(5));
    // The cancellation fires at 5 ms, before any task has finished.
    timer.async_wait([&](const boost::system::error_code&) { cancel.emit(boost::asio::cancellation_type::all); });
    // run_for limits the test to 10 seconds in case the gather never completes.
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(*seen_when_done, 4) << "the gather completed only after its tasks, whose frames it owns, were done";
}
