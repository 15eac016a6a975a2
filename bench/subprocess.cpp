// Cost of running a child to completion: subprocess::run of /bin/true
// against a bare posix_spawn + waitpid of the same program, measured in the
// same run, with the ratio printed at the end; the same run isolated in
// namespaces of its own, with what that adds. Also the throughput of a run
// that pipes 1 MiB through cat and reads it back.
//
// The baseline calls posix_spawn directly on purpose: it is the floor that
// run's extra work (own process group, descriptor closing, pidfd wait, output
// pipes and their poll loop) is compared against.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/subprocess.hpp"

extern char** environ;

namespace {

void BM_BarePosixSpawnTrue(benchmark::State& state) {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_BarePosixSpawnTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Runs `options` (a command that exits 0) once per iteration.
void run_each_iteration(benchmark::State& state, const vesko::subprocess::Options& options) {
    for (auto _ : state) {
        auto result = vesko::subprocess::run(options);
        if (!result || result->exit_code != 0) {
            state.SkipWithError("run failed");
            break;
        }
        benchmark::DoNotOptimize(result->exit_code);
    }
}

void BM_SubprocessRunTrue(benchmark::State& state) {
    vesko::subprocess::Options options;
    options.argv = {"/bin/true"};
    run_each_iteration(state, options);
}
BENCHMARK(BM_SubprocessRunTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same run in namespaces of its own, as the commands the model runs are:
// what the namespaces and the fresh /proc add to the start (and the end) of
// a trivial command.
void BM_SubprocessRunTrueIsolated(benchmark::State& state) {
    if (!vesko::subprocess::command_isolation().active) {
        static const std::string warning = vesko::subprocess::command_isolation_warning();
        state.SkipWithError(warning.c_str());
        return;
    }
    vesko::subprocess::Options options;
    options.argv = {"/bin/true"};
    options.isolate_processes = true;
    run_each_iteration(state, options);
}
BENCHMARK(BM_SubprocessRunTrueIsolated)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SubprocessRunCatOneMiB(benchmark::State& state) {
    vesko::subprocess::Options options;
    options.argv = {"/bin/cat"};
    options.stdin_data.assign(1 << 20, 'x');
    options.max_output_bytes = 0;
    for (auto _ : state) {
        auto result = vesko::subprocess::run(options);
        if (!result || result->out.size() != options.stdin_data.size()) {
            state.SkipWithError("run failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_SubprocessRunCatOneMiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of every benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.iterations > 0 && !run.error_occurred)
                per_iteration_ns[run.benchmark_name()] =
                    run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> per_iteration_ns;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto bare = reporter.per_iteration_ns.find("BM_BarePosixSpawnTrue/real_time");
    auto ours = reporter.per_iteration_ns.find("BM_SubprocessRunTrue/real_time");
    if (bare != reporter.per_iteration_ns.end() && ours != reporter.per_iteration_ns.end() &&
        bare->second > 0) {
        std::printf("run(/bin/true) %.1f us, bare posix_spawn+waitpid %.1f us, ratio %.2f\n",
                    ours->second / 1000.0, bare->second / 1000.0, ours->second / bare->second);
    }
    auto isolated = reporter.per_iteration_ns.find("BM_SubprocessRunTrueIsolated/real_time");
    if (isolated != reporter.per_iteration_ns.end() && ours != reporter.per_iteration_ns.end()) {
        std::printf("isolated run(/bin/true) %.1f us: %.1f us added by isolation\n", isolated->second / 1000.0,
                    (isolated->second - ours->second) / 1000.0);
    }
    benchmark::Shutdown();
    return 0;
}
