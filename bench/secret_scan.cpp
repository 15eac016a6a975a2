// The secret table's scan over large texts: ordinary source and prose, and
// texts made of nothing but candidates (names with "=", "password is",
// "://", "@", hex runs, "Bearer"), each of which once made a scanner look at
// the rest of the text again. The time per byte should stay flat as the
// size grows.
#include <benchmark/benchmark.h>

#include <string>

#include "base/secret_scan.hpp"

namespace {

// range(1) selects the text: 0 source code and prose with a few secrets,
// 1 "token=" and "password=" without a value end, 2 "password is <word>",
// 3 "a://b@" authorities, 4 "x@y" addresses, 5 short hex runs after "key",
// 6 "bearer " with short values, 7 "curl -u" lines.
std::string make_text(std::size_t n, int kind) {
    const char* chunks[] = {
        "int main() { return run(argv); }  // the build uses ninja; see https://example.com/docs\n"
        "The staging password is hunter2 and token=abc123; commit 3f9a1c0e7b2d4f6a8c0e1b3d5f7a9c2e01234567\n",
        "token=password=",
        "the password is reset ",
        "a://b@",
        "x@y",
        "key 3f9a1c0e7b ",
        "bearer ab ",
        "curl -u a\n",
    };
    const std::string chunk = chunks[kind];
    std::string s;
    while (s.size() < n) s += chunk;
    return s;
}

void BM_secret_find(benchmark::State& state) {
    const std::string text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto findings = vesko::secrets::find(text, vesko::secrets::Scope::personal);
        benchmark::DoNotOptimize(findings.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void sizes_and_kinds(benchmark::internal::Benchmark* b) {
    for (int kind = 0; kind < 8; ++kind) {
        for (std::int64_t size : {std::int64_t{64} << 10, std::int64_t{4} << 20}) b->Args({size, kind});
    }
}

BENCHMARK(BM_secret_find)->Apply(sizes_and_kinds)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
