// The document pipeline over long outlines: every section's draft is checked
// against the shingles of all sections accepted before it, so the cost of the
// duplicate check grows with the document. Bodies of about 2 KB of words that
// no two sections share.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "documents/docgen.hpp"

namespace dg = vesko::docgen;

namespace {

std::string body_for(std::size_t section) {
    std::string body = "Section topic" + std::to_string(section) + ".";
    for (std::size_t w = 0; body.size() < 2048; ++w) {
        body += " w" + std::to_string(section) + "x" + std::to_string(w);
    }
    return body;
}

void BM_PipelineRun(benchmark::State& state) {
    const auto sections = static_cast<std::size_t>(state.range(0));
    std::vector<dg::SectionSpec> specs;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < sections; ++i) {
        specs.push_back({std::to_string(i), "Heading " + std::to_string(i), "topic" + std::to_string(i), 1});
        bodies.push_back(body_for(i));
    }
    for (auto _ : state) {
        dg::Pipeline pipeline(nullptr,
                              [&](const dg::SectionSpec& spec, const std::vector<dg::Knowledge>&, std::int32_t) {
                                  return dg::SectionDraft{"", "", bodies[std::stoul(spec.id)], {}};
                              },
                              dg::PipelineOptions{});
        const dg::DocumentResult doc = pipeline.run("Bench", specs, {});
        if (doc.accepted != sections) state.SkipWithError("a section was refused");
        benchmark::DoNotOptimize(doc.chars);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sections));
}
BENCHMARK(BM_PipelineRun)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
