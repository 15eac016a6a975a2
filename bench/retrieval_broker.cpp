// The broker's per-prompt work without the providers' own cost: fusing four
// provider lists of 24 hits, re-scoring the pool lexically and rendering the
// evidence block; plus a whole inline search over four instant providers.
// For regressions only (no reference program does the same work).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "retrieval/broker.hpp"
#include "retrieval/evidence.hpp"
#include "retrieval/lexical_score.hpp"

namespace {

using namespace vesko::retrieval;

// Four lists of 24 hits whose ids come from (r * (p + 3)) % 61, so providers share files and
// fusion has duplicates to merge: rank 0 gives src/file0.cpp in all four lists, and p = 0, r = 23
// gives 69 % 61 = 8, src/file8.cpp.
std::vector<ProviderHits> provider_lists() {
    std::vector<ProviderHits> lists;
    // One weight per provider, indexed by p, so the loop count must match this array's length.
    const double weights[] = {1.0, 0.8, 1.1, 0.6};
    for (int p = 0; p < 4; ++p) {
        ProviderHits list{"p" + std::to_string(p), weights[p], {}};
        for (int r = 0; r < 24; ++r) {
            Hit h;
            h.id = "src/file" + std::to_string((r * (p + 3)) % 61) + ".cpp";
            // The 800 'x' characters pad each chunk so rendering and re-scoring handle text of a
            // realistic size.
            h.text = "// chunk " + h.id + " parses the json reply of the broker and fuses ranked lists " +
                     std::string(800, 'x');
            h.span.source = h.id;
            h.span.line_start = r + 1;
            h.span.line_end = r + 40;
            list.hits.push_back(std::move(h));
        }
        lists.push_back(std::move(list));
    }
    return lists;
}

void BM_MergeHits(benchmark::State& state) {
    const auto lists = provider_lists();
    for (auto _ : state) benchmark::DoNotOptimize(merge_hits(lists, 24));
}
BENCHMARK(BM_MergeHits);

void BM_RescoreHits(benchmark::State& state) {
    const auto fused = merge_hits(provider_lists(), 24);
    for (auto _ : state) {
        // Copied inside the loop so each pass starts from the same fused list, not from the
        // previous pass's output.
        auto hits = fused;
        rescore_hits("how does the broker fuse ranked lists", hits, 0.5);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_RescoreHits);

void BM_RenderEvidence(benchmark::State& state) {
    const auto fused = merge_hits(provider_lists(), 5);
    for (auto _ : state) benchmark::DoNotOptimize(render_evidence_block(fused, 48000));
}
BENCHMARK(BM_RenderEvidence);

void BM_InlineSearch(benchmark::State& state) {
    Broker broker;
    for (auto& list : provider_lists()) {
        // Each provider ignores the query and limit and returns its captured list, so only the
        // broker's own work is timed.
        broker.add_provider(list.provider, [hits = list.hits](std::string_view, int) { return hits; }, list.weight);
    }
    SearchOptions options;
    options.rescore = true;
    options.timeout_ms = state.range(0);
    for (auto _ : state) benchmark::DoNotOptimize(broker.search("broker fuse ranked lists", options, nullptr));
}
// Timeout arguments 0 and 1000 ms; UseRealTime reports wall time instead of the calling thread's
// CPU time.
BENCHMARK(BM_InlineSearch)->Arg(0)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
