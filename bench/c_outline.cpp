// The C outline and the syntax-error scan over a generated C file of a few
// hundred functions (the size of a large source file), and the scan over a
// file full of errors, where it stops at its limit.
#include <benchmark/benchmark.h>

#include <string>

#include "tools/c_outline.hpp"

namespace {

std::string c_file(int functions) {
    std::string s = "#include <stdio.h>\n#include <stdlib.h>\n\n#define LIMIT 64\n";
    for (int i = 0; i < functions; ++i) {
        const std::string n = std::to_string(i);
        s += "struct rec" + n + " { int a; long b; char name[16]; };\n";
        s += "static int helper" + n + "(struct rec" + n + " *r, int k) {\n";
        s += "    int total = 0;\n    for (int j = 0; j < k && j < LIMIT; ++j) total += r->a * j + (int)r->b;\n";
        s += "    if (total > 100) { printf(\"%d\\n\", total); }\n    return total;\n}\n";
    }
    return s;
}

void BM_COutline(benchmark::State& state) {
    const std::string source = c_file(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vesko::tool::c_outline(source));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_COutline)->Arg(50)->Arg(500);

void BM_CSyntaxErrorsClean(benchmark::State& state) {
    const std::string source = c_file(500);
    for (auto _ : state) benchmark::DoNotOptimize(vesko::tool::c_syntax_errors(source));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_CSyntaxErrorsClean);

void BM_CSyntaxErrorsBroken(benchmark::State& state) {
    std::string source;
    for (int i = 0; i < 2000; ++i) source += "int v" + std::to_string(i) + " = @;\n";
    for (auto _ : state) benchmark::DoNotOptimize(vesko::tool::c_syntax_errors(source));
}
BENCHMARK(BM_CSyntaxErrorsBroken);

}  // namespace

BENCHMARK_MAIN();
