// Spans time named operations; counters and millisecond histograms count and
// time them. A Span is a scope object owned by one thread: it takes its ids
// from the thread's trace context, collects attributes, and is ended exactly
// once (by end() or by its destructor). Ending hands a FinishedSpan to the
// span-end hook and keeps it in the bounded process-wide SpanRecorder.
// Metrics go to the bounded process-wide MetricRegistry and to the metric
// hook. Both hooks are installed by the telemetry hub; hooks always run
// outside the locks of this module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/trace_context.hpp"

namespace vesko {

// `digits` lower-case hex digits of `value`, most significant first,
// zero-padded; positions above the 16th are "0".
std::string hex_u64(std::uint64_t value, int digits);

// A draw from the process-wide mt19937_64 (seeded once from the random device).
std::uint64_t random_u64();

// `digits` random lower-case hex digits: up to 16 from one draw of
// random_u64, zero-padded; beyond that 16 from one draw followed by the low
// digits - 16 of a second.
std::string random_hex(int digits);

}  // namespace vesko

namespace vesko::trace {

struct SpanContext {
    std::uint64_t trace_id_high = 0;
    std::uint64_t trace_id_low = 0;
    std::uint64_t span_id = 0;
};

struct FinishedSpan {
    std::string name;
    std::string trace_id;  // 32 hex digits
    std::string span_id;   // 16 hex digits
    std::int64_t start_ns = 0;  // ns since the Unix epoch
    std::int64_t end_ns = 0;
    bool ok = true;
    nlohmann::json attributes = nlohmann::json::object();
    std::string session_id;
    std::string run_id;
    std::string parent_run_id;
    std::string traj_id;
    std::string tool_use_id;
    std::string agent_id;
    std::string mcp_server;
    std::string dag_node_id;
};

class Span {
public:
    explicit Span(std::string name);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    void set_attribute(std::string key, nlohmann::json value);
    // Ends the span once; later calls do nothing.
    void end();

    std::string name;
    bool ok = true;  // the owner clears it when the operation failed

    const SpanContext& span_context() const noexcept { return ids_; }
    const TraceContext& context() const noexcept { return context_; }
    std::int64_t start_ns() const noexcept { return start_ns_; }
    bool ended() const noexcept { return ended_; }
    // The name, the attributes and the context move into the record at end().
    const nlohmann::json& attributes() const noexcept { return attributes_; }

private:
    SpanContext ids_;
    TraceContext context_;
    std::int64_t start_ns_ = 0;
    bool ended_ = false;
    nlohmann::json attributes_ = nlohmann::json::object();
};

// Finished spans in the order they ended, the oldest dropped beyond max_spans.
// The exporter reads and clears `spans` under `mutex`. A deque, so that
// dropping the oldest of a full recorder does not move the other 4095.
// `recorded` counts every span ever kept, so spans.front() is span number
// recorded - spans.size(): an exporter remembers `recorded` when it reads and
// later removes only the spans it sent, never one that ended meanwhile.
struct SpanRecorder {
    static SpanRecorder& instance();
    void record(FinishedSpan span);

    std::mutex mutex;
    std::deque<FinishedSpan> spans;
    std::size_t max_spans = 4096;
    std::uint64_t recorded = 0;
};

struct HistogramSeries {
    std::uint64_t count = 0;
    double total = 0;
    double max = 0;
};

// Counter and histogram series by key (series_key); at most series_capacity
// series in both maps together; refused updates are counted.
struct MetricRegistry {
    static MetricRegistry& instance();

    // A consistent copy of every series as JSON, taken under the mutex
    // (layout in metrics_report.hpp).
    nlohmann::json snapshot_json() const;

    mutable std::mutex mutex;
    std::map<std::string, double> counters;
    std::map<std::string, HistogramSeries> histograms;
    std::size_t series_capacity = 4096;
    std::uint64_t dropped_series = 0;
};

// The name when `labels` is empty, else name + "{" + labels + "}".
std::string series_key(std::string_view name, std::string_view labels);

void record_counter(MetricRegistry& registry, const std::string& name, double value,
                    const std::string& labels);
// One observation, a duration in milliseconds.
void record_histogram(MetricRegistry& registry, const std::string& name, double value,
                      const std::string& labels);

using SpanEndHook = void (*)(const FinishedSpan& span);
using MetricHook = void (*)(std::string_view name, double value, const nlohmann::json& attributes);

// Installed by the telemetry hub; null until then. Read without locks.
extern std::atomic<SpanEndHook> span_end_hook;
extern std::atomic<MetricHook> metric_hook;

void notify_span_end(const FinishedSpan& span);
void notify_metric(std::string_view name, double value, const nlohmann::json& attributes);

// The ids a span created now on this thread takes from the trace context.
SpanContext current_span_context();
// 32 lower-case hex digits, high word first.
std::string trace_id_hex(const SpanContext& context);

}  // namespace vesko::trace
