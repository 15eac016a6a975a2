// The cost of a trace site. With tracing on at warn, a debug site
// (`if (enabled(1)) log(...)`) must cost about one branch: one relaxed atomic
// load and a compare, no text built. For comparison, a warn record that is
// written to the log file. The log goes to a temporary folder, removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "diagnostics/trace.hpp"
#include "os/thread.hpp"

namespace {

namespace fs = std::filesystem;

struct TraceSetup {
    fs::path dir;
    TraceSetup() {
        dir = fs::temp_directory_path() / ("vesko-bench-trace-" + std::to_string(vesko::os::current_process_id()));
        fs::create_directories(dir);
        std::string log = (dir / "bench.log").string();
        ::setenv("VESKO_TRACE_LOG", log.c_str(), 1);
        ::setenv("VESKO_TRACE_LEVEL", "warn", 1);
        ::setenv("VESKO_TRACE_LOSSLESS", "1", 1);
        vesko::trace::init(vesko::trace::Tracer::instance(), dir.string());
    }
    ~TraceSetup() {
        vesko::trace::shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TraceSetup& setup() {
    static TraceSetup s;
    return s;
}

void BM_TraceBelowLevel(benchmark::State& state) {
    setup();
    int counter = 0;
    for (auto _ : state) {
        if (vesko::trace::enabled(1)) {
            vesko::trace::log(1, "bench", "value=" + std::to_string(counter));
        }
        benchmark::DoNotOptimize(++counter);
    }
    state.counters["tracing_on"] = vesko::trace::enabled(3) ? 1 : 0;
}
BENCHMARK(BM_TraceBelowLevel);

void BM_TraceWritten(benchmark::State& state) {
    setup();
    int counter = 0;
    for (auto _ : state) {
        if (vesko::trace::enabled(3)) {
            vesko::trace::log(3, "bench", "value=" + std::to_string(counter));
        }
        ++counter;
    }
}
BENCHMARK(BM_TraceWritten);

}  // namespace

BENCHMARK_MAIN();
