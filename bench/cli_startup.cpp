// Whole-process costs of the program: `vesko --version` beside `git --version`
// in the same run (the aim is at most twice git's time), and the overhead of
// a one-shot run `vesko "<prompt>"` against a zero-delay scripted model
// server, beside the same request made in-process by a query session.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model_server.hpp"
#include "query/session.hpp"

extern char** environ;

namespace {

std::string vesko_path() {
    const char* dir = std::getenv("VESKO_BENCH_BINARY");
    return dir != nullptr ? dir : std::string(VESKO_BENCH_BINARY_DIR) + "/vesko";
}

// Runs a program to its end with output to /dev/null; returns its exit code.
int run_program(const std::vector<std::string>& args, char** env) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_GitVersion(benchmark::State& state) {
    for (auto _ : state) {
        if (run_program({"git", "--version"}, environ) != 0) state.SkipWithError("git --version failed");
    }
}
BENCHMARK(BM_GitVersion)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Each iteration also runs `git --version` once, outside the timed part, so
// that "git_ms", "vesko_ms" and "ratio" (vesko's mean over git's) come from
// the same run.
void BM_VeskoVersion(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string vesko = vesko_path();
    double vesko_ms = 0, git_ms = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (run_program({vesko, "--version"}, environ) != 0) state.SkipWithError("vesko --version failed");
        vesko_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.PauseTiming();
        start = Clock::now();
        if (run_program({"git", "--version"}, environ) != 0) state.SkipWithError("git --version failed");
        git_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++runs;
        state.ResumeTiming();
    }
    if (runs > 0 && git_ms > 0) {
        state.counters["vesko_ms"] = vesko_ms / static_cast<double>(runs);
        state.counters["git_ms"] = git_ms / static_cast<double>(runs);
        state.counters["ratio"] = vesko_ms / git_ms;
    }
}
BENCHMARK(BM_VeskoVersion)->Unit(benchmark::kMillisecond)->MinTime(2.0);

nlohmann::json zero_delay_script() {
    return {{"repeat", true}, {"replies", {{{"text", "ok"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}}};
}

void BM_OneShotProcess(benchmark::State& state) {
    vesko::testing::ScriptedModelServer server(zero_delay_script());
    server.start();
    const std::string vesko = vesko_path();
    std::vector<std::string> env_text = {"PATH=/usr/bin:/bin",      "HOME=/tmp",
                                         "VESKO_TRACE_OFF=1",       "VESKO_DUMP_OFF=1",
                                         "ANTHROPIC_API_KEY=bench", "ANTHROPIC_BASE_URL=" + server.base_url(),
                                         "ANTHROPIC_MODEL=scripted-model"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    for (auto _ : state) {
        if (run_program({vesko, "--quiet", "--no-tools", "say ok"}, env.data()) != 0) {
            state.SkipWithError("one-shot run failed");
        }
    }
}
BENCHMARK(BM_OneShotProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_InProcessSession(benchmark::State& state) {
    vesko::testing::ScriptedModelServer server(zero_delay_script());
    server.start();
    for (auto _ : state) {
        vesko::query::Session::Options o;
        o.prompt = "say ok";
        o.api_key = "bench";
        o.base_url = server.base_url();
        o.model = "scripted-model";
        o.transport = "anthropic";
        auto s = vesko::query::Session::open(o);
        while (s->state() == vesko::query::Session::State::running || s->next_event(0)) s->next_event(100);
    }
}
BENCHMARK(BM_InProcessSession)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
