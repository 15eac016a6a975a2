/*
 * Checks the telemetry Hub, a process-wide bounded queue of Event records that snapshot returns
 * oldest first, along with the builders that turn spans, session events, metrics, trajectories and
 * log crumbs into Events. It also checks the redaction applied when an event is published. Every
 * test publishes through Hub::instance(), so the HubTest fixture empties the queue around each
 * test and keeps VESKO_TRACE_FULL_PAYLOAD and VESKO_TRACE_CRUMB_TO_HUB unset unless a test sets
 * them. By default, content fields become byte-length summaries and credential-named keys or
 * credential-looking text are masked. Full-payload mode keeps content but still masks credentials.
 * The trace-log test runs in a child process because the log it opens is process-wide.
 */
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/span.hpp"
#include "diagnostics/telemetry.hpp"
#include "diagnostics/trace.hpp"
#include "diagnostics/trace_context.hpp"
#include "diagnostics/session_event.hpp"
#include "child_run.hpp"
#include "temp_dir.hpp"
#include "test_util.hpp"

namespace telemetry = vesko::telemetry;
namespace trace = vesko::trace;
using nlohmann::json;
using vesko::testing::ScopedEnv;

namespace {

// Gives each test an empty hub and the two environment switches unset.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override { telemetry::Hub::instance().clear(); }
    void TearDown() override { telemetry::Hub::instance().clear(); }

    // Publishes the event and reads it back with snapshot(1), so the caller sees the stored form
    // after redaction and digesting, not the event it built. Returns an empty Event if nothing
    // came back, so later checks fail instead of crashing.
    static telemetry::Event published(telemetry::Event event) {
        auto& hub = telemetry::Hub::instance();
        hub.publish(std::move(event));
        auto last = hub.snapshot(1);
        EXPECT_EQ(last.size(), 1u);
        return last.empty() ? telemetry::Event{} : last[0];
    }
    static telemetry::Event run_event(json payload) {
        telemetry::Event e;
        e.name = "tool_call_completed";
        e.payload = std::move(payload);
        return e;
    }

    // Holds each variable unset for the lifetime of the test object. Tests that need a value set
    // it in an inner ScopedEnv.
    ScopedEnv full_{"VESKO_TRACE_FULL_PAYLOAD", nullptr};
    ScopedEnv crumbs_{"VESKO_TRACE_CRUMB_TO_HUB", nullptr};
};

using vesko::testing::now_ms;

}  // namespace

// 4097 publishes into a queue of 4096 evict seq 1. snapshot(n) returns the newest n in order, so
// 256 entries start at 4097 - 255 = 3842.
TEST_F(HubTest, QueueKeepsTheNewest4096AndSnapshotsInOrder) {
    auto& hub = telemetry::Hub::instance();
    for (int i = 1; i <= 4097; ++i) {
        telemetry::Event e;
        e.seq = i;
        hub.publish(std::move(e));
    }
    auto all = hub.snapshot(100000);
    ASSERT_EQ(all.size(), 4096u);
    EXPECT_EQ(all.front().seq, 2);
    EXPECT_EQ(all.back().seq, 4097);

    auto newest = hub.snapshot(256);
    ASSERT_EQ(newest.size(), 256u);
    EXPECT_EQ(newest.front().seq, 3842);
    EXPECT_EQ(newest.back().seq, 4097);
    EXPECT_EQ(hub.snapshot(256).size(), 256u);  // snapshots do not take events away

    // A zero or negative count yields an empty snapshot rather than the whole queue.
    EXPECT_TRUE(hub.snapshot(0).empty());
    EXPECT_TRUE(hub.snapshot(-3).empty());
    hub.clear();
    EXPECT_TRUE(hub.snapshot(10).empty());
}

// A smaller capacity drops the oldest at once; capacity 0 keeps nothing,
// and spans that end then leave nothing in the hub either.
TEST_F(HubTest, CapacityBoundsTheQueueAndZeroKeepsNothing) {
    auto& hub = telemetry::Hub::instance();
    // Puts the default capacity back even if an ASSERT returns early, because every later test
    // shares this Hub.
    struct Restore {
        ~Restore() { telemetry::Hub::instance().set_capacity(telemetry::kHubCapacity); }
    } restore;
    for (int i = 1; i <= 5; ++i) {
        telemetry::Event e;
        e.seq = i;
        hub.publish(std::move(e));
    }
    // Shrinking from five events to capacity 2 trims immediately to seq 4 and 5. Publishing seq 6
    // then pushes out 4.
    hub.set_capacity(2);
    auto kept = hub.snapshot(100);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.front().seq, 4);
    telemetry::Event sixth;
    sixth.seq = 6;
    hub.publish(std::move(sixth));
    kept = hub.snapshot(100);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.back().seq, 6);

    // At capacity 0, a direct publish and a span ending through the hub's hook both leave the
    // queue empty.
    hub.set_capacity(0);
    EXPECT_EQ(hub.capacity(), 0u);
    EXPECT_TRUE(hub.snapshot(100).empty());
    hub.publish(telemetry::Event{});
    { trace::Span span("zero.capacity"); }
    EXPECT_TRUE(hub.snapshot(100).empty());
}

// The digest is taken from the payload as the producer gave it. The trajectory's digest therefore
// matches the original object even though its stored payload is summarised. A digest the producer
// already set is kept unchanged.
TEST_F(HubTest, DigestIsFnv1aOfTheProducersPayload) {
    // FNV-1a 64 of "{}" and of "{\"steps\":3}".
    telemetry::Event empty = published(run_event(json::object()));
    EXPECT_EQ(empty.payload_digest, "08f44b07b5901a25");
    EXPECT_FALSE(empty.redacted);

    // By default, a trajectory payload is replaced with the byte length of its serialized form:
    // {"steps":3} is 11 bytes.
    telemetry::Event traj = published(telemetry::make_trajectory_event("tj-1", json{{"steps", 3}}));
    EXPECT_EQ(traj.payload_digest, "45545dfe21bb4c67");
    EXPECT_EQ(traj.payload, (json{{"byte_length", 11}, {"redacted", true}}));
    EXPECT_TRUE(traj.redacted);

    telemetry::Event own = run_event(json{{"a", 1}});
    own.payload_digest = "producer";
    EXPECT_EQ(published(std::move(own)).payload_digest, "producer");

    EXPECT_EQ(telemetry::payload_digest_of(json::object()), "08f44b07b5901a25");
}

// With full payload on, the trajectory keeps its fields, and only the credential-named "token" is
// masked.
TEST_F(HubTest, TrajectoryWithFullPayloadIsRedactedNotSummarised) {
    ScopedEnv full("VESKO_TRACE_FULL_PAYLOAD", "1");
    telemetry::Event traj = published(telemetry::make_trajectory_event(
        "tj", json{{"steps", 3}, {"token", "t"}, {"success", true}}));
    EXPECT_EQ(traj.payload, (json{{"steps", 3}, {"success", true}, {"token", "[REDACTED]"}}));
    EXPECT_TRUE(traj.redacted);
}

TEST_F(HubTest, RedactionOfKeysContentAndCredentialText) {
    // "prompt" is a content key, so its value is summarised. The serialized "hello" with its
    // quotes is 7 bytes. "api_key" is masked outright, and "n" is left alone.
    telemetry::Event e = published(run_event(json{{"api_key", "x"}, {"prompt", "hello"}, {"n", 1}}));
    EXPECT_EQ(e.payload, (json{{"api_key", "[REDACTED]"}, {"n", 1},
                               {"prompt", {{"byte_length", 7}, {"redacted", true}}}}));
    EXPECT_TRUE(e.redacted);
    {
        ScopedEnv full("VESKO_TRACE_FULL_PAYLOAD", "1");
        telemetry::Event f = published(run_event(json{{"api_key", "x"}, {"prompt", "hello"}, {"n", 1}}));
        EXPECT_EQ(f.payload, (json{{"api_key", "[REDACTED]"}, {"n", 1}, {"prompt", "hello"}}));
        EXPECT_TRUE(f.redacted);
    }

    const std::string bearing = "[REDACTED credential-bearing text]";
    struct Row {
        const char* name;
        json in, out;
    } rows[] = {
        {"token counts are credential-named", json{{"usage", {{"input_tokens", 10}}}},
         json{{"usage", {{"input_tokens", "[REDACTED]"}}}}},
        {"passwd key", json{{"db_PASSWD", "hunter2"}}, json{{"db_PASSWD", "[REDACTED]"}}},
        {"authorization in any case, nested in an array",
         json{{"list", {"ok", "header AuThOrIzAtIoN: x"}}}, json{{"list", {"ok", bearing}}}},
        {"bearer token text", json{{"note", "sent Bearer sk-live-123"}}, json{{"note", bearing}}},
        {"x-api-key header text", json{{"h", "X-Api-Key: abc"}}, json{{"h", bearing}}},
        {"content keys are whole words only", json{{"input_size", 3}, {"Output", "o"}},
         json{{"Output", {{"byte_length", 3}, {"redacted", true}}}, {"input_size", 3}}},
    };
    // Credential keys are matched case-insensitively anywhere in the name: "input_tokens" and
    // "db_PASSWD" both match. Credential-looking text is caught inside arrays too. Content keys
    // match only as whole words, so "input_size" stays while "Output" is summarised to 3 bytes,
    // the serialized "o".
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        telemetry::Event r = published(run_event(row.in));
        EXPECT_EQ(r.payload, row.out);
        EXPECT_TRUE(r.redacted);
    }

    // A payload with nothing to redact is stored as given, and redacted stays false.
    telemetry::Event plain = published(run_event(json{{"path", "src/a.cpp"}, {"n", {1, 2}}}));
    EXPECT_EQ(plain.payload, (json{{"n", {1, 2}}, {"path", "src/a.cpp"}}));
    EXPECT_FALSE(plain.redacted);
}

// "max_tokens" counts as a credential key, but "prompt_id" is not a content key, because content
// matching is by whole word.
TEST_F(HubTest, WordTests) {
    EXPECT_TRUE(telemetry::is_credential_key("X-Refresh-Token"));
    EXPECT_TRUE(telemetry::is_credential_key("max_tokens"));
    EXPECT_TRUE(telemetry::is_credential_key("Cookie"));
    EXPECT_FALSE(telemetry::is_credential_key("path"));
    EXPECT_TRUE(telemetry::is_content_key("Tool_Result"));
    EXPECT_FALSE(telemetry::is_content_key("prompt_id"));
    EXPECT_TRUE(telemetry::looks_credential_bearing("use bearer abc"));
    EXPECT_FALSE(telemetry::looks_credential_bearing("bearer"));  // the word needs its space
    EXPECT_FALSE(telemetry::looks_credential_bearing("the token count"));
}

// Only these cases are checked: unset, "", "0" and "0x" read as off, while "1", "false" and "yes"
// read as on. The word "false" does not turn full payload off.
TEST_F(HubTest, FullPayloadSwitch) {
    struct Row {
        const char* value;
        bool on;
    } rows[] = {{nullptr, false}, {"", false}, {"0", false}, {"0x", false},
                {"1", true},      {"false", true}, {"yes", true}};
    for (const Row& r : rows) {
        ScopedEnv env("VESKO_TRACE_FULL_PAYLOAD", r.value);
        EXPECT_EQ(telemetry::full_payload_enabled(), r.on) << (r.value ? r.value : "(unset)");
    }
}

// With the mode unset, crumbs go to the hub from level 3 up. "ALL" in uppercase behaves like
// unset, while lowercase "all", "true" and "1" publish even at levels 0 to 2. "off", "0" and
// "false" block even levels 3 and 4.
TEST_F(HubTest, CrumbRules) {
    struct Row {
        const char* mode;
        int level;
        bool crumb;
    } rows[] = {
        {nullptr, 2, false}, {nullptr, 3, true},  {nullptr, 4, true},   {"ALL", 2, false},
        {"ALL", 3, true},    {"all", 2, true},    {"true", 0, true},    {"1", 1, true},
        {"off", 4, false},   {"0", 3, false},     {"false", 4, false},  {"", 2, false},
    };
    auto& hub = telemetry::Hub::instance();
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.mode ? r.mode : "(unset)") + " level " + std::to_string(r.level));
        hub.clear();
        ScopedEnv env("VESKO_TRACE_CRUMB_TO_HUB", r.mode);
        telemetry::publish_crumb(r.level, "http.stream.failed", "error=timeout");
        auto events = hub.snapshot(10);
        ASSERT_EQ(events.size(), r.crumb ? 1u : 0u);
        if (r.crumb) {
            EXPECT_EQ(events[0].source, telemetry::Source::crumb);
            EXPECT_EQ(events[0].name, "http.stream.failed.log");
        }
    }
    hub.clear();
    telemetry::publish_crumb(3, "a", "b");
    // Level 3 maps to severity "warning".
    EXPECT_EQ(hub.snapshot(1).at(0).severity, "warning");
}

// message_bytes is always present, but the message text enters the payload only in full-payload
// mode, and even then not when it looks credential-bearing ("password=x"). The run and MCP ids
// come from the current context. Levels seen here map as 0 to trace, 3 to warning, 4 to error and
// 7 to info.
TEST_F(HubTest, CrumbPayloadHoldsTheMessageOnlyWhenSafe) {
    trace::TraceContext ctx;
    ctx.run_id = "run-7";
    ctx.mcp_server = "files";
    trace::ContextScope scope(ctx);

    telemetry::Event quiet = published(telemetry::make_crumb_event(4, "mcp", "failed"));
    EXPECT_EQ(quiet.severity, "error");
    EXPECT_EQ(quiet.payload, (json{{"area", "mcp"}, {"message_bytes", 6}}));
    EXPECT_TRUE(quiet.redacted);
    EXPECT_EQ(quiet.run_id, "run-7");
    EXPECT_EQ(quiet.mcp_server, "files");

    ScopedEnv full("VESKO_TRACE_FULL_PAYLOAD", "1");
    telemetry::Event open = published(telemetry::make_crumb_event(0, "mcp", "failed"));
    EXPECT_EQ(open.severity, "trace");
    EXPECT_EQ(open.payload, (json{{"area", "mcp"}, {"message", "failed"}, {"message_bytes", 6}}));
    EXPECT_FALSE(open.redacted);

    telemetry::Event secret = published(telemetry::make_crumb_event(3, "auth", "password=x"));
    EXPECT_EQ(secret.payload, (json{{"area", "auth"}, {"message_bytes", 10}}));
    EXPECT_TRUE(secret.redacted);

    EXPECT_EQ(telemetry::make_crumb_event(7, "a", "").severity, "info");
    // Bytes that are not UTF-8 are repaired before they enter the payload.
    telemetry::Event bad = telemetry::make_crumb_event(3, "a", "x\xff");
    EXPECT_EQ(bad.payload["message_bytes"], 2);
    EXPECT_EQ(bad.payload["message"], "x\xEF\xBF\xBD");
}

// ts_ms is end_ns divided by 10^6 and truncated, so 1700000000123456789 becomes 1700000000123.
// duration_ms is (end - start) / 10^6 = 123.456789. Severity stays "info" even though ok is false,
// and parent_id is empty because the span has none.
TEST_F(HubTest, SpanEventFromAFinishedSpan) {
    trace::FinishedSpan span;
    span.name = "agent.classic.turn";
    span.trace_id = std::string(32, 'a');
    span.span_id = std::string(16, 'b');
    span.start_ns = 1700000000000000000LL;
    span.end_ns = 1700000000123456789LL;
    span.ok = false;
    span.attributes = {{"turn.index", 2}};
    span.run_id = "r";
    span.dag_node_id = "d";
    telemetry::Event e = telemetry::make_span_event(span);
    EXPECT_EQ(e.source, telemetry::Source::trace);
    EXPECT_EQ(e.ts_ms, 1700000000123LL);
    EXPECT_DOUBLE_EQ(e.duration_ms, 123.456789);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.severity, "info");
    EXPECT_EQ(e.trace_id, span.trace_id);
    EXPECT_EQ(e.span_id, span.span_id);
    EXPECT_EQ(e.run_id, "r");
    EXPECT_EQ(e.dag_node_id, "d");
    EXPECT_EQ(e.payload, (json{{"attributes", {{"turn.index", 2}}},
                               {"duration_ms", 123.456789},
                               {"ok", false},
                               {"parent_id", ""},
                               {"span_id", span.span_id}}));

    // An end_ns of 0 makes the event take the current time instead.
    span.end_ns = 0;
    std::int64_t before = now_ms();
    EXPECT_GE(telemetry::make_span_event(span).ts_ms, before);
}

// Correlation ids, redacted and ok are read from the payload, but span_id in the payload is
// ignored. When "refs" is an array it supplies artifact_refs and "artifact_ref" is not used. The
// payload itself is copied unchanged.
TEST_F(HubTest, RunEventFromASessionEvent) {
    vesko::runtime::SessionEvent se;
    se.seq = 41;
    se.ts_ms = 1234;
    se.kind = vesko::runtime::SessionEventKind::tool_call_completed;
    se.session_id = "sess";
    se.run_id = "run";
    se.payload = {{"trace_id", "t"},     {"parent_run_id", "p"}, {"tool_use_id", "tu"},
                  {"agent_id", "ag"},    {"mcp_server", "m"},    {"dag_node_id", "dn"},
                  {"redacted", true},    {"ok", false},          {"refs", {"a"}},
                  {"artifact_ref", "b"}, {"span_id", "ignored"}};
    telemetry::Event e = telemetry::make_run_event(se);
    EXPECT_EQ(e.source, telemetry::Source::run);
    EXPECT_EQ(e.name, "tool_call_completed");
    EXPECT_EQ(e.ts_ms, 1234);
    EXPECT_EQ(e.seq, 41);
    EXPECT_EQ(e.session_id, "sess");
    EXPECT_EQ(e.run_id, "run");
    EXPECT_EQ(e.trace_id, "t");
    EXPECT_EQ(e.parent_run_id, "p");
    EXPECT_EQ(e.tool_use_id, "tu");
    EXPECT_EQ(e.agent_id, "ag");
    EXPECT_EQ(e.mcp_server, "m");
    EXPECT_EQ(e.dag_node_id, "dn");
    EXPECT_EQ(e.span_id, "");
    EXPECT_EQ(e.traj_id, "");
    EXPECT_TRUE(e.redacted);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.artifact_refs, (json{"a"}));
    EXPECT_EQ(e.payload, se.payload);

    // "redacted": true in the payload survives publishing with nothing to redact.
    vesko::runtime::SessionEvent marked;
    marked.payload = {{"redacted", true}};
    EXPECT_TRUE(published(telemetry::make_run_event(marked)).redacted);

    vesko::runtime::SessionEvent other;
    other.payload = {{"refs", "a"}, {"artifact_ref", "b"}};
    // A seq above the int64 range is clamped to the int64 maximum.
    other.seq = std::numeric_limits<std::uint64_t>::max();
    std::int64_t before = now_ms();
    telemetry::Event o = telemetry::make_run_event(other);
    // A "refs" that is not an array is skipped, and the single "artifact_ref" is wrapped into a
    // one-element array.
    EXPECT_EQ(o.artifact_refs, (json{"b"}));
    EXPECT_EQ(o.seq, std::numeric_limits<std::int64_t>::max());
    EXPECT_GE(o.ts_ms, before);  // time 0 means now
    // A default-constructed SessionEvent has kind session_created.
    EXPECT_EQ(o.name, "session_created");

    // Members of unexpected types are skipped, never thrown.
    vesko::runtime::SessionEvent odd;
    // trace_id 5 is skipped, "yes" leaves ok at its default true, and 1 is not a boolean so
    // redacted stays false. An object artifact_ref is still wrapped.
    odd.payload = {{"trace_id", 5}, {"ok", "yes"}, {"redacted", 1}, {"artifact_ref", {{"k", 1}}}};
    telemetry::Event d = telemetry::make_run_event(odd);
    EXPECT_EQ(d.trace_id, "");
    EXPECT_TRUE(d.ok);
    EXPECT_FALSE(d.redacted);
    EXPECT_EQ(d.artifact_refs, (json{{{"k", 1}}}));

    vesko::runtime::SessionEvent not_object;
    // A payload that is not an object is kept as is, and no refs are extracted from it.
    not_object.payload = json::array({1, 2});
    telemetry::Event n = telemetry::make_run_event(not_object);
    EXPECT_EQ(n.payload, json::array({1, 2}));
    EXPECT_TRUE(n.artifact_refs.empty());
}

TEST_F(HubTest, MetricAndTrajectoryEventsTakeTheThreadsIds) {
    trace::TraceContext ctx;
    ctx.session_id = "s";
    ctx.run_id = "r";
    ctx.parent_run_id = "p";
    ctx.trace_id = "t";
    ctx.span_id = "sp";
    ctx.traj_id = "ctx-traj";
    ctx.tool_use_id = "tu";
    ctx.agent_id = "a";
    ctx.mcp_server = "m";
    ctx.dag_node_id = "d";
    trace::ContextScope scope(ctx);

    // The label object is nested under "labels", and the value is stored as a float even though
    // the integer 2 was passed. The correlation ids all come from the thread's context.
    telemetry::Event m = telemetry::make_metric_event("rag.queries", 2, json{{"labels", "x"}});
    EXPECT_EQ(m.source, telemetry::Source::metric);
    EXPECT_EQ(m.payload, (json{{"labels", {{"labels", "x"}}}, {"value", 2.0}}));
    EXPECT_TRUE(m.payload["value"].is_number_float());
    EXPECT_EQ(m.traj_id, "ctx-traj");
    EXPECT_EQ(m.tool_use_id, "tu");
    EXPECT_EQ(m.dag_node_id, "d");

    // A trajectory takes its traj_id from the argument, overriding the context. It keeps the
    // session and span ids but leaves tool_use_id, agent_id, mcp_server and dag_node_id empty.
    telemetry::Event t = telemetry::make_trajectory_event("tj-9", json{{"steps", 1}});
    EXPECT_EQ(t.source, telemetry::Source::trajectory);
    EXPECT_EQ(t.name, "trajectory_record");
    EXPECT_EQ(t.traj_id, "tj-9");
    EXPECT_EQ(t.session_id, "s");
    EXPECT_EQ(t.span_id, "sp");
    EXPECT_EQ(t.tool_use_id, "");
    EXPECT_EQ(t.agent_id, "");
    EXPECT_EQ(t.mcp_server, "");
    EXPECT_EQ(t.dag_node_id, "");
}

// With the hub's hooks in place, an ending span and a counter arrive in that order as a trace
// event and a metric event. The metric's labels are nested one level deeper because the registry's
// attributes become the "labels" member.
TEST_F(HubTest, HubInstallsTheSpanAndMetricHooks) {
    auto& hub = telemetry::Hub::instance();
    EXPECT_EQ(trace::span_end_hook.load(), &telemetry::on_span_end);
    EXPECT_EQ(trace::metric_hook.load(), &telemetry::on_metric);
    { trace::Span span("docgen.run"); }
    trace::MetricRegistry registry;
    trace::record_counter(registry, "cluster.jobs", 1, "node=a");
    auto events = hub.snapshot(10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source, telemetry::Source::trace);
    EXPECT_EQ(events[0].name, "docgen.run");
    EXPECT_EQ(events[1].source, telemetry::Source::metric);
    EXPECT_EQ(events[1].payload["labels"], (json{{"labels", "node=a"}, {"metric_type", "counter"}}));
    {
        // No SpanTest fixture runs here, so the recorder is emptied by hand to keep later tests
        // from seeing this span.
        auto& r = trace::SpanRecorder::instance();
        std::lock_guard lock(r.mutex);
        r.spans.clear();
    }
}

TEST_F(HubTest, WrittenTraceRecordsBecomeCrumbs) {
    // The trace log is process-wide: open it in a forked child.
    vesko::testing::TempDir dir;
    std::string log = (dir / "crumbs.log").string();
#if defined(_WIN32)
    // Windows has no fork: the child is this program run again on the test.
    const int status = vesko::testing::run_in_child_process(
        {{"VESKO_TRACE_LOG", log.c_str()}, {"VESKO_TRACE_CRUMB_TO_HUB", nullptr}, {"VESKO_TRACE_LEVEL", nullptr}}, [] {
            auto& hub = telemetry::Hub::instance();
            hub.clear();
            // Only level 3 is expected to reach the hub as a crumb, and the level 2 record is not.
            // "error=timeout" is 13 bytes, matching message_bytes.
            trace::init(trace::Tracer::instance(), "/nonexistent");
            trace::log(3, "http.stream.failed", "error=timeout");
            trace::log(2, "below.level", "x");
            auto events = hub.snapshot(10);
            trace::shutdown();
            const bool ok = events.size() == 1 && events[0].name == "http.stream.failed.log" &&
                            events[0].severity == "warning" &&
                            events[0].payload == json{{"area", "http.stream.failed"}, {"message_bytes", 13}};
            return ok ? 0 : 1;
        });
    EXPECT_EQ(status, 0);
#else
    // Flushes stdio buffers before forking so the child does not write out a copy of the parent's
    // pending output.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sets its own environment, checks what reached the hub and reports through its exit
    // code. _exit skips gtest and static teardown in the forked copy.
    if (pid == 0) {
        ::setenv("VESKO_TRACE_LOG", log.c_str(), 1);
        ::unsetenv("VESKO_TRACE_CRUMB_TO_HUB");
        ::unsetenv("VESKO_TRACE_LEVEL");
        auto& hub = telemetry::Hub::instance();
        hub.clear();
        trace::init(trace::Tracer::instance(), "/nonexistent");
        trace::log(3, "http.stream.failed", "error=timeout");
        trace::log(2, "below.level", "x");
        auto events = hub.snapshot(10);
        trace::shutdown();
        bool ok = events.size() == 1 && events[0].name == "http.stream.failed.log" &&
                  events[0].severity == "warning" &&
                  events[0].payload == json{{"area", "http.stream.failed"}, {"message_bytes", 13}};
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls without blocking, so a hung child is killed with SIGKILL after 60 seconds and reaped
    // before the failure is reported.
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "child did not finish";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}
