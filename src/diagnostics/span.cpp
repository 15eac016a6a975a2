/*
 * Builds span ids and records finished spans and metrics. A Span copies the thread's trace context
 * and ids at construction, and end() moves its data into a FinishedSpan that goes first to the
 * span-end hook, then into the bounded SpanRecorder. Counter and histogram updates change the
 * MetricRegistry under its mutex and call the metric hook only after releasing it, and only for
 * accepted updates.
 */
#include "diagnostics/span.hpp"

#include <chrono>
#include <random>
#include <utility>

namespace vesko {

std::string hex_u64(std::uint64_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (digits <= 0) return {};
    std::string out(static_cast<std::size_t>(digits), '0');
    // A u64 holds 16 hex digits, so the loop stops there; hex_u64(0x2a, 4) fills from the right
    // and gives "002a".
    for (int i = 0; i < digits && i < 16; ++i) {
        out[static_cast<std::size_t>(digits - 1 - i)] = kHex[(value >> (4 * i)) & 0xF];
    }
    return out;
}

std::uint64_t random_u64() {
    // The mutex serializes draws, since the shared engine has no locking of its own.
    static std::mutex mutex;
    static std::mt19937_64 engine = [] {
        std::random_device device;
        return std::mt19937_64(static_cast<std::uint64_t>(device()));
    }();
    std::lock_guard lock(mutex);
    return engine();
}

std::string random_hex(int digits) {
    if (digits <= 0) return {};
    if (digits <= 16) return hex_u64(random_u64(), digits);
    std::string out = hex_u64(random_u64(), 16);
    // For 20 digits: 16 from one draw, then the low 4 digits of a second draw.
    out += hex_u64(random_u64(), digits - 16);
    return out;
}

}  // namespace vesko

namespace vesko::trace {

std::atomic<SpanEndHook> span_end_hook{nullptr};
std::atomic<MetricHook> metric_hook{nullptr};

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;  // any other character adds nothing
}

std::uint64_t read_hex_word(std::string_view text) noexcept {
    std::uint64_t word = 0;
    // Each character shifts in four bits: "00ff" gives 255, and sixteen characters fill the word.
    for (char c : text) word = (word << 4) + static_cast<std::uint64_t>(hex_value(c));
    return word;
}

}  // namespace

SpanContext current_span_context() {
    const TraceContext& ctx = current_context();
    SpanContext ids;
    // Only a 32-digit trace id is parsed; any other length leaves both words zero, which counts as
    // no trace.
    if (ctx.trace_id.size() == 32) {
        std::string_view id(ctx.trace_id);
        ids.trace_id_high = read_hex_word(id.substr(0, 16));
        ids.trace_id_low = read_hex_word(id.substr(16, 16));
    }
    if (ids.trace_id_high != 0 || ids.trace_id_low != 0) {
        // A context trace keeps its id; its span id is reused when it has 16 digits and is
        // non-zero, else a random one is drawn.
        std::uint64_t span = ctx.span_id.size() == 16 ? read_hex_word(ctx.span_id) : 0;
        ids.span_id = span != 0 ? span : random_u64();
        return ids;
    }
    ids.trace_id_high = random_u64();
    ids.trace_id_low = random_u64();
    // All-zero words mean no trace in the test above, so a zero draw is bumped to 1.
    if (ids.trace_id_high == 0 && ids.trace_id_low == 0) ids.trace_id_low = 1;
    ids.span_id = random_u64();
    return ids;
}

std::string trace_id_hex(const SpanContext& context) {
    return hex_u64(context.trace_id_high, 16) + hex_u64(context.trace_id_low, 16);
}

Span::Span(std::string span_name)
    : name(std::move(span_name)),
      ids_(current_span_context()),
      context_(current_context()),
      start_ns_(now_ns()) {}

Span::~Span() {
    // end() can allocate and calls the hook, so exceptions are swallowed rather than escaping the
    // destructor.
    try {
        end();
    } catch (...) {
    }
}

void Span::set_attribute(std::string key, nlohmann::json value) {
    attributes_[std::move(key)] = std::move(value);
}

void Span::end() {
    if (ended_) return;
    // Set before the record is built, so a second end(), or the destructor after an explicit
    // end(), returns at once.
    ended_ = true;
    // An ended span is never read again, so its name, attributes and ids
    // move into the record instead of being copied.
    FinishedSpan done;
    done.name = std::move(name);
    done.trace_id = trace_id_hex(ids_);
    done.span_id = hex_u64(ids_.span_id, 16);
    done.start_ns = start_ns_;
    done.end_ns = now_ns();
    done.ok = ok;
    done.attributes = std::move(attributes_);
    done.session_id = std::move(context_.session_id);
    done.run_id = std::move(context_.run_id);
    done.parent_run_id = std::move(context_.parent_run_id);
    done.traj_id = std::move(context_.traj_id);
    done.tool_use_id = std::move(context_.tool_use_id);
    done.agent_id = std::move(context_.agent_id);
    done.mcp_server = std::move(context_.mcp_server);
    done.dag_node_id = std::move(context_.dag_node_id);
    // The hook sees the record before it is moved into the recorder.
    notify_span_end(done);
    SpanRecorder::instance().record(std::move(done));
}

SpanRecorder& SpanRecorder::instance() {
    static SpanRecorder* recorder = new SpanRecorder;  // kept until exit
    return *recorder;
}

void SpanRecorder::record(FinishedSpan span) {
    std::lock_guard lock(mutex);
    // A zero limit keeps nothing and leaves recorded unchanged.
    if (max_spans == 0) return;
    while (spans.size() >= max_spans) spans.pop_front();
    spans.push_back(std::move(span));
    ++recorded;
}

MetricRegistry& MetricRegistry::instance() {
    static MetricRegistry* registry = new MetricRegistry;  // kept until exit
    return *registry;
}

std::string series_key(std::string_view name, std::string_view labels) {
    std::string key(name);
    if (!labels.empty()) {
        key += '{';
        key += labels;
        key += '}';
    }
    return key;
}

void record_counter(MetricRegistry& registry, const std::string& name, double value,
                    const std::string& labels) {
    bool recorded = false;
    {
        std::lock_guard lock(registry.mutex);
        std::string key = series_key(name, labels);
        auto it = registry.counters.find(key);
        // An existing series is always updated, even at capacity; only a new series is refused
        // once both maps together hold series_capacity entries.
        if (it != registry.counters.end()) {
            it->second += value;
            recorded = true;
        } else if (registry.counters.size() + registry.histograms.size() <
                   registry.series_capacity) {
            registry.counters.emplace(std::move(key), value);
            recorded = true;
        } else {
            ++registry.dropped_series;
        }
    }
    // recorded carries the outcome out of the locked block so the hook can run unlocked.
    if (recorded) {
        notify_metric(name, value, {{"labels", labels}, {"metric_type", "counter"}});
    }
}

void record_histogram(MetricRegistry& registry, const std::string& name, double value,
                      const std::string& labels) {
    {
        std::lock_guard lock(registry.mutex);
        std::string key = series_key(name, labels);
        auto it = registry.histograms.find(key);
        if (it == registry.histograms.end()) {
            if (registry.counters.size() + registry.histograms.size() >=
                registry.series_capacity) {
                ++registry.dropped_series;
                // Returning inside the lock skips the hook for a refused observation.
                return;
            }
            it = registry.histograms.emplace(std::move(key), HistogramSeries{}).first;
        }
        HistogramSeries& series = it->second;
        ++series.count;
        series.total += value;
        // max starts at 0, so a series of only negative values keeps a max of 0.
        if (value > series.max) series.max = value;
    }
    notify_metric(name, value,
                  {{"labels", labels}, {"metric_type", "histogram"}, {"unit", "ms"}});
}

void notify_span_end(const FinishedSpan& span) {
    // The hook runs on the thread that ended the span; with none installed the call does nothing.
    if (SpanEndHook hook = span_end_hook.load(std::memory_order_acquire)) hook(span);
}

void notify_metric(std::string_view name, double value, const nlohmann::json& attributes) {
    if (MetricHook hook = metric_hook.load(std::memory_order_acquire)) hook(name, value, attributes);
}

}  // namespace vesko::trace
