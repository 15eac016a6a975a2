// Streams on the one HTTP worker thread against the scripted model server:
// events, HTTP error bodies, raw mode, time limits, cancellation, back-pressure,
// notifiers, the address policy and many streams at once.
#include "model_access/sse_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

#include <curl/curl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "diagnostics/trace.hpp"
#include "model_server.hpp"
#include "temp_dir.hpp"
#include "test_util.hpp"

namespace vesko::http {
namespace {

using nlohmann::json;
using testing::ScriptedModelServer;
using Clock = std::chrono::steady_clock;

using vesko::testing::ms_since;

// Builds a small streaming POST to the scripted server. Only the connect timeout is set, so the
// first-byte and idle limits keep the Request defaults unless a test changes them.
Request stream_request(const ScriptedModelServer& server, const std::string& path = "/v1/messages") {
    Request r;
    r.method = "POST";
    r.url = server.base_url() + path;
    r.headers = {{"content-type", "application/json"}};
    r.body = R"({"model":"m","stream":true,"messages":[]})";
    r.connect_timeout_ms = 5000;
    return r;
}

// Reads until the stream has ended and its queue is empty, at most `limit_ms`.
std::vector<SseEvent> drain(SseStream& s, std::int64_t limit_ms = 15000) {
    // Events are collected in arrival order. limit_ms caps the wait on a stream that never ends.
    std::vector<SseEvent> out;
    auto t0 = Clock::now();
    while (ms_since(t0) < limit_ms) {
        // Waits up to 200 ms for an event. An empty result while the stream is still streaming
        // just loops, so a slow server does not end the drain early.
        auto ev = s.next_event(200);
        if (ev) {
            out.push_back(std::move(*ev));
            continue;
        }
        // Stops only when no event came and the stream has left streaming. Queued events are taken
        // first, because a successful read skips this check.
        if (s.status() != StreamStatus::streaming) break;
    }
    return out;
}

// Returns n events named "e" whose data starts with the index and is padded with dots to
// data_bytes. For example, i=12 with 10 bytes gives "12........". The index prefix lets tests
// check order.
json sse_events(int n, std::size_t data_bytes = 10) {
    json list = json::array();
    for (int i = 0; i < n; ++i) {
        std::string data = std::to_string(i);
        // Data is only ever padded, never cut, so an index longer than data_bytes keeps all its
        // digits.
        data.resize(std::max(data.size(), data_bytes), '.');
        list.push_back({{"event", "e"}, {"data", data}});
    }
    return list;
}

TEST(SseStream, ModelReplyStreamsInOrder) {
    // One scripted reply, sent as 3-byte text deltas with a ping. The test rebuilds "Hello there"
    // from the content_block_delta events.
    ScriptedModelServer server(json{{"replies", json::array({{{"text", "Hello there"}, {"delta_bytes", 3}, {"ping", true}}})}});
    server.start();
    auto s = SseStream::open(stream_request(server));
    ASSERT_NE(s, nullptr);
    auto events = drain(*s);
    EXPECT_EQ(s->status(), StreamStatus::finished);
    EXPECT_EQ(s->error(), Error::ok);
    EXPECT_EQ(s->http_status(), 200);
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events.front().event, "message_start");
    EXPECT_EQ(events[1].event, "ping");
    EXPECT_EQ(events.back().event, "message_stop");
    std::string text;
    for (const auto& e : events) {
        if (e.event != "content_block_delta") continue;
        auto j = json::parse(e.data);
        text += j["delta"]["text"].get<std::string>();
    }
    EXPECT_EQ(text, "Hello there");
    bool saw_request_id = false;
    // response_headers is scanned pair by pair, so the check holds whatever order the headers came
    // in.
    for (const auto& [k, v] : s->response_headers()) saw_request_id |= (k == "request-id" && v == "req_scripted_1");
    EXPECT_TRUE(saw_request_id);
    EXPECT_TRUE(s->error_body().empty());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The server records the request as received, which shows the stream sent its own user-agent.
    EXPECT_EQ(reqs[0].header("user-agent"), "vesko/0.1.0 (libcurl-sse)");
    EXPECT_EQ(reqs[0].json()["model"], "m");
}

// Sent one byte per write, mixing three line styles: CRLF, bare CR, and a last event with no blank
// line. The last one never completes and is dropped when the stream ends.
TEST(SseStream, SmallWritesAndAFinalEventWithoutBlankLine) {
    ScriptedModelServer server(json{{"replies", json::array({
        {{"sse", json::array({"data: one\r\n\r\n", "event: two\rdata: 2\r\r", "data: dropped\n"})}, {"write_bytes", 1}},
    })}});
    server.start();
    Request r = stream_request(server);
    r.body = "{}";  // short enough to live inside the string object
    auto s = SseStream::open(r);
    auto events = drain(*s);
    EXPECT_EQ(s->status(), StreamStatus::finished);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].body, "{}");
    // Only two events arrive; "data: dropped" had no terminating blank line.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].data, "one");
    EXPECT_EQ(events[1].event, "two");
    EXPECT_EQ(events[1].data, "2");
}

// Error statuses queue no events, even when the body looks like SSE. The transfer itself still
// finishes with Error::ok, and the failure shows only in http_status, error_message and
// error_body.
TEST(SseStream, HttpErrorKeepsTheBodyStartAndQueuesNoEvents) {
    const std::string big(20000, 'z');
    ScriptedModelServer server(json{{"replies", json::array({
        {{"status", 401}, {"headers", {{"x-why", "key"}}}},
        {{"status", 500}, {"body", "data: not an event\n\n" + big}},
        {{"status", 429}, {"body", "data: raw chunk\n\n"}, {"headers", {{"retry-after", "2"}}}},
    })}});
    server.start();

    // Replies are used in scripted order, so this first open gets the 401, the next the 500 and
    // the raw one the 429.
    auto unauthorized = SseStream::open(stream_request(server));
    EXPECT_TRUE(drain(*unauthorized).empty());
    EXPECT_EQ(unauthorized->status(), StreamStatus::finished);
    EXPECT_EQ(unauthorized->error(), Error::ok);
    EXPECT_EQ(unauthorized->http_status(), 401);
    EXPECT_NE(unauthorized->error_message().find("authentication_error"), std::string::npos);

    auto server_error = SseStream::open(stream_request(server));
    EXPECT_TRUE(drain(*server_error).empty());
    EXPECT_EQ(server_error->http_status(), 500);
    std::string body = server_error->error_body();
    // A body of more than 20000 bytes is kept only to its first 8192, and its start stays intact.
    EXPECT_EQ(body.size(), 8192u);
    EXPECT_EQ(body.rfind("data: not an event\n\nzzz", 0), 0u);

    // Raw mode queues the chunks of an error body as well.
    Request raw = stream_request(server);
    // Raw mode differs: the 429 body is both queued as chunks and kept as the error body.
    raw.raw_stream = true;
    auto limited = SseStream::open(raw);
    auto chunks = drain(*limited);
    std::string joined;
    for (const auto& c : chunks) joined += c.data;
    EXPECT_EQ(joined, "data: raw chunk\n\n");
    EXPECT_EQ(limited->http_status(), 429);
    EXPECT_EQ(limited->error_body(), "data: raw chunk\n\n");
    bool saw_retry_after = false;
    // Headers are kept on error replies too, so a caller can read retry-after.
    for (const auto& [k, v] : limited->response_headers()) saw_retry_after |= (k == "retry-after" && v == "2");
    EXPECT_TRUE(saw_retry_after);
}

// Raw mode passes the body through unparsed. Control bytes, a lone CR, a comment line and an
// unterminated data line all arrive as chunks with an empty event and id and retry 0, and joining
// them gives back every written byte in order.
TEST(SseStream, RawModeDeliversTheBodyUnparsed) {
    ScriptedModelServer server(json{{"replies", json::array({
        {{"sse", json::array({"\x01\x02 not sse\r", ": neither\n", "data: nor this"})}, {"write_bytes", 5}},
    })}});
    server.start();
    Request r = stream_request(server);
    r.raw_stream = true;
    auto s = SseStream::open(r);
    std::string joined;
    for (const auto& c : drain(*s)) {
        EXPECT_TRUE(c.event.empty());
        EXPECT_TRUE(c.id.empty());
        EXPECT_EQ(c.retry, 0u);
        joined += c.data;
    }
    EXPECT_EQ(joined, "\x01\x02 not sse\r: neither\ndata: nor this");
    EXPECT_EQ(s->status(), StreamStatus::finished);
}

// Three paths, one per limit: the first byte never comes in time, the stream hangs after two
// events, and a stream is slow but keeps sending.
TEST(SseStream, FirstByteAndIdleLimits) {
    ScriptedModelServer server(json{{"replies", json::array({
        {{"path", "/first"}, {"sse", sse_events(1)}, {"first_byte_delay_ms", 10000}},
        {{"path", "/idle"}, {"sse", sse_events(5)}, {"hang_after_events", 2}},
        {{"path", "/slow-but-alive"}, {"sse", sse_events(6)}, {"delay_ms", 150}},
    })}});
    server.start();

    Request first = stream_request(server, "/first");
    // A 400 ms first-byte limit against a 10000 ms delay. The idle limit is set high so only the
    // first-byte limit can fire.
    first.first_byte_timeout_ms = 400;
    first.idle_timeout_ms = 100000;
    auto t0 = Clock::now();
    auto a = SseStream::open(first);
    EXPECT_TRUE(drain(*a).empty());
    EXPECT_EQ(a->status(), StreamStatus::failed);
    EXPECT_EQ(a->error(), Error::timeout);
    EXPECT_EQ(a->http_status(), 200);  // the headers had arrived
    // The lower bound leaves 50 ms of timer slack below the limit. The upper bound is well short
    // of the server's delay.
    EXPECT_GE(ms_since(t0), 350);
    EXPECT_LT(ms_since(t0), 3000);

    Request idle = stream_request(server, "/idle");
    // Two events arrive before the hang, and then the 400 ms idle limit fails the stream.
    idle.idle_timeout_ms = 400;
    t0 = Clock::now();
    auto b = SseStream::open(idle);
    auto got = drain(*b);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(b->status(), StreamStatus::failed);
    EXPECT_EQ(b->error(), Error::timeout);
    EXPECT_GE(ms_since(t0), 350);
    EXPECT_LT(ms_since(t0), 3000);

    // Gaps below the idle limit never end the stream; the first-byte limit
    // stops counting once data flows. The largest values do not overflow.
    Request alive = stream_request(server, "/slow-but-alive");
    // 150 ms gaps stay far below 1500, so the idle limit must never fire here.
    alive.idle_timeout_ms = 1500;
    alive.first_byte_timeout_ms = 4294967295u;
    auto c = SseStream::open(alive);
    EXPECT_EQ(drain(*c).size(), 6u);
    EXPECT_EQ(c->status(), StreamStatus::finished);
}

TEST(SseStream, CloseEndsAHangingStreamPromptly) {
    ScriptedModelServer server(json{{"replies", json::array({
        {{"sse", sse_events(3)}, {"hang_after_events", 2}},
        {{"sse", sse_events(1)}, {"headers_delay_ms", 10000}},
    })}});
    server.start();
    auto s = SseStream::open(stream_request(server));
    auto t_wait = Clock::now();
    while (s->stats().queued_events < 2 && ms_since(t_wait) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(s->stats().queued_events, 2u);
    auto t0 = Clock::now();
    s->close();
    // close must return within 1500 ms even though the server never sends again.
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_EQ(s->status(), StreamStatus::aborted);
    EXPECT_EQ(s->error(), Error::aborted_by_caller);
    // Events queued before the close stay readable.
    ASSERT_TRUE(s->next_event(0).has_value());
    ASSERT_TRUE(s->next_event(0).has_value());
    EXPECT_FALSE(s->next_event(0).has_value());
    s->close();  // a second close returns at once

    // Closed before any byte arrived (destruction closes).
    auto early = SseStream::open(stream_request(server));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t0 = Clock::now();
    early.reset();
    EXPECT_LT(ms_since(t0), 1500);
}

// The server cuts the connection after two events. Those two are still delivered, and the stream
// fails with recv_failure.
TEST(SseStream, BrokenStreamFails) {
    ScriptedModelServer server(json{{"replies", json::array({{{"sse", sse_events(5)}, {"cut_after_events", 2}}})}});
    server.start();
    auto s = SseStream::open(stream_request(server));
    EXPECT_EQ(drain(*s).size(), 2u);
    EXPECT_EQ(s->status(), StreamStatus::failed);
    EXPECT_EQ(s->error(), Error::recv_failure);
}

// An event that grows past the parser's bound ends the transfer at once as
// failed with event_too_large; the events before it are still delivered,
// and the server is not made to send the rest.
TEST(SseStream, AnEventPastTheBoundFailsTheStream) {
    // A third event whose data line is 4 MiB past the parser's bound, written 64 KiB at a time.
    json sse = sse_events(2);
    sse.push_back("data: " + std::string(SseParser::kMaxEventBytes + (4u << 20), 'x'));
    sse.push_back("\n\n");
    ScriptedModelServer server(json{{"replies", json::array({{{"sse", sse}, {"write_bytes", 65536}}})}});
    server.start();
    auto s = SseStream::open(stream_request(server));
    // A wider drain limit leaves room for the large writes before the failure.
    const auto events = drain(*s, 30000);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(s->status(), StreamStatus::failed);
    EXPECT_EQ(s->error(), Error::event_too_large);
}

// Three failures at start. A header containing CRLF fails right at open, before any connection. A
// stopped server's port refuses the connection. A file: URL fails.
TEST(SseStream, StartFailures) {
    Request bad;
    bad.method = "POST";
    bad.url = "http://127.0.0.1:1/x";
    bad.headers = {{"x-bad", "a\r\nb"}};
    auto s = SseStream::open(bad);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status(), StreamStatus::failed);
    EXPECT_EQ(s->error(), Error::invalid_header);
    // A stream that failed at open hands out no events.
    EXPECT_FALSE(s->next_event(1000).has_value());

    ScriptedModelServer server;
    server.start();
    // The URL is taken while the server runs; stopping it afterwards leaves a port that refuses
    // connections.
    std::string url = server.base_url() + "/v1/messages";
    server.stop();
    Request refused;
    refused.method = "POST";
    refused.url = url;
    auto r = SseStream::open(refused);
    drain(*r);
    EXPECT_EQ(r->status(), StreamStatus::failed);
    EXPECT_EQ(r->error(), Error::connect_failure);

    Request scheme;
    scheme.method = "GET";
    scheme.url = "file:///etc/passwd";
    auto f = SseStream::open(scheme);
    drain(*f);
    // Only the failed status is checked for the file: URL, not which error code it carries.
    EXPECT_EQ(f->status(), StreamStatus::failed);
}

// The host is written as a single decimal number. With private addresses blocked, the connection
// is refused; adding allow_loopback to the same request lets it through. "repeat" makes the server
// answer every request with the same reply.
TEST(SseStream, AddressPolicyAppliesToStreams) {
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"sse", sse_events(2)}}})}});
    server.start();
    Request r = stream_request(server);
    r.url = "http://2130706433:" + std::to_string(server.port()) + "/v1/messages";
    r.block_private_addresses = true;
    auto blocked = SseStream::open(r);
    drain(*blocked);
    EXPECT_EQ(blocked->status(), StreamStatus::failed);
    EXPECT_EQ(blocked->error(), Error::connect_failure);

    r.allow_loopback = true;
    auto allowed = SseStream::open(r);
    EXPECT_EQ(drain(*allowed).size(), 2u);
    EXPECT_EQ(allowed->status(), StreamStatus::finished);
}

TEST(SseStream, NotifierIsCalledForEventsAndAtOnceAfterTheEnd) {
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"sse", sse_events(3)}, {"delay_ms", 30}}})}});
    server.start();
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    auto s = SseStream::open(stream_request(server));
    // The notifier runs on the worker thread, so the count is guarded by the mutex, and the
    // condition variable wakes this reading thread.
    s->set_notifier([&] {
        std::lock_guard<std::mutex> lock(m);
        ++calls;
        cv.notify_all();
    });
    std::vector<SseEvent> got;
    auto t0 = Clock::now();
    while (ms_since(t0) < 10000) {
        {
            std::unique_lock<std::mutex> lock(m);
            // The 500 ms timeout also covers a notification that fired before the wait began. The
            // count is reset after each wake.
            cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return calls > 0; });
            calls = 0;
        }
        while (auto ev = s->next_event(0)) got.push_back(std::move(*ev));
        if (s->status() != StreamStatus::streaming && !s->next_event(0)) break;
    }
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(s->status(), StreamStatus::finished);

    bool called = false;
    s->set_notifier([&] { called = true; });  // ended: called at once, on this thread
    EXPECT_TRUE(called);
    // Passing an empty function clears the notifier.
    s->set_notifier({});
}

// Fifty streams, each sending eight 200-byte events 20 ms apart, all polled without blocking from
// this one thread.
TEST(SseStream, FiftyConcurrentStreamsShareTheWorker) {
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"sse", sse_events(8, 200)}, {"delay_ms", 20}}})}});
    server.start();
    constexpr int kStreams = 50;
    std::vector<std::unique_ptr<SseStream>> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(SseStream::open(stream_request(server)));
    std::vector<std::vector<SseEvent>> got(kStreams);
    auto t0 = Clock::now();
    int ended = 0;
    while (ended < kStreams && ms_since(t0) < 30000) {
        ended = 0;
        for (int i = 0; i < kStreams; ++i) {
            while (auto ev = streams[i]->next_event(0)) got[i].push_back(std::move(*ev));
            if (streams[i]->status() != StreamStatus::streaming) ++ended;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < kStreams; ++i) {
        while (auto ev = streams[i]->next_event(0)) got[i].push_back(std::move(*ev));
        EXPECT_EQ(streams[i]->status(), StreamStatus::finished) << i;
        ASSERT_EQ(got[i].size(), 8u) << i;
        // Each event's data starts with its index, so this confirms order within every stream.
        for (int k = 0; k < 8; ++k) EXPECT_EQ(got[i][k].data.substr(0, std::to_string(k).size()), std::to_string(k));
    }
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kStreams));
    // With one thread for all streams the whole run takes about as long as one
    // stream (8 x 20 ms), far less than 50 of them one after another.
    EXPECT_LT(ms_since(t0), 8000);
}

// A notifier that throws on the worker thread ends its own stream failed;
// the worker goes on, so later streams still run and closing any stream
// returns. Runs in a child under an alarm: a dead worker would hang close().
std::string throwing_notifier_problems() {
    // Problems are collected as text rather than asserted, so the death-test child can print them
    // to stderr and report the result through its exit code.
    std::string problems;
    auto fail = [&](const std::string& p) { problems += p + "\n"; };
    // The 300 ms first-byte delay means the notifier is already installed when the first event
    // arrives.
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"sse", sse_events(3)}, {"first_byte_delay_ms", 300}}})}});
    server.start();
    auto thrower = SseStream::open(stream_request(server));
    std::atomic<int> calls{0};
    thrower->set_notifier([&calls] {
        ++calls;
        throw std::runtime_error("notifier exploded");
    });
    drain(*thrower, 10000);
    if (calls.load() == 0) fail("the notifier never ran");
    if (thrower->status() != StreamStatus::failed)
        fail("throwing notifier's stream ended " + std::string(stream_status_name(thrower->status())));
    // A throwing notifier ends its stream as failed with aborted_by_caller.
    if (thrower->error() != Error::aborted_by_caller) fail("error " + std::string(error_name(thrower->error())));
    thrower->close();

    // The server repeats its reply, so this later stream gets the same three events.
    auto after = SseStream::open(stream_request(server));
    std::atomic<int> quiet_calls{0};
    after->set_notifier([&quiet_calls] { ++quiet_calls; });
    auto events = drain(*after, 10000);
    if (after->status() != StreamStatus::finished)
        fail("a later stream ended " + std::string(stream_status_name(after->status())));
    if (events.size() != 3u) fail("a later stream got " + std::to_string(events.size()) + " events");
    if (quiet_calls.load() == 0) fail("a later stream's notifier never ran");
    after->set_notifier({});
    after->close();
    return problems;
}

TEST(SseStream, ThrowingNotifierEndsOnlyItsStreamAndTheWorkerGoesOn) {
    // The threadsafe style starts the child as a fresh run of the test binary, so it forks no
    // running worker thread. alarm(30) then kills a child whose close hangs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(30);
            std::string problems = throwing_notifier_problems();
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Back-pressure needs its own VESKO_SSE_QUEUE_HIGH_BYTES, which a process
// reads once, so it runs in a fresh child process.
std::string back_pressure_problems() {
    std::string problems;
    auto fail = [&](const std::string& p) { problems += p + "\n"; };
    // Must match the "4096" the caller puts in VESKO_SSE_QUEUE_HIGH_BYTES.
    constexpr std::size_t kHigh = 4096;
    constexpr int kEvents = 200;
    constexpr std::size_t kData = 1000;
    ScriptedModelServer server(json{{"replies", json::array({{{"sse", sse_events(kEvents, kData)}}})}});
    server.start();
    Request r = stream_request(server);
    r.idle_timeout_ms = 300;  // must not fire while the reader is behind
    auto s = SseStream::open(r);

    // Not reading: the transfer pauses at the mark and stays paused.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    StreamStats st = s->stats();
    if (st.pauses < 1) fail("no pause while the reader was behind");
    if (st.queued_bytes < kHigh) fail("paused below the mark: " + std::to_string(st.queued_bytes));
    // The queue may pass the mark by at most one libcurl write chunk (CURL_MAX_WRITE_SIZE) plus
    // one event.
    if (st.queued_bytes > kHigh + CURL_MAX_WRITE_SIZE + kData)
        fail("queue passed the mark by more than a chunk: " + std::to_string(st.queued_bytes));
    if (s->status() != StreamStatus::streaming) fail("a limit ran while paused: " + std::string(error_name(s->error())));

    // Reading down to half the mark resumes it, and not before. The resumed
    // transfer refills the queue at once, so the queue size is read where the
    // resume was decided, not afterwards.
    std::vector<SseEvent> got;
    // Reads one event at a time until the first resume. An empty queue before that means the
    // transfer never resumed.
    while (s->stats().resumes == 0) {
        auto ev = s->next_event(0);
        if (!ev) {
            fail("queue empty and never resumed");
            break;
        }
        got.push_back(std::move(*ev));
    }
    const StreamStats resumed = s->stats();
    if (resumed.resumes < 1) fail("not resumed at half the mark");
    // With a mark of 4096 and 1000-byte events, the resume must be seen between 1048 and 2048
    // queued bytes, within one event of half the mark.
    if (resumed.resumed_at_bytes > kHigh / 2)
        fail("resumed above half the mark: " + std::to_string(resumed.resumed_at_bytes));
    if (resumed.resumed_at_bytes + kData < kHigh / 2)
        fail("resumed long after half the mark: " + std::to_string(resumed.resumed_at_bytes));
    // Not reading again: the refilled queue passes the mark once more, so a
    // second pause is recorded whatever the threads' timing.
    const auto second_wait = Clock::now();
    // Waits up to 10 seconds for the refilled queue to reach the mark again.
    while (s->stats().pauses < 2 && ms_since(second_wait) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (s->stats().pauses < 2) fail("no second pause while the reader was behind again");
    auto rest = drain(*s, 20000);
    got.insert(got.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    if (s->status() != StreamStatus::finished) fail("stream did not finish: " + std::string(error_name(s->error())));
    if (got.size() != static_cast<std::size_t>(kEvents)) fail("events: " + std::to_string(got.size()));
    // Each event's data starts with its index, so got[i] is checked against i.
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i].data.rfind(std::to_string(i), 0) != 0) {
            fail("out of order at " + std::to_string(i));
            break;
        }
    // A finished transfer was resumed after every pause it made.
    const StreamStats end = s->stats();
    // Equal counts show that no pause was left in place when the transfer finished.
    if (end.pauses != end.resumes)
        fail("pauses " + std::to_string(end.pauses) + " but resumes " + std::to_string(end.resumes));
    return problems;
}

TEST(SseStream, BackPressurePausesAtTheMarkAndResumesAtHalf) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before EXPECT_EXIT, so the child inherits the variable and reads it once at its start.
    testing::ScopedEnv env("VESKO_SSE_QUEUE_HIGH_BYTES", "4096");
    EXPECT_EXIT(
        {
            std::string problems = back_pressure_problems();
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// At process exit the worker ends every running stream and its thread is
// joined: a hanging stream does not hold the exit up.
TEST(SseStream, ProcessExitEndsRunningStreams) {
    // The child leaks the server and the stream through statics, so only the worker's own shutdown
    // at exit can end the hanging transfer.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto t0 = Clock::now();
    EXPECT_EXIT(
        {
            static ScriptedModelServer* server =
                new ScriptedModelServer(json{{"replies", json::array({{{"sse", sse_events(3)}, {"hang_after_events", 1}}})}});
            server->start();
            // Never closed: the worker itself ends it at exit.
            static SseStream* stream = SseStream::open(stream_request(*server)).release();
            auto wait = Clock::now();
            while (stream->stats().queued_events < 1 && ms_since(wait) < 5000)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::fprintf(stderr, "queued=%llu\n", static_cast<unsigned long long>(stream->stats().queued_events));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "queued=1");
    // A worker that waited on the hanging stream at exit would push the child past this bound.
    EXPECT_LT(ms_since(t0), 10000);
}

// Failures leave their trace records; the log is opened from the environment
// before main, so this runs in a fresh child too.
std::string trace_record_problems(const std::string& log_path) {
    std::string problems;
    ScriptedModelServer server(json{{"replies", json::array({{{"sse", sse_events(1)}, {"first_byte_delay_ms", 5000}}})}});
    server.start();
    Request r = stream_request(server);
    // A 200 ms first-byte limit against a 5000 ms delay produces the timeout record.
    r.first_byte_timeout_ms = 200;
    auto s = SseStream::open(r);
    drain(*s);
    if (s->error() != Error::timeout) problems += "no time-out\n";
    Request bad = stream_request(server);
    bad.headers = {{"x", "a\nb"}};
    // The plain request() call must also refuse a header containing a newline, giving
    // invalid_header.
    auto refused = request(bad);
    if (refused || refused.error() != Error::invalid_header) problems += "header not refused\n";
    // An ftp: URL with no headers is expected to leave an invalid_url record. Its result does not
    // matter.
    bad.url = "ftp://127.0.0.1/";
    bad.headers.clear();
    (void)request(bad);
    // Flushed so the records are on disk before the log is read back.
    vesko::trace::Tracer::instance().flush();
    std::string log = testing::read_text(log_path);
    for (const char* want : {"[http.stream.failed] error=timeout", "[http.request.rejected] error=invalid_header",
                             "[http.request.failed] error=invalid_url"})
        if (log.find(want) == std::string::npos) problems += std::string("missing record ") + want + "\n";
    // On any failure the whole log is attached, to show which records were written.
    if (!problems.empty()) problems += "log:\n" + log;
    return problems;
}

TEST(SseStream, FailuresWriteTraceRecords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again: it takes the parent's log path, which
    // is the one its trace log opened before main.
    std::unique_ptr<testing::TempDir> dir;
    std::string log_path;
    // The child re-runs this body, finds the parent's path in the environment, and uses it instead
    // of creating a TempDir of its own.
    if (const char* inherited = std::getenv("VESKO_HTTP_TEST_TRACE_LOG")) {
        log_path = inherited;
    } else {
        dir = std::make_unique<testing::TempDir>();
        log_path = (*dir / "agent-1.log").string();
    }
    // Both variables are set before EXPECT_EXIT, so the child's tracer, opened from the
    // environment before main, writes to log_path.
    testing::ScopedEnv pass_on("VESKO_HTTP_TEST_TRACE_LOG", log_path.c_str());
    testing::ScopedEnv env("VESKO_TRACE_LOG", log_path.c_str());
    EXPECT_EXIT(
        {
            std::string problems = trace_record_problems(log_path);
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesko::http
