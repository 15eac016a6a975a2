// The cost of one text turn run on the agent frameworks with the turn engine
// as their chat model, beside the same turn run on the engine alone (the
// classic one-shot road), both against the scripted model server with no
// delays, in the same run:
//   classic_us  one engine session with one text turn, drained;
//   bridge_us   one host turn on the graph agent whose model node is the
//               engine (a new thread each time, so the graph is built and
//               its in-memory checkpoints written, as in a one-shot process);
//   overhead_us bridge_us - classic_us: what the frameworks add per turn;
//   ratio       bridge_us / classic_us.
// Times are means over each benchmark iteration, in microseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "agents_bridge/host_turn_runner.hpp"
#include "agents_bridge/query_chat_model.hpp"
#include "model_server.hpp"
#include "query/session.hpp"

namespace {

using nlohmann::json;
using vesko::query::Session;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 20;

double micros_since(Clock::time_point start, int count) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

void run_classic(const Session::Options& o) {
    auto s = Session::open(o);
    for (;;) {
        if (s->next_event(1000)) continue;
        if (s->state() != Session::State::running) break;
    }
    while (s->next_event(0)) {
    }
    if (s->state() != Session::State::done) throw std::runtime_error("bench: session did not end done");
}

void BM_bridge_turn(benchmark::State& state) {
    vesko::testing::ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"text", "answer"}}})}});
    server.start();
    Session::Options classic;
    classic.api_key = "k";
    classic.base_url = server.base_url();
    classic.transport = "anthropic";
    classic.model = "scripted-model";
    classic.max_retries = 0;
    classic.prompt = "benchmark prompt";

    vesko::agents_bridge::HostTurnSpec spec;
    spec.model_config.model = "scripted-model";
    spec.model_config.api_key = "k";
    spec.model_config.base_url = server.base_url();
    spec.model_config.max_attempts = 0;
    vesko::agents_bridge::enable_native_query_model(spec);
    int thread = 0;
    auto run_bridge = [&] {
        spec.thread_id = "bench-" + std::to_string(thread++);
        const auto r = vesko::agents_bridge::run_host_turn(spec, "benchmark prompt", {});
        if (!r.ok || r.text != "answer") throw std::runtime_error("bench: host turn failed: " + r.error);
    };
    run_classic(classic);  // warm both roads up
    run_bridge();

    double classic_us = 0, bridge_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) run_classic(classic);
        classic_us += micros_since(start, kBatch);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) run_bridge();
        bridge_us += micros_since(start, kBatch);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["classic_us"] = classic_us / n;
    state.counters["bridge_us"] = bridge_us / n;
    state.counters["overhead_us"] = (bridge_us - classic_us) / n;
    state.counters["ratio"] = classic_us > 0 ? bridge_us / classic_us : 0;
}
BENCHMARK(BM_bridge_turn)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
