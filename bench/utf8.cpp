// sanitize_utf8 on valid text against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/text.hpp"

namespace {

// range(1) selects the text: 0 source code with some multi-byte characters
// every few dozen bytes, 1 plain ASCII. Both are valid UTF-8.
std::string make_text(std::size_t n, bool ascii) {
    const std::string chunk = ascii ? "int main() { return 0; } // plain ascii comment here\n"
                                    : "int main() { return 0; } // caf\xC3\xA9 \xE2\x82\xAC ok\n";
    std::string s;
    while (s.size() < n) s += chunk;
    return s;
}

void BM_sanitize_utf8_valid(benchmark::State& state) {
    std::string text = make_text(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        auto r = vesko::text::sanitize_utf8(text);
        benchmark::DoNotOptimize(r.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}

void BM_plain_copy(benchmark::State& state) {
    std::string text = make_text(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}

}  // namespace

BENCHMARK(BM_sanitize_utf8_valid)->ArgsProduct({{4096, 1 << 20, 64 << 20}, {0, 1}});
BENCHMARK(BM_plain_copy)->ArgsProduct({{4096, 1 << 20, 64 << 20}, {0, 1}});
BENCHMARK_MAIN();
