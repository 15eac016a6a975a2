// Makespan of a per-task cluster run over one slow node, with and without
// speculative backups. The fleet has a fast node and a slow one (each 2
// slots); every attempt sleeps 20 ms on the fast node and 400 ms on the slow
// one. Without speculation the run lasts as long as the slow node's
// attempts; with it, stragglers get a backup on the fast node once they pass
// the adaptive threshold (1.5 x the median attempt), and the run ends when
// every task has its first result. The losing attempts are handed off and
// joined outside the timed region.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "cluster/executor.hpp"

namespace {

using namespace vesko::cluster;

class SleepyNodes : public ITransport {
public:
    TaskResult run(const NodeSpec& node, const TaskSpec& task) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(node.id == "slow" ? 400 : 20));
        TaskResult r;
        r.task_id = task.id;
        r.node_id = node.id;
        r.ok = true;
        r.output = task.id;
        return r;
    }
    NodeHealth health(const NodeSpec& node) override { return {node.id, NodeState::online, 0, 2, 0, 0}; }
};

void BM_SlowNodeMakespan(benchmark::State& state) {
    const bool speculative = state.range(0) != 0;
    FleetSpec fleet;
    for (const char* id : {"fast", "slow"}) {
        NodeSpec n;
        n.id = id;
        n.max_parallel = 2;
        fleet.nodes.push_back(n);
    }
    Executor executor(fleet, std::make_shared<SleepyNodes>());
    std::vector<TaskSpec> tasks;
    for (int i = 0; i < 16; ++i) {
        TaskSpec t;
        t.id = "t" + std::to_string(i);
        tasks.push_back(t);
    }
    std::mutex mutex;
    std::vector<std::thread> handed;
    ExecutorOptions options;
    options.probe_health = false;
    options.speculative = speculative;
    options.hand_off = [&](std::thread t) {
        std::lock_guard<std::mutex> lock(mutex);
        handed.push_back(std::move(t));
    };
    // A joined watchdog may hand over one more backup: join until none is left.
    auto join_handed = [&] {
        for (;;) {
            std::vector<std::thread> done;
            {
                std::lock_guard<std::mutex> lock(mutex);
                done.swap(handed);
            }
            if (done.empty()) return;
            for (auto& t : done) t.join();
        }
    };
    for (auto _ : state) {
        auto result = executor.run(tasks, options);
        benchmark::DoNotOptimize(result);
        if (result.succeeded != 16) state.SkipWithError("a task failed");
        state.PauseTiming();
        join_handed();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SlowNodeMakespan)->Arg(0)->Arg(1)->ArgName("speculative")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
