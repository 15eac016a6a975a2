// Retry, resume, failover and admission seen from a session's caller: each
// test scripts a failure at a loopback model server and checks what the
// session did about it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "platform/thread_start.hpp"
#include "query/admission.hpp"
#include "query/session.hpp"
#include "temp_dir.hpp"

namespace vesko::query {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vesko::testing::ScopedEnv;
using vesko::testing::ScriptedModelServer;

struct RunResult {
    Session::State state = Session::State::running;
    std::uint8_t reason = 0;
    std::string text;                 // every text delta, in order
    std::vector<std::string> errors;  // engine error events
    bool complete = false;            // a run-complete event arrived
    bool used_fallback = false;
    std::string history;
};

Session::Options options_for(const ScriptedModelServer& server) {
    Session::Options o;
    o.prompt = "hello";
    o.api_key = "key-primary";
    o.base_url = server.base_url();
    o.model = "model-main";
    o.transport = "anthropic";
    o.max_retries = 1;
    o.connect_timeout_ms = 5000;
    o.first_byte_timeout_ms = 10000;
    o.idle_timeout_ms = 10000;
    return o;
}

// Drains a session until it has ended (bounded).
RunResult drain(Session& session, std::chrono::seconds limit = 30s) {
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = session.next_event(100);
        if (e) {
            if (e->kind == Session::Event::kTextDelta) r.text += e->text;
            if (e->kind == Session::Event::kEngineError) r.errors.push_back(e->text);
            if (e->kind == Session::Event::kRunComplete) r.complete = true;
            continue;
        }
        if (session.state() != Session::State::running) break;
    }
    while (auto e = session.next_event(0)) {
        if (e->kind == Session::Event::kTextDelta) r.text += e->text;
        if (e->kind == Session::Event::kEngineError) r.errors.push_back(e->text);
        if (e->kind == Session::Event::kRunComplete) r.complete = true;
    }
    r.state = session.state();
    r.reason = session.reason();
    r.used_fallback = session.used_fallback_model();
    r.history = session.history_json();
    return r;
}

RunResult run(const Session::Options& o, std::chrono::seconds limit = 30s) {
    auto session = Session::open(o);
    return drain(*session, limit);
}

std::int64_t gap_ms(const ScriptedModelServer& server, std::size_t a, std::size_t b) {
    auto requests = server.requests();
    return requests.at(b).arrival_ms - requests.at(a).arrival_ms;
}

// A 429 with Retry-After waits that long; an overload without one waits the
// first exponential step (1 to 1.25 s); a client error is not retried.
TEST(SessionRetry, RetriesHonourRetryAfterAndBackOff) {
    struct Row {
        const char* what;
        json failure;
        std::int64_t min_gap_ms;
    };
    const std::vector<Row> rows = {
        {"429 with Retry-After 2", {{"status", 429}, {"headers", {{"retry-after", "2"}}}}, 2000},
        {"529 overload", {{"status", 529}}, 1000},
        {"500 error event in the stream",
         {{"text", ""}, {"stream_error", {{"type", "api_error"}, {"message", "internal"}}}},
         1000},
    };
    for (const auto& row : rows) {
        ScriptedModelServer server(json{{"replies", json::array({row.failure, {{"text", "recovered"}}})}});
        server.start();
        RunResult r = run(options_for(server));
        EXPECT_EQ(r.state, Session::State::done) << row.what;
        EXPECT_EQ(r.text, "recovered") << row.what;
        ASSERT_EQ(server.request_count(), 2u) << row.what;
        EXPECT_GE(gap_ms(server, 0, 1), row.min_gap_ms) << row.what;
        EXPECT_TRUE(r.errors.empty()) << row.what;
    }
}

TEST(SessionRetry, ClientErrorGivesUpAtOnceAndExhaustionReportsAttempts) {
    {
        ScriptedModelServer server(json{{"replies", json::array({{{"status", 400},
                                                                  {"error", {{"message", "bad field"}}}}})}});
        server.start();
        RunResult r = run(options_for(server));
        EXPECT_EQ(r.state, Session::State::errored);
        EXPECT_EQ(r.reason, kReasonRunFailure);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], "bad field (http 400)");
        EXPECT_EQ(server.request_count(), 1u);
    }
    {
        ScriptedModelServer server(
            json{{"replies", json::array({{{"status", 503}}, {{"status", 503}}, {{"text", "unused"}}})}});
        server.start();
        RunResult r = run(options_for(server));  // max_retries 1: two attempts
        EXPECT_EQ(r.state, Session::State::errored);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_NE(r.errors[0].find("(http 503; gave up after 2 attempts in "), std::string::npos)
            << r.errors[0];
        EXPECT_EQ(server.request_count(), 2u);
    }
}

// The stream breaks after the user has seen "Hello, wor": the turn resumes
// with the same request, and the user sees the rest once, not the whole
// text again.
TEST(SessionRetry, CutAfterVisibleTextResumesWithoutShowingTextTwice) {
    json cut = {{"content", json::array({{{"type", "text"},
                                          {"deltas", json::array({"Hello, ", "wor", "ld"})}}})},
                {"cut_after_events", 4}};  // message_start, block start, two deltas
    ScriptedModelServer server(
        json{{"replies", json::array({cut, {{"text", "Hello, world"}}})}});
    server.start();
    RunResult r = run(options_for(server));
    EXPECT_EQ(r.state, Session::State::done);
    EXPECT_EQ(r.text, "Hello, world");
    EXPECT_EQ(server.request_count(), 2u);
    auto requests = server.requests();
    EXPECT_EQ(requests[0].body, requests[1].body);  // a resume resends the same request
    json history = json::parse(r.history);
    ASSERT_TRUE(history.is_array());
    EXPECT_EQ(history.back()["role"], "assistant");
    EXPECT_EQ(history.back()["content"].back()["text"], "Hello, world");
}

// A Messages stream that ends cleanly but without message_stop was cut off:
// it is resumed like a broken transfer, not taken as the reply.
TEST(SessionRetry, StreamWithoutMessageStopIsNotAReply) {
    json partial = {
        {"sse",
         json::array({{{"event", "message_start"},
                       {"data", {{"type", "message_start"},
                                 {"message", {{"usage", {{"input_tokens", 5}}}}}}}},
                      {{"event", "content_block_start"},
                       {"data", {{"type", "content_block_start"}, {"index", 0},
                                 {"content_block", {{"type", "text"}, {"text", ""}}}}}},
                      {{"event", "content_block_delta"},
                       {"data", {{"type", "content_block_delta"}, {"index", 0},
                                 {"delta", {{"type", "text_delta"}, {"text", "Partial"}}}}}}})}};
    ScriptedModelServer server(json{{"replies", json::array({partial, {{"text", "Partial answer"}}})}});
    server.start();
    RunResult r = run(options_for(server));
    EXPECT_EQ(r.state, Session::State::done);
    EXPECT_EQ(r.text, "Partial answer");
    EXPECT_EQ(server.request_count(), 2u);
    json history = json::parse(r.history);
    EXPECT_EQ(history.back()["content"].back()["text"], "Partial answer");
}

std::string chat_chunk(const json& delta, const json& finish = nullptr) {
    json c = {{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + c.dump() + "\n\n";
}

// The same for a chat-completions body that closes without a finish reason
// and without [DONE]: the partial text is resumed, never taken as the answer.
TEST(SessionRetry, ChatStreamWithoutFinishReasonOrDoneIsResumed) {
    json partial = {{"sse", json::array({chat_chunk({{"role", "assistant"}, {"content", "Partial"}})})}};
    ScriptedModelServer server(json{{"replies", json::array({partial, {{"text", "Partial answer"}}})}});
    server.start();
    Session::Options o = options_for(server);
    o.transport = "openai-chat";
    RunResult r = run(o);
    EXPECT_EQ(r.state, Session::State::done);
    EXPECT_EQ(r.text, "Partial answer");
    EXPECT_EQ(server.request_count(), 2u);
    json history = json::parse(r.history);
    EXPECT_EQ(history.back()["content"].back()["text"], "Partial answer");
}

// A chat stream whose server reports its failure as an SSE "error" field or
// an "event: error" block takes the error path: before any text it is
// retried, after visible text the run ends errored with the provider's
// message, never as a finished reply with the partial text.
TEST(SessionRetry, ChatStreamErrorFieldOrBlockTakesTheErrorPath) {
    const std::string error_field = "error: {\"code\":500,\"message\":\"context overflow\",\"type\":\"server_error\"}\n\n";
    const std::string error_block = "event: error\ndata: context overflow\n\n";
    for (const std::string& failure : {error_field, error_block}) {
        SCOPED_TRACE(failure);
        {
            ScriptedModelServer server(json{{"replies", json::array({{{"sse", json::array({failure})}},
                                                                    {{"text", "recovered"}}})}});
            server.start();
            Session::Options o = options_for(server);
            o.transport = "openai-chat";
            RunResult r = run(o);
            EXPECT_EQ(r.state, Session::State::done);
            EXPECT_EQ(r.text, "recovered");
            EXPECT_EQ(server.request_count(), 2u);
        }
        {
            json after_text = {{"sse", json::array({chat_chunk({{"content", "Half an ans"}}), failure})}};
            ScriptedModelServer server(json{{"replies", json::array({after_text, {{"text", "unused"}}})}});
            server.start();
            Session::Options o = options_for(server);
            o.transport = "openai-chat";
            RunResult r = run(o);
            EXPECT_EQ(r.state, Session::State::errored);
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_NE(r.errors[0].find("context overflow"), std::string::npos) << r.errors[0];
            EXPECT_EQ(server.request_count(), 1u);
        }
    }
}

// A 200 reply without any event: an endpoint that answers a streaming
// request with a plain JSON body is named as such; a truly empty event
// stream keeps the plain text.
TEST(SessionRetry, AReplyThatIsNoEventStreamIsNamed) {
    struct Row {
        const char* what;
        json step;
        const char* error;
    };
    const Row rows[] = {
        {"json body", {{"text", "not streamed"}, {"stream", false}},
         "provider returned an empty response (not an event stream: content-type application/json) (http 200; gave "
         "up after 1 attempt in "},
        {"empty event stream", {{"sse", json::array()}},
         "provider returned an empty response (http 200; gave up after 1 attempt in "},
    };
    for (const Row& row : rows) {
        ScriptedModelServer server(json{{"replies", json::array({row.step})}});
        server.start();
        Session::Options o = options_for(server);
        o.max_retries = 0;
        RunResult r = run(o);
        EXPECT_EQ(r.state, Session::State::errored) << row.what;
        ASSERT_EQ(r.errors.size(), 1u) << row.what;
        EXPECT_EQ(r.errors[0].rfind(row.error, 0), 0u) << row.what << ": " << r.errors[0];
    }
}

// Retries exhausted: first the secondary credential, then the fallback
// model take over, each without a wait.
TEST(SessionRetry, SecondaryCredentialThenFallbackModel) {
    ScriptedModelServer server(json{{"replies", json::array({{{"status", 529}},
                                                             {{"status", 529}},
                                                             {{"text", "from the fallback"}}})}});
    server.start();
    Session::Options o = options_for(server);
    o.max_retries = 0;
    o.secondary_api_key = "key-secondary";
    o.allow_credential_failover = true;
    o.fallback_model = "model-fallback";
    RunResult r = run(o);
    EXPECT_EQ(r.state, Session::State::done);
    EXPECT_EQ(r.text, "from the fallback");
    EXPECT_TRUE(r.used_fallback);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("x-api-key"), "key-primary");
    EXPECT_EQ(requests[0].json()["model"], "model-main");
    EXPECT_EQ(requests[1].header("x-api-key"), "key-secondary");
    EXPECT_EQ(requests[1].json()["model"], "model-main");
    EXPECT_EQ(requests[2].header("x-api-key"), "key-secondary");
    EXPECT_EQ(requests[2].json()["model"], "model-fallback");
}

TEST(SessionRetry, CancelDuringARetryWaitEndsAborted) {
    ScriptedModelServer server(json{{"replies", json::array({{{"status", 429},
                                                             {"headers", {{"retry-after", "30"}}}}})}});
    server.start();
    auto session = Session::open(options_for(server));
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    session->cancel();
    RunResult r = drain(*session, 10s);
    EXPECT_EQ(r.state, Session::State::aborted);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(server.request_count(), 1u);
}

// The scripted server listens on loopback, which admission control never
// limits; these tests make its entry a limited one first, as a remote
// endpoint would be.
// The entry goes back to an unlimited loopback one when the test ends, so a
// later server that gets the same port is not limited.
class LimitedEndpoint {
public:
    LimitedEndpoint(const ScriptedModelServer& server, int limit)
        : key_(admission_key(server.base_url())) {
        auto& controller = AdmissionController::instance();
        std::lock_guard<std::mutex> lock(controller.mutex);
        AdmissionEntry& e = controller.entry(key_);
        e.unlimited = false;
        e.limit = limit;
        e.last_change = std::chrono::steady_clock::now();
    }
    ~LimitedEndpoint() {
        auto& controller = AdmissionController::instance();
        std::lock_guard<std::mutex> lock(controller.mutex);
        AdmissionEntry& e = controller.entry(key_);
        e.unlimited = true;
        e.limit = recovery_ceiling();
    }
    LimitedEndpoint(const LimitedEndpoint&) = delete;
    LimitedEndpoint& operator=(const LimitedEndpoint&) = delete;

private:
    std::string key_;
};

TEST(SessionAdmission, ConcurrentRequestsToOneEndpointAreLimited) {
    ScopedEnv on("VESKO_MODEL_ADMISSION", nullptr);
    constexpr int kSessions = 4;
    json replies = json::array();
    for (int i = 0; i < kSessions; ++i) replies.push_back({{"text", "ok"}, {"headers_delay_ms", 400}});
    ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    LimitedEndpoint limited(server, 2);
    const std::string key = admission_key(server.base_url());

    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < kSessions; ++i) sessions.push_back(Session::open(options_for(server)));
    int peak = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        peak = std::max(peak, AdmissionController::instance().snapshot(key).in_flight);
        bool all_done = std::all_of(sessions.begin(), sessions.end(), [](const auto& s) {
            return s->state() != Session::State::running;
        });
        if (all_done) break;
        std::this_thread::sleep_for(2ms);
    }
    for (auto& s : sessions) {
        RunResult r = drain(*s, 5s);
        EXPECT_EQ(r.state, Session::State::done) << (r.errors.empty() ? "" : r.errors[0]);
        EXPECT_EQ(r.text, "ok");
    }
    EXPECT_EQ(peak, 2);
    ASSERT_EQ(server.request_count(), static_cast<std::size_t>(kSessions));
    // The third and fourth requests waited for a permit of the first two.
    auto requests = server.requests();
    std::vector<std::int64_t> arrivals;
    for (const auto& q : requests) arrivals.push_back(q.arrival_ms);
    std::sort(arrivals.begin(), arrivals.end());
    EXPECT_GE(arrivals[2] - arrivals[0], 300);
    EXPECT_EQ(AdmissionController::instance().snapshot(key).in_flight, 0);
}

TEST(SessionAdmission, OverloadHalvesTheEndpointLimit) {
    ScopedEnv on("VESKO_MODEL_ADMISSION", nullptr);
    ScopedEnv max_unset("VESKO_MODEL_MAX_INFLIGHT", nullptr);
    ScopedEnv min_unset("VESKO_MODEL_MIN_INFLIGHT", nullptr);
    ScriptedModelServer server(json{{"replies", json::array({{{"status", 429},
                                                             {"headers", {{"retry-after", "1"}}}},
                                                            {{"text", "after overload"}}})}});
    server.start();
    LimitedEndpoint limited(server, 8);
    RunResult r = run(options_for(server));
    EXPECT_EQ(r.state, Session::State::done);
    EXPECT_EQ(AdmissionController::instance().snapshot(admission_key(server.base_url())).limit, 4);
}

// With the endpoint's only permit held elsewhere, a session waits for it when
// admission control is on ("00" is not "0") and goes straight through when it
// is off.
TEST(SessionAdmission, SwitchOffOnlyByExactlyZero) {
    ScriptedModelServer server(json{{"replies", json::array({{{"text", "one"}}, {{"text", "two"}}})}});
    server.start();
    LimitedEndpoint limited(server, 1);
    const std::string key = admission_key(server.base_url());
    auto held = AdmissionController::instance().try_acquire(key);
    ASSERT_TRUE(held);
    {
        ScopedEnv off("VESKO_MODEL_ADMISSION", "0");
        RunResult r = run(options_for(server), 10s);
        EXPECT_EQ(r.state, Session::State::done);
        EXPECT_EQ(r.text, "one");
    }
    {
        ScopedEnv on("VESKO_MODEL_ADMISSION", "00");
        auto session = Session::open(options_for(server));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(server.request_count(), 1u);  // still waiting for the permit
        EXPECT_EQ(session->state(), Session::State::running);
        held->release();
        RunResult r = drain(*session, 10s);
        EXPECT_EQ(r.state, Session::State::done);
        EXPECT_EQ(r.text, "two");
    }
}

}  // namespace
}  // namespace vesko::query
