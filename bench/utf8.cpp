// sanitize_utf8 on valid text against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/mman.h>

#include "base/text.hpp"
#include "base/utf8_kernel.hpp"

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
template <typename Repair>
void measure_against_copy(benchmark::State& state, const std::string& text, Repair&& repair) {
    const std::int64_t reps = std::max<std::int64_t>(1, static_cast<std::int64_t>((8u << 20) / text.size()));
    auto copy = [&] {
        std::string c(text);
        benchmark::DoNotOptimize(c.data());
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

void BM_sanitize_utf8_valid(benchmark::State& state) {
    const std::string text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    measure_against_copy(state, text, [&] {
        auto r = vesko::text::sanitize_utf8(text);
        benchmark::DoNotOptimize(r.text.data());
    });
}

// The same for each kernel this CPU runs (range(2) indexes utf8_kernels(),
// the chosen one first; the label names it), so that a kernel this CPU does
// not choose, the AVX2 one on an AVX-512 machine, is measured too. An index
// past the list skips the run.
void BM_sanitize_utf8_kernel(benchmark::State& state) {
    const auto kernels = vesko::text::detail::utf8_kernels();
    const auto index = static_cast<std::size_t>(state.range(2));
    if (index >= kernels.size()) {
        state.SkipWithError("no such kernel on this CPU");
        return;
    }
    const auto& kernel = kernels[index];
    state.SetLabel(kernel.name);
    const std::string text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    measure_against_copy(state, text, [&] {
        auto r = vesko::text::detail::sanitize_utf8_with(kernel, text);
        benchmark::DoNotOptimize(r.text.data());
    });
}

// The kernel's checking copy of a short text (range(0) bytes of text kind 0)
// that ends at the end of a page followed by an inaccessible one, beside the
// same text in the middle of a page, and a memcpy: the cost of a part block
// at a page edge ("edge_ns", "middle_ns", "memcpy_ns", "ratio" edge over
// memcpy).
void BM_copy_check_at_page_edge(benchmark::State& state) {
    constexpr std::size_t kPage = 4096;
    auto* area = static_cast<char*>(::mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED || ::mprotect(area + kPage, kPage, PROT_NONE) != 0) {
        state.SkipWithError("cannot map the guard page");
        return;
    }
    std::string text = make_text(static_cast<std::size_t>(state.range(0)), 0);
    text.resize(static_cast<std::size_t>(state.range(0)));
    while (!vesko::text::is_valid_utf8(text)) text.pop_back();  // no sequence cut at the end
    text.resize(static_cast<std::size_t>(state.range(0)), 'x');
    char* edge = area + kPage - text.size();
    char* middle = area + 2 * kPage + 1024;
    std::memcpy(edge, text.data(), text.size());
    std::memcpy(middle, text.data(), text.size());
    std::string out(text.size() + 64, ' ');
    const auto& kernel = vesko::text::detail::utf8_kernel();
    const std::int64_t reps = 200000;
    auto at = [&](const char* src) { return [&, src] { benchmark::DoNotOptimize(kernel.copy_check(src, text.size(), out.data())); }; };
    auto plain = [&] {
        std::memcpy(out.data(), edge, text.size());
        benchmark::DoNotOptimize(out.data());
    };
    double edge_best = best_ns(5, reps, at(edge)), middle_best = best_ns(5, reps, at(middle));
    double copy_best = best_ns(5, reps, plain);
    for (auto _ : state) at(edge)();
    edge_best = std::min(edge_best, best_ns(5, reps, at(edge)));
    copy_best = std::min(copy_best, best_ns(5, reps, plain));
    state.counters["edge_ns"] = edge_best;
    state.counters["middle_ns"] = middle_best;
    state.counters["memcpy_ns"] = copy_best;
    state.counters["ratio"] = copy_best > 0 ? edge_best / copy_best : 0;
    ::munmap(area, 3 * kPage);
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
BENCHMARK(BM_sanitize_utf8_kernel)->ArgsProduct({{4096, 1 << 20, 64 << 20}, {0, 1, 2}, {0, 1}});
BENCHMARK(BM_plain_copy)->ArgsProduct({{4096, 1 << 20, 64 << 20}, {0, 1, 2}});
BENCHMARK(BM_copy_check_at_page_edge)->Arg(20)->Arg(100)->Arg(200);
BENCHMARK_MAIN();
