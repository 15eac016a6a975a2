// The graph runtime: one superstep over 1000 nodes (reported per node) on the
// blocking and the awaitable path, and a checkpoint round trip (build from a
// run's channels, JSON text, read back, restore) through the in-memory saver,
// and the restore of long conversations alone.
#include <benchmark/benchmark.h>

#include <memory>

#include "corvane/runnable.hpp"
#include "trellis/channels/channel.hpp"
#include "trellis/checkpoint/checkpoint.hpp"
#include "trellis/checkpoint/saver.hpp"
#include "trellis/compiled_graph.hpp"
#include "trellis/graph.hpp"

using json = nlohmann::json;
using namespace trellis;

namespace {

constexpr int kNodes = 1000;

// START fans out to kNodes nodes, each writing its own last-value channel, so
// one superstep runs every node and applies kNodes writes.
std::shared_ptr<CompiledGraph> wide_graph() {
    channels::ChannelMap state;
    for (int i = 0; i < kNodes; ++i) state.emplace("c" + std::to_string(i), std::make_unique<channels::LastValue>());
    StateGraph g(std::move(state));
    for (int i = 0; i < kNodes; ++i) {
        const std::string name = "n" + std::to_string(i);
        g.add_node(name, std::make_shared<corvane::RunnableLambda<json, json>>(
                             [channel = "c" + std::to_string(i)](const json&, const corvane::RunnableConfig&) {
                                 return json{{channel, 1}};
                             }));
        g.add_edge(START, name);
    }
    g.set_entry_point("n0");
    return g.compile();
}

void BM_SuperstepThousandNodes(benchmark::State& state) {
    auto graph = wide_graph();
    const bool awaitable = state.range(0) == 1;
    for (auto _ : state) {
        json out = awaitable ? corvane::run_sync(graph->ainvoke(json::object(), {}))
                             : graph->invoke(json::object(), {});
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
    state.SetLabel(awaitable ? "awaitable, items = nodes" : "blocking, items = nodes");
}
BENCHMARK(BM_SuperstepThousandNodes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

checkpoint::Checkpoint conversation_checkpoint(int messages) {
    checkpoint::Checkpoint cp;
    cp.id = "00000000-0000-4000-8000-000000000000";
    json log = json::array();
    for (int i = 0; i < messages; ++i) {
        log.push_back({{"content", std::string(200, 'x')}, {"id", "m" + std::to_string(i)}, {"type", i % 2 ? "ai" : "human"}});
    }
    cp.channel_values["messages"] = log;
    cp.channel_versions["messages"] = messages;
    cp.versions_seen["agent"] = {{"messages", messages}};
    cp.next_active = {"agent"};
    cp.step = messages;
    return cp;
}

void BM_CheckpointRoundTrip(benchmark::State& state) {
    const checkpoint::Checkpoint cp = conversation_checkpoint(static_cast<int>(state.range(0)));
    auto saver = std::make_shared<checkpoint::MemorySaver>();
    channels::MessagesChannel channel;
    for (auto _ : state) {
        const std::string text = cp.to_json().dump();
        saver->put({"t", std::nullopt}, checkpoint::Checkpoint::from_json(json::parse(text)));
        auto back = saver->get({"t", std::nullopt});
        auto restored = channel.empty_clone();
        restored->update({back->channel_values.at("messages")});
        benchmark::DoNotOptimize(restored);
        saver->delete_thread("t");
        state.counters["bytes"] = static_cast<double>(text.size());
    }
}
BENCHMARK(BM_CheckpointRoundTrip)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

// Restoring a long conversation whose messages all carry ids: each message is
// merged by id, so the cost per message must stay flat as the conversation grows.
void BM_RestoreConversationPerMessage(benchmark::State& state) {
    const checkpoint::Checkpoint cp = conversation_checkpoint(static_cast<int>(state.range(0)));
    const json& stored = cp.channel_values.at("messages");
    for (auto _ : state) {
        channels::MessagesChannel channel;
        channel.update({stored});
        benchmark::DoNotOptimize(channel.value);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RestoreConversationPerMessage)->Arg(200)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
