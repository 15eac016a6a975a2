// Server-Sent Events parsing throughput on a large model-like stream of long
// data lines, fed in 16 KiB chunks (libcurl's write size), beside a plain
// memchr scan for line feeds over the same bytes: the floor any line-based
// parser has to pay. Both report bytes per second; range(0) is the data line
// length in bytes. The "MB" counter is the rate in 10^6 bytes per second.
//
// Each parse run also times the memchr scan in the same run (best of five
// passes before and five after its iterations) and reports "memchr_ms" and
// "ratio": its own best pass over the best scan pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "base/sse_line_scan.hpp"
#include "base/sse_parser.hpp"

namespace {

constexpr std::size_t kStreamBytes = 32u << 20;
constexpr std::size_t kChunk = 16384;

std::string make_stream(std::size_t line_len) {
    std::string line = "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"";
    while (line.size() < line_len) line += "lorem ipsum dolor sit amet ";
    line.resize(line_len);
    line += "\"}}\n";
    const std::string event = "event: content_block_delta\n" + line + "\n";
    std::string s;
    s.reserve(kStreamBytes + event.size());
    while (s.size() < kStreamBytes) s += event;
    return s;
}

// One memchr pass over the stream in chunks: the line count.
std::size_t memchr_pass(const std::string& stream) {
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += kChunk) {
        const char* p = stream.data() + pos;
        const char* end = p + std::min(kChunk, stream.size() - pos);
        while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            ++lines;
            p = static_cast<const char*>(nl) + 1;
        }
    }
    return lines;
}

double best_memchr_ms(const std::string& stream, int passes) {
    double best = 1e300;
    for (int i = 0; i < passes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(memchr_pass(stream));
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void report_throughput(benchmark::State& state, std::size_t stream_bytes) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(stream_bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// Feeds the stream to a fresh parser per iteration. A target that takes
// each event's data, as the stream queue of the model client does, leaves the
// parser a new buffer to fill for every event; one that only reads it leaves
// the buffer to be overwritten.
void parse_stream(benchmark::State& state, bool take) {
    const std::string stream = make_stream(static_cast<std::size_t>(state.range(0)));
    std::size_t events = 0;
    std::string taken;
    double reference_ms = best_memchr_ms(stream, 5);
    double best_ms = 1e300;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        vesko::http::SseParser parser;
        auto sink = [&](vesko::http::SseEvent&& ev) {
            ++events;
            if (take) taken = std::move(ev.data);
            benchmark::DoNotOptimize(take ? taken.data() : ev.data.data());
        };
        for (std::size_t pos = 0; pos < stream.size(); pos += kChunk)
            parser.feed(std::string_view(stream).substr(pos, kChunk), sink);
        best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    reference_ms = std::min(reference_ms, best_memchr_ms(stream, 5));
    report_throughput(state, stream.size());
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["memchr_ms"] = reference_ms;
    state.counters["ratio"] = best_ms / reference_ms;
}

// The parser with the line-end kernel chosen for this machine.
void BM_sse_parse(benchmark::State& state) {
    namespace scan = vesko::http::line_scan;
    scan::use(scan::best_supported());
    parse_stream(state, false);
}

// The same with a target that takes every event's data.
void BM_sse_parse_taking(benchmark::State& state) {
    namespace scan = vesko::http::line_scan;
    scan::use(scan::best_supported());
    parse_stream(state, true);
}

// The same with each kernel this machine runs (range(1): 0 SSE2, 1 AVX2, 2 AVX-512),
// as a CPU without the wider one would parse.
void BM_sse_parse_kernel(benchmark::State& state) {
    namespace scan = vesko::http::line_scan;
    const auto kernel = static_cast<scan::Kernel>(state.range(1));
    if (!scan::use(kernel)) {
        state.SkipWithError("this CPU lacks the kernel");
        return;
    }
    state.SetLabel(scan::name(kernel));
    parse_stream(state, false);
    scan::use(scan::best_supported());
}

void BM_memchr_scan(benchmark::State& state) {
    const std::string stream = make_stream(static_cast<std::size_t>(state.range(0)));
    std::size_t lines = 0;
    for (auto _ : state) {
        lines += memchr_pass(stream);
        benchmark::DoNotOptimize(lines);
    }
    report_throughput(state, stream.size());
}

}  // namespace

BENCHMARK(BM_sse_parse)->Arg(200)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sse_parse_taking)->Arg(200)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sse_parse_kernel)
    ->ArgsProduct({{200, 4096, 65536}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memchr_scan)->Arg(200)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
