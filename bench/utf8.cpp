// sanitize_utf8 on valid text against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "platform/text.hpp"

namespace {

std::string make_text(std::size_t n) {
    // Mostly ASCII source code with some multi-byte characters, all valid.
    const std::string chunk = "int main() { return 0; } // caf\xC3\xA9 \xE2\x82\xAC ok\n";
    std::string s;
    while (s.size() < n) s += chunk;
    return s;
}

void BM_sanitize_utf8_valid(benchmark::State& state) {
    std::string text = make_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = vesko::text::sanitize_utf8(text);
        benchmark::DoNotOptimize(r.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}

void BM_plain_copy(benchmark::State& state) {
    std::string text = make_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}

}  // namespace

BENCHMARK(BM_sanitize_utf8_valid)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_plain_copy)->Arg(4096)->Arg(1 << 20);
BENCHMARK_MAIN();
