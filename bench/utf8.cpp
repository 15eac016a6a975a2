// sanitize_utf8 on valid text against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/text.hpp"

namespace {

// range(1) selects the text: 0 source code with some multi-byte characters
// every few dozen bytes, 1 plain ASCII, 2 chat text with emoji, Hindi and
// Korean (leads F0, E0 and ED, which need more than the shape check). All
// are valid UTF-8.
std::string make_text(std::size_t n, int kind) {
    const char* chunks[] = {
        "int main() { return 0; } // caf\xC3\xA9 \xE2\x82\xAC ok\n",
        "int main() { return 0; } // plain ascii comment here\n",
        "ok \xF0\x9F\x98\x80 \xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 "
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 thanks!\n",
    };
    const std::string chunk = chunks[kind];
    std::string s;
    while (s.size() < n) s += chunk;
    return s;
}

// Best time per call of `f` over `passes` passes of `reps` calls each.
template <typename F>
double best_ns(int passes, std::int64_t reps, F&& f) {
    double best = 1e300;
    for (int p = 0; p < passes; ++p) {
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < reps; ++i) f();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, ns / static_cast<double>(reps));
    }
    return best;
}

// Besides its own rate, each run reports "copy_ns" (a plain copy of the same
// text, best of passes before and after its iterations), "repair_ns" (the
// repair, best of passes timed the same way) and "ratio" (repair over copy).
void BM_sanitize_utf8_valid(benchmark::State& state) {
    std::string text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    const std::int64_t reps = std::max<std::int64_t>(1, static_cast<std::int64_t>((8u << 20) / text.size()));
    auto copy = [&] {
        std::string c(text);
        benchmark::DoNotOptimize(c.data());
    };
    auto repair = [&] {
        auto r = vesko::text::sanitize_utf8(text);
        benchmark::DoNotOptimize(r.text.data());
    };
    double copy_best = best_ns(5, reps, copy);
    double repair_best = best_ns(5, reps, repair);
    for (auto _ : state) repair();
    copy_best = std::min(copy_best, best_ns(5, reps, copy));
    repair_best = std::min(repair_best, best_ns(5, reps, repair));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
    state.counters["copy_ns"] = copy_best;
    state.counters["repair_ns"] = repair_best;
    state.counters["ratio"] = copy_best > 0 ? repair_best / copy_best : 0;
}

void BM_plain_copy(benchmark::State& state) {
    std::string text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}

}  // namespace

BENCHMARK(BM_sanitize_utf8_valid)->ArgsProduct({{4096, 1 << 20, 64 << 20}, {0, 1, 2}});
BENCHMARK(BM_plain_copy)->ArgsProduct({{4096, 1 << 20, 64 << 20}, {0, 1, 2}});
BENCHMARK_MAIN();
