/*
 * Checks the span, trace-context and metric parts of the diagnostics layer. A Span takes its trace
 * and span ids from the thread's ContextScope, or draws random ones when those ids are unusable.
 * Ending a span calls the span end hook and then appends a FinishedSpan to the bounded,
 * process-wide SpanRecorder. record_counter and record_histogram fold values into a MetricRegistry
 * under series_key names. The SpanTest fixture empties both hooks and the recorder before each
 * test, so recorded() returns only that test's spans. File-local hook functions copy what they
 * receive into globals for the assertions.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/span.hpp"
#include "diagnostics/trace_context.hpp"

namespace trace = vesko::trace;
using nlohmann::json;

namespace {

// Saves the process-wide hooks and recorder contents and restores them, so
// each test sees only its own spans and metrics.
class SpanTest : public ::testing::Test {
protected:
    // Storing null in both hooks stops any sink installed elsewhere in the process from receiving
    // this test's spans and metrics. TearDown puts the saved pointers back.
    void SetUp() override {
        saved_span_hook_ = trace::span_end_hook.load();
        saved_metric_hook_ = trace::metric_hook.load();
        trace::span_end_hook.store(nullptr);
        trace::metric_hook.store(nullptr);
        clear_recorder();
    }
    void TearDown() override {
        trace::span_end_hook.store(saved_span_hook_);
        trace::metric_hook.store(saved_metric_hook_);
        clear_recorder();
    }
    // Takes the recorder's own mutex before touching spans, so the clear cannot interleave with a
    // span being appended.
    static void clear_recorder() {
        auto& r = trace::SpanRecorder::instance();
        std::lock_guard lock(r.mutex);
        r.spans.clear();
    }
    // Copies the spans into a vector under the lock, oldest first. Assertions then read a stable
    // snapshot without holding the mutex.
    static std::vector<trace::FinishedSpan> recorded() {
        auto& r = trace::SpanRecorder::instance();
        std::lock_guard lock(r.mutex);
        return {r.spans.begin(), r.spans.end()};
    }

private:
    trace::SpanEndHook saved_span_hook_ = nullptr;
    trace::MetricHook saved_metric_hook_ = nullptr;
};

// Builds a context where only the two ids are set and every other field is left empty.
trace::TraceContext context_with(std::string trace_id, std::string span_id) {
    trace::TraceContext ctx;
    ctx.trace_id = std::move(trace_id);
    ctx.span_id = std::move(span_id);
    return ctx;
}

// True only for exactly len characters, each in 0-9 or a-f. Uppercase hex is rejected, which lets
// callers check that ids are emitted in lowercase.
bool is_lower_hex(const std::string& s, std::size_t len) {
    if (s.size() != len) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// hex_u64 keeps the lowest `digits` hex digits in lowercase and pads with zeros on the left. For
// example, 0xffee with 2 digits gives "ee", a full 64-bit value with 20 digits gets four leading
// zeros, and 0 digits gives "".
TEST(HexU64, DigitsArePaddedAndCut) {
    EXPECT_EQ(vesko::hex_u64(0x1234, 4), "1234");
    EXPECT_EQ(vesko::hex_u64(0xab, 8), "000000ab");
    EXPECT_EQ(vesko::hex_u64(0xffee, 2), "ee");  // the low digits
    EXPECT_EQ(vesko::hex_u64(0xFEDCBA9876543210ULL, 16), "fedcba9876543210");
    EXPECT_EQ(vesko::hex_u64(0xFEDCBA9876543210ULL, 20), "0000fedcba9876543210");
    EXPECT_EQ(vesko::hex_u64(5, 0), "");
}

// Spans created inside the same usable context both reuse the context's span id 0xaa rather than
// minting fresh ones. The uppercase half of the trace id comes back lowercased in every recorded
// span.
TEST_F(SpanTest, IdsComeFromTheContextWhenUsable) {
    const std::string trace_id = "0123456789abcdef0123456789ABCDEF";
    {
        trace::ContextScope scope(context_with(trace_id, "00000000000000aa"));
        trace::Span a("a");
        trace::Span b("b");
        a.end();
        b.end();
    }
    {
        // Valid trace id, no span id: the trace id is kept, the span id is random.
        trace::ContextScope scope(context_with(trace_id, ""));
        trace::Span c("c");
        trace::Span d("d");
    }
    // a and b end explicitly in that order, while c and d end in their destructors at the closing
    // brace, d first. Only the inequality and non-zero checks are applied to entries 2 and 3, so
    // that order does not matter.
    auto spans = recorded();
    ASSERT_EQ(spans.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(spans[i].trace_id, "0123456789abcdef0123456789abcdef") << spans[i].name;
    }
    EXPECT_EQ(spans[0].span_id, "00000000000000aa");
    EXPECT_EQ(spans[1].span_id, "00000000000000aa");
    EXPECT_TRUE(is_lower_hex(spans[2].span_id, 16));
    EXPECT_NE(spans[2].span_id, spans[3].span_id);
    EXPECT_NE(spans[2].span_id, "0000000000000000");
}

// Each row makes the trace id unusable: empty, all zeros, 31 digits, or not hex. In every row,
// even a valid span id of 0xaa is then ignored as well.
TEST_F(SpanTest, UnusableContextIdsGiveRandomIds) {
    struct Row {
        const char* name;
        std::string trace_id, span_id;
    } rows[] = {
        {"no context", "", ""},
        {"trace id of zeros", std::string(32, '0'), "00000000000000aa"},
        {"trace id one digit short", std::string(31, 'a'), "00000000000000aa"},
        {"not hex at all", std::string(32, 'z'), "00000000000000aa"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        trace::ContextScope scope(context_with(row.trace_id, row.span_id));
        // Calling current_span_context twice within one scope gives different ids, so random ids
        // are drawn on each call and not cached per scope.
        trace::SpanContext first = trace::current_span_context();
        trace::SpanContext second = trace::current_span_context();
        EXPECT_FALSE(first.trace_id_high == 0 && first.trace_id_low == 0);
        EXPECT_NE(trace::trace_id_hex(first), trace::trace_id_hex(second));
        EXPECT_NE(first.span_id, second.span_id);
        EXPECT_NE(first.span_id, 0xaau);
        EXPECT_TRUE(is_lower_hex(trace::trace_id_hex(first), 32));
    }
    // A zero span id under a valid trace id is not used either.
    trace::ContextScope scope(context_with(std::string(31, '0') + "1", std::string(16, '0')));
    // The trace id is 31 zeros followed by 1. It parses into a high half of 0 and a low half of 1,
    // so it is non-zero and usable, yet the all-zero span id still gets replaced by a random one.
    trace::SpanContext ids = trace::current_span_context();
    EXPECT_EQ(ids.trace_id_high, 0u);
    EXPECT_EQ(ids.trace_id_low, 1u);
    EXPECT_NE(ids.span_id, 0u);
}

// end() is idempotent: the second call records nothing. Setting "tool.name" twice keeps only
// "grep". nlohmann objects compare by key, so the order of insertion does not affect the attribute
// check.
TEST_F(SpanTest, EndingRecordsOnceWithTheCreatorsIds) {
    trace::TraceContext ctx;
    ctx.session_id = "s";
    ctx.run_id = "r";
    ctx.parent_run_id = "pr";
    ctx.traj_id = "tj";
    ctx.tool_use_id = "tu";
    ctx.agent_id = "ag";
    ctx.mcp_server = "mcp";
    ctx.dag_node_id = "dag";
    {
        trace::ContextScope scope(ctx);
        trace::Span span("tool.dispatch");
        span.set_attribute("tool.name", "bash");
        span.set_attribute("input.bytes", 12);
        span.set_attribute("tool.name", "grep");  // replaced
        span.ok = false;
        span.end();
        span.end();
        EXPECT_TRUE(span.ended());
    }  // the destructor does not record it again
    {
        // A span that leaves scope without end() is still recorded by its destructor, with ok at
        // its default of true. Created outside any ContextScope, it carries empty context ids.
        trace::Span never_ended("dropped.scope");
    }
    auto spans = recorded();
    ASSERT_EQ(spans.size(), 2u);
    const trace::FinishedSpan& s = spans[0];
    EXPECT_EQ(s.name, "tool.dispatch");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.attributes, (json{{"input.bytes", 12}, {"tool.name", "grep"}}));
    EXPECT_LE(s.start_ns, s.end_ns);
    // The lower bound of 1.6e18 nanoseconds shows that start_ns is wall-clock time since the
    // epoch, not a monotonic clock that starts near zero.
    EXPECT_GT(s.start_ns, 1600000000000000000LL);  // ns since the epoch
    EXPECT_EQ(s.session_id, "s");
    EXPECT_EQ(s.run_id, "r");
    EXPECT_EQ(s.parent_run_id, "pr");
    EXPECT_EQ(s.traj_id, "tj");
    EXPECT_EQ(s.tool_use_id, "tu");
    EXPECT_EQ(s.agent_id, "ag");
    EXPECT_EQ(s.mcp_server, "mcp");
    EXPECT_EQ(s.dag_node_id, "dag");
    EXPECT_EQ(spans[1].name, "dropped.scope");
    EXPECT_TRUE(spans[1].ok);
    EXPECT_EQ(spans[1].session_id, "");
}

namespace {
// Globals the hook writes, because a hook is a plain function pointer and cannot capture state.
std::vector<std::string> hook_names;
std::size_t recorder_size_at_hook = 0;
// Records the span's name and how many spans the recorder held when the hook ran.
void span_hook(const trace::FinishedSpan& span) {
    hook_names.push_back(span.name);
    auto& r = trace::SpanRecorder::instance();
    std::lock_guard lock(r.mutex);  // the hook runs outside the recorder's lock
    recorder_size_at_hook = r.spans.size();
}
}  // namespace

TEST_F(SpanTest, HookRunsBeforeRecordingAndOutsideTheLock) {
    hook_names.clear();
    trace::span_end_hook.store(&span_hook);
    { trace::Span a("first"); }
    EXPECT_EQ(hook_names, std::vector<std::string>{"first"});
    // A count of 0 at hook time shows the hook runs before the span is appended. The lock taken
    // inside the hook succeeding shows the recorder's mutex is not held during the call.
    EXPECT_EQ(recorder_size_at_hook, 0u);
    EXPECT_EQ(recorded().size(), 1u);
}

TEST_F(SpanTest, RecorderKeepsTheNewest4096) {
    // 4097 spans go into a recorder that keeps 4096, so only s1 is evicted and the newest stays at
    // the back.
    for (int i = 1; i <= 4097; ++i) trace::Span("s" + std::to_string(i)).end();
    auto spans = recorded();
    ASSERT_EQ(spans.size(), 4096u);
    EXPECT_EQ(spans.front().name, "s2");
    EXPECT_EQ(spans.back().name, "s4097");
}

namespace {
// One captured call to the metric hook.
struct MetricCall {
    std::string name;
    double value;
    json attributes;
};
std::vector<MetricCall> metric_calls;
// Copies the name into a std::string because the string_view is only guaranteed for the duration
// of the call.
void metric_hook_fn(std::string_view name, double value, const json& attributes) {
    metric_calls.push_back({std::string(name), value, attributes});
}
}  // namespace

// The same name with empty labels accumulates under the bare key: 2 + 3 = 5. A label string makes
// a separate series, "rag.queries{backend=bm25}". The hook fires once per record call, not once
// per series, with the labels and "counter" in its attributes.
TEST_F(SpanTest, CountersSumPerSeriesAndReportToTheHook) {
    metric_calls.clear();
    trace::metric_hook.store(&metric_hook_fn);
    trace::MetricRegistry registry;
    trace::record_counter(registry, "rag.queries", 2, "");
    trace::record_counter(registry, "rag.queries", 3, "");
    trace::record_counter(registry, "rag.queries", 1, "backend=bm25");
    EXPECT_EQ(registry.counters.size(), 2u);
    EXPECT_DOUBLE_EQ(registry.counters.at("rag.queries"), 5);
    EXPECT_DOUBLE_EQ(registry.counters.at("rag.queries{backend=bm25}"), 1);
    ASSERT_EQ(metric_calls.size(), 3u);
    EXPECT_EQ(metric_calls[2].name, "rag.queries");
    EXPECT_EQ(metric_calls[2].attributes, (json{{"labels", "backend=bm25"}, {"metric_type", "counter"}}));
    EXPECT_EQ(trace::series_key("a", ""), "a");
    EXPECT_EQ(trace::series_key("a", "k=v"), "a{k=v}");
}

// Recording 5, 12 and 3 gives count 3, total 20 and max 12. Each record call reaches the hook, and
// the attributes for this name include unit "ms".
TEST_F(SpanTest, HistogramsCountTotalAndMax) {
    metric_calls.clear();
    trace::metric_hook.store(&metric_hook_fn);
    trace::MetricRegistry registry;
    for (double v : {5.0, 12.0, 3.0}) trace::record_histogram(registry, "mcp.call_ms", v, "server=x");
    const trace::HistogramSeries& h = registry.histograms.at("mcp.call_ms{server=x}");
    EXPECT_EQ(h.count, 3u);
    EXPECT_DOUBLE_EQ(h.total, 20);
    EXPECT_DOUBLE_EQ(h.max, 12);
    ASSERT_EQ(metric_calls.size(), 3u);
    EXPECT_EQ(metric_calls[0].attributes,
              (json{{"labels", "server=x"}, {"metric_type", "histogram"}, {"unit", "ms"}}));

    // Recording 0 and then -4 leaves max at 0 and total at -4, so a negative value never lowers
    // the maximum.
    for (double v : {0.0, -4.0}) trace::record_histogram(registry, "neg", v, "");
    EXPECT_DOUBLE_EQ(registry.histograms.at("neg").max, 0);
    EXPECT_DOUBLE_EQ(registry.histograms.at("neg").total, -4);

    // A counter and a histogram with one key are two series.
    trace::record_counter(registry, "neg", 1, "");
    // Counters and histograms live in separate maps, so the key "neg" exists in both. The total is
    // three series: the labelled histogram, the "neg" histogram and the "neg" counter.
    EXPECT_EQ(registry.counters.count("neg"), 1u);
    EXPECT_EQ(registry.counters.size() + registry.histograms.size(), 3u);
}

// series_capacity bounds counters and histograms together. 4095 counters plus one histogram fill
// it exactly.
TEST_F(SpanTest, FullRegistryRefusesNewSeriesOnly) {
    trace::MetricRegistry registry;
    ASSERT_EQ(registry.series_capacity, 4096u);
    for (int i = 0; i < 4095; ++i) trace::record_counter(registry, "c" + std::to_string(i), 1, "");
    trace::record_histogram(registry, "h", 1, "");
    ASSERT_EQ(registry.counters.size() + registry.histograms.size(), 4096u);

    metric_calls.clear();
    trace::metric_hook.store(&metric_hook_fn);
    // Once full, a new series of either kind is dropped and counted in dropped_series, and the
    // hook is not called for it.
    trace::record_counter(registry, "new.counter", 1, "");
    trace::record_histogram(registry, "new.histogram", 1, "");
    EXPECT_EQ(registry.dropped_series, 2u);
    EXPECT_TRUE(metric_calls.empty());
    EXPECT_EQ(registry.counters.count("new.counter"), 0u);

    // Series that already exist keep updating and reporting while the registry is full: c7 goes
    // from 1 to 5, h gets its second sample, and dropped_series stays at 2.
    trace::record_counter(registry, "c7", 4, "");
    trace::record_histogram(registry, "h", 9, "");
    EXPECT_DOUBLE_EQ(registry.counters.at("c7"), 5);
    EXPECT_EQ(registry.histograms.at("h").count, 2u);
    EXPECT_EQ(metric_calls.size(), 2u);
    EXPECT_EQ(registry.dropped_series, 2u);
}

// Only fails if three draws in a row are equal, which avoids flaking on a single chance collision.
TEST(RandomU64, DrawsDiffer) {
    std::uint64_t a = vesko::random_u64();
    std::uint64_t b = vesko::random_u64();
    std::uint64_t c = vesko::random_u64();
    EXPECT_FALSE(a == b && b == c);
}

// Handler scopes nest with each other and with ContextScope, each level sees
// exactly its context, and every exit restores exactly what it found, also
// when a later install at the same depth is shorter than the one before
// (its kept buffers must not leave stale text).
TEST(TraceContextScopes, HandlerScopesNestAndRestoreExactly) {
    // Builds a context with only run_id and agent_id set.
    auto ctx = [](std::string run, std::string agent) {
        trace::TraceContext c;
        c.run_id = std::move(run);
        c.agent_id = std::move(agent);
        return c;
    };
    // Reads the thread's current context as "run|agent" so that each level can be compared with
    // one string.
    auto now = [] { return trace::current_context().run_id + "|" + trace::current_context().agent_id; };
    trace::ContextScope base(ctx("base-run", "base-agent"));
    // The long first round followed by shorter ones checks that reused buffers do not leak the
    // tail of earlier text. The empty fields check that an empty value really overwrites the old
    // one.
    const std::vector<std::pair<std::string, std::string>> rounds = {
        {"a-long-run-identifier-0123456789", "a-long-agent-identifier-0123456789"}, {"b", ""}, {"", "c"}};
    for (const auto& [run, agent] : rounds) {
        {
            trace::HandlerContextScope outer(ctx(run, agent));
            EXPECT_EQ(now(), run + "|" + agent);
            {
                trace::ContextScope middle(ctx("middle", "m"));
                // The swapped ids distinguish the inner handler scope from the outer one. Sitting
                // on top of a ContextScope, it checks that the two kinds of scope stack in any
                // order.
                trace::HandlerContextScope inner(ctx(agent, run));
                EXPECT_EQ(now(), agent + "|" + run);
            }
            EXPECT_EQ(now(), run + "|" + agent);
        }
        EXPECT_EQ(now(), "base-run|base-agent");
    }
}
