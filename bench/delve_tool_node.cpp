// The deep tool node with many tool calls in one step: the calls of one
// assistant message run concurrently (all tools asynchronous, at most 8 at
// once by default) beside the same calls run one after another (the same tool
// bodies behind a wrapper that reports itself synchronous). Each tool waits
// on a timer for the given milliseconds, standing in for I/O; 0 ms measures
// the node's own cost per call.
#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/tools.hpp"
#include "delve/tool_node.hpp"

using json = nlohmann::json;

namespace {

corvane::Awaitable<std::string> wait_then_answer(json args) {
    const int ms = args.value("ms", 0);
    if (ms > 0) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
        auto wait = timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait);
    }
    co_return std::string("result ") + std::to_string(args.value("i", 0));
}

corvane::ToolPtr waiting_tool() {
    return std::make_shared<corvane::AsyncFunctionTool>("fetch", "waits, then answers", wait_then_answer, json::object());
}

// The same tool, offered as synchronous: the node then runs its calls one after another.
class OneAtATime : public corvane::BaseTool {
public:
    explicit OneAtATime(corvane::ToolPtr inner)
        : corvane::BaseTool(inner->name, inner->description, inner->args_schema), inner_(std::move(inner)) {}
    std::string invoke(const json& args, const corvane::RunnableConfig& config) override { return inner_->invoke(args, config); }

private:
    corvane::ToolPtr inner_;
};

json step_with_calls(int calls, int ms) {
    json tool_calls = json::array();
    for (int i = 0; i < calls; ++i) {
        tool_calls.push_back({{"id", "c" + std::to_string(i)}, {"name", "fetch"}, {"args", {{"i", i}, {"ms", ms}}}});
    }
    return json{{"messages", json::array({json{{"type", "human"}, {"content", "go"}},
                                          json{{"type", "ai"}, {"content", ""}, {"tool_calls", tool_calls}}})}};
}

void run_node(benchmark::State& state, corvane::ToolPtr tool) {
    const int calls = static_cast<int>(state.range(0));
    const json input = step_with_calls(calls, static_cast<int>(state.range(1)));
    auto node = delve::DeepToolNode({std::move(tool)}).as_async_runnable();
    for (auto _ : state) {
        json out = corvane::run_sync(node->invoke_async(input, corvane::RunnableConfig{}));
        if (out["messages"].size() != static_cast<std::size_t>(calls)) state.SkipWithError("missing tool messages");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * calls);
    state.counters["limit"] = static_cast<double>(delve::deep_toolnode_max_concurrency());
}

void BM_ToolNodeConcurrent(benchmark::State& state) { run_node(state, waiting_tool()); }
void BM_ToolNodeOneAfterAnother(benchmark::State& state) { run_node(state, std::make_shared<OneAtATime>(waiting_tool())); }

// {calls per step, milliseconds each call waits}
#define TOOL_NODE_ARGS ->Args({64, 0})->Args({64, 2})->Args({256, 2})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ToolNodeConcurrent) TOOL_NODE_ARGS;
BENCHMARK(BM_ToolNodeOneAfterAnother) TOOL_NODE_ARGS;

}  // namespace

BENCHMARK_MAIN();
