// The search tools beside the programs users reach for, on one real tree in
// the same run: grep against ripgrep (literal, ASCII-folded, regex),
// glob_search against fd, and find_files (index build and search) against
// fzf --filter. The peers run as processes with their output thrown away;
// both their default (all cores) and single-thread (-j1) forms are timed.
// Ratios (ours / peer) are printed at the end.
//
// The tree: VESKO_BENCH_TREE, else the unpacked Linux sources that
// bench/search_tools.sh prepares, else /usr/include. Run by hand:
//   bench/search_tools.sh            (prepares the tree, runs this program)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/subprocess.hpp"
#include "tools/file_index.hpp"
#include "tools/glob_search.hpp"
#include "tools/grep.hpp"

namespace {

std::string tree() {
    if (const char* t = std::getenv("VESKO_BENCH_TREE"); t && *t) return t;
    for (const char* candidate : {"/var/tmp/vesko-bench/linux", "/usr/include"})
        if (std::filesystem::is_directory(candidate)) return candidate;
    return ".";
}

const std::string& bench_tree() {
    static const std::string t = tree();
    return t;
}

// Runs a shell command line in the tree, output discarded; false on failure.
bool run_peer(const std::string& command) {
    vesko::subprocess::Options options;
    options.executable = vesko::subprocess::cmd_exe_path();
    options.command_line = "cd '" + bench_tree() + "' && " + command + " > /dev/null";
    options.argv = {options.executable, "-c", options.command_line};
    options.timeout_ms = 600000;
    auto r = vesko::subprocess::run(options);
    return r && !r->timed_out && (r->exit_code == 0 || r->exit_code == 1);
}

struct GrepCase {
    const char* pattern;
    bool regex;
    bool fold;
    const char* rg_flags;
};
const GrepCase kGrepCases[] = {
    {"EXPORT_SYMBOL_GPL", false, false, "-F"},
    {"mutex_lock", false, true, "-F -i"},
    {"^static int [a-z_]+_init\\(", true, false, ""},
};

void BM_Grep(benchmark::State& state) {
    const GrepCase& c = kGrepCases[state.range(0)];
    vesko::tool::GrepOptions options;
    options.root = bench_tree();
    options.pattern = c.pattern;
    options.is_regex = c.regex;
    options.ignore_case = c.fold;
    options.skip_hidden = true;
    std::size_t matches = 0;
    for (auto _ : state) {
        auto r = vesko::tool::grep(options);
        if (!r) state.SkipWithError("grep failed");
        else matches = r->matches.size();
    }
    state.counters["matches"] = static_cast<double>(matches);
}

void rg(benchmark::State& state, const char* threads) {
    const GrepCase& c = kGrepCases[state.range(0)];
    std::string command = std::string("rg --no-ignore --no-heading -n ") + threads + c.rg_flags + " -e '" +
                          c.pattern + "' .";
    for (auto _ : state)
        if (!run_peer(command)) state.SkipWithError("rg failed (is ripgrep installed?)");
}
void BM_Ripgrep(benchmark::State& state) { rg(state, ""); }
void BM_RipgrepOneThread(benchmark::State& state) { rg(state, "-j1 "); }

void BM_GlobSearch(benchmark::State& state) {
    vesko::tool::GlobSearchOptions options;
    options.root = bench_tree();
    options.patterns = {"**/*.c"};
    options.skip_hidden = true;
    std::size_t found = 0;
    for (auto _ : state) {
        auto r = vesko::tool::glob_search(options);
        found = r ? r->size() : 0;
    }
    state.counters["files"] = static_cast<double>(found);
}
void fd(benchmark::State& state, const char* threads) {
    for (auto _ : state)
        if (!run_peer(std::string("fdfind --no-ignore -t f ") + threads + "-g '*.c'"))
            state.SkipWithError("fdfind failed (is fd-find installed?)");
}
void BM_Fd(benchmark::State& state) { fd(state, ""); }
void BM_FdOneThread(benchmark::State& state) { fd(state, "-j1 "); }

// find_files cold: the index built and searched once, as the first call does.
void BM_FindFilesCold(benchmark::State& state) {
    for (auto _ : state) {
        vesko::fileindex::Index index;
        index.build(bench_tree(), 300000);
        benchmark::DoNotOptimize(index.search("kmalloc", {}));
    }
}
// fzf over a walk of the same tree: what a user types instead.
void BM_FdIntoFzf(benchmark::State& state) {
    for (auto _ : state)
        if (!run_peer("fdfind --no-ignore -H -E .git | fzf --filter kmalloc"))
            state.SkipWithError("fd | fzf failed (are fd-find and fzf installed?)");
}
// find_files warm: the cached index searched again.
void BM_FindFilesWarm(benchmark::State& state) {
    vesko::fileindex::Index index;
    index.build(bench_tree(), 300000);
    for (auto _ : state) benchmark::DoNotOptimize(index.search("kmalloc", {}));
}
void BM_FzfFilter(benchmark::State& state) {
    const std::string list = "/tmp/vesko_bench_paths.txt";
    run_peer("fdfind --no-ignore -H -E .git > " + list);
    for (auto _ : state)
        if (!run_peer("fzf --filter kmalloc < " + list)) state.SkipWithError("fzf failed (is fzf installed?)");
}

BENCHMARK(BM_Grep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ripgrep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RipgrepOneThread)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GlobSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Fd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FdOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FindFilesCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FdIntoFzf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FindFilesWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FzfFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps the real time per iteration of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.iterations > 0 && !run.error_occurred)
                ms[run.benchmark_name()] = run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("tree: %s\n", bench_tree().c_str());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const std::string& label, const std::string& ours, const std::string& peer) {
        auto a = reporter.ms.find(ours + "/iterations:3/real_time");
        if (a == reporter.ms.end()) a = reporter.ms.find(ours + "/iterations:5/real_time");
        auto b = reporter.ms.find(peer + "/iterations:3/real_time");
        if (b == reporter.ms.end()) b = reporter.ms.find(peer + "/iterations:5/real_time");
        if (a == reporter.ms.end() || b == reporter.ms.end() || b->second <= 0) return;
        std::printf("%-34s ours %9.1f ms  peer %9.1f ms  ratio %.2f\n", label.c_str(), a->second, b->second,
                    a->second / b->second);
    };
    const char* grep_names[] = {"literal", "folded", "regex"};
    for (int i = 0; i < 3; ++i) {
        std::string arg = "/" + std::to_string(i);
        ratio(std::string("grep ") + grep_names[i] + " vs rg", "BM_Grep" + arg, "BM_Ripgrep" + arg);
        ratio(std::string("grep ") + grep_names[i] + " vs rg -j1", "BM_Grep" + arg, "BM_RipgrepOneThread" + arg);
    }
    ratio("glob_search vs fd", "BM_GlobSearch", "BM_Fd");
    ratio("glob_search vs fd -j1", "BM_GlobSearch", "BM_FdOneThread");
    ratio("find_files cold vs fd | fzf --filter", "BM_FindFilesCold", "BM_FdIntoFzf");
    ratio("find_files warm vs fzf --filter", "BM_FindFilesWarm", "BM_FzfFilter");
    benchmark::Shutdown();
    return 0;
}
