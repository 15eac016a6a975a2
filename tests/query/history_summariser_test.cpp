/*
 * Tests summarize_history, which sends a dropped slice of conversation to a scripted model server
 * and returns the summary text, or an empty string whenever anything fails. The first tests pin
 * the exact request each transport sends (path, headers, body) and show that only a reply's text
 * blocks form the summary. The rest show an empty result, usually with no or exactly one request
 * sent, for failing replies, an unreachable host, the total time-out, cancellation by token or by
 * route flag, unroutable options and a call made from an io thread. summary_route and
 * summary_timeout_ms are checked directly for how the region, credentials and time-out are
 * resolved.
 */
#include "query/history_summariser.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "platform/thread_start.hpp"
#include "platform/async_runtime.hpp"
#include "query/cancellation_token.hpp"
#include "query/compaction.hpp"
#include "model_access/session_options.hpp"
#include "temp_dir.hpp"

namespace {

using nlohmann::json;
using vesko::query::SessionOptions;
using vesko::query::summarize_history;
using vesko::query::summary_route;
using vesko::testing::ScriptedModelServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The fixed instruction the summariser puts before the history. The tests compare whole request
// bodies, so a change in the summariser's wording must be mirrored here.
const std::string kInstruction =
    "Summarize the following conversation history concisely (at most 300 words). Preserve key "
    "facts, decisions, file paths, code identifiers, and open tasks. Output ONLY the summary text.";

// Minimal options pointing at the given server; each test adds only the fields it varies.
SessionOptions options_for(const ScriptedModelServer& server, const std::string& transport) {
    SessionOptions o;
    o.api_key = "summary-key";
    o.base_url = server.base_url();
    o.transport = transport;
    o.model = "scripted-model";
    return o;
}

// The part of a six-message prior conversation that a tight history budget
// drops: the first exchange, with its tool call and result.
std::string dropped_part() {
    // 400 bytes of padding make the first exchange too big for the small budget below.
    const std::string big(400, 'x');
    json history = json::array({
        {{"role", "user"}, {"content", "Fix the parser in src/parse.cpp " + big}},
        {{"role", "assistant"},
         {"content", json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"},
                                   {"input", {{"path", "src/parse.cpp"}}}}})}},
        {{"role", "user"},
         {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                   {"content", "int parse() { " + big + " }"}}})}},
        {{"role", "assistant"}, {"content", "Fixed the off-by-one in parse()."}},
        {{"role", "user"}, {"content", "Now add a test."}},
        {{"role", "assistant"}, {"content", "Added tests/parse_test.cpp."}},
    });
    // With a budget of 40 the expectation pins that exactly the first four of the six messages are
    // dropped, leaving the last two.
    auto trimmed = vesko::compaction::trim_to_budget(history.dump(), 40);
    EXPECT_EQ(trimmed.dropped, 4u);
    // The dropped messages come back as JSON text, which is the history the summariser is fed in
    // every test that uses this.
    return trimmed.dropped_json;
}

// Runs `fn` on a test thread and reports how long it took.
template <typename Fn>
std::chrono::milliseconds timed(Fn&& fn) {
    const auto start = Clock::now();
    // Runs fn on the calling thread, so the measured time includes every blocking wait inside it.
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(HistorySummariser, AnthropicTransportSummarisesTheDroppedPart) {
    // One reply mixing text and a tool_use block. The expected summary shows that the text blocks
    // are joined and the tool call is left out.
    ScriptedModelServer server(json::array({{
        {"content",
         json::array({{{"type", "text"}, {"text", "Parser fixed in src/parse.cpp; "}},
                      {{"type", "tool_use"}, {"name", "read_file"}, {"input", {{"path", "a"}}}},
                      {{"type", "text"}, {"text", "tests remain."}}})},
    }}));
    server.start();
    SessionOptions o = options_for(server, "anthropic");
    o.base_url += "//";  // trailing slashes never double the path's
    const std::string dropped = dropped_part();

    // The third argument is added under an "Additional instructions" heading between the
    // instruction and the history, as the body check shows.
    const std::string summary = summarize_history(o, dropped, "Mention file paths.");
    EXPECT_EQ(summary, "Parser fixed in src/parse.cpp; tests remain.");

    // Exactly one request: a successful reply is not retried.
    ASSERT_EQ(server.request_count(), 1u);
    const auto req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_EQ(req.header("x-api-key"), "summary-key");
    // On this transport the key is sent both as x-api-key and as a bearer authorization header.
    EXPECT_EQ(req.header("authorization"), "Bearer summary-key");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.header("content-type"), "application/json");
    const json body = req.json();
    EXPECT_EQ(body["model"], "scripted-model");
    // The summary request asks for at most 1024 output tokens; the options set no limit here.
    EXPECT_EQ(body["max_tokens"], 1024);
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    // The whole prompt is one user message: instruction, a blank line, the extra-instructions
    // section, a blank line, then the history.
    EXPECT_EQ(body["messages"][0]["content"],
              kInstruction + "\n\nAdditional instructions:\nMention file paths.\n\n" + dropped);
}

TEST(HistorySummariser, OpenAiCompatibleTransportGoesThroughTheChatTranslation) {
    // The same one-text reply step serves this transport too; the summariser must still return
    // just the plain text.
    ScriptedModelServer server(json::array({{{"text", "Summary over chat completions."}}}));
    server.start();
    SessionOptions o = options_for(server, "openai-chat");
    // Extra headers from the options must reach the request unchanged.
    o.headers["x-extra"] = "1";
    const std::string dropped = dropped_part();

    EXPECT_EQ(summarize_history(o, dropped, ""), "Summary over chat completions.");

    ASSERT_EQ(server.request_count(), 1u);
    const auto req = server.requests()[0];
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("authorization"), "Bearer summary-key");
    // The chat transport sends only the bearer header; neither header specific to the other
    // transport appears.
    EXPECT_FALSE(req.has_header("x-api-key"));
    EXPECT_FALSE(req.has_header("anthropic-version"));
    EXPECT_EQ(req.header("x-extra"), "1");
    const json body = req.json();
    ASSERT_TRUE(body.contains("messages"));
    // The chat-completions body: the prompt is the user message's text, and
    // empty instructions leave their section out.
    EXPECT_EQ(body["messages"].back()["role"], "user");
    // With empty extra instructions the instruction and the history are joined by a single blank
    // line.
    EXPECT_EQ(body["messages"].back()["content"], kInstruction + "\n\n" + dropped);
    EXPECT_EQ(body["model"], "scripted-model");
}

// Each row: a reply that must give an empty summary.
struct FailureCase {
    const char* name;
    const char* transport;
    // One reply step in the scripted server's format; each row gets a fresh server holding only
    // that step.
    json step;
};

TEST(HistorySummariser, EveryFailedReplyGivesAnEmptySummary) {
    // Each row is a reply that fails in a different way. Several of them stream some text first,
    // so a partial summary must never be returned.
    const FailureCase cases[] = {
        {"status_201", "anthropic",
         {{"status", 201}, {"body", {{"content", json::array({{{"type", "text"}, {"text", "x"}}})}}}}},
        {"status_500", "anthropic", {{"status", 500}}},
        {"status_429_openai", "openai", {{"status", 429}}},
        {"body_not_json", "anthropic", {{"status", 200}, {"body", "not json at all"}}},
        {"stream_error", "anthropic", {{"text", "half a summ"}, {"stream_error", {{"type", "overloaded_error"}, {"message", "busy"}}}}},
        {"stream_error_openai", "openai-chat", {{"text", "half"}, {"stream_error", {{"type", "server_error"}, {"message", "x"}}}}},
        {"cut_off_stream", "anthropic", {{"text", "half a summary"}, {"cut_after_events", 4}}},
        {"ends_cleanly_without_message_stop", "anthropic", json::parse(R"({"sse": [
            {"event": "content_block_start",
             "data": {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}},
            {"event": "content_block_delta",
             "data": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "half"}}}
         ]})")},
        {"cut_off_stream_openai", "local-llm", {{"text", "half a summary"}, {"cut_after_events", 2}}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModelServer server(json::array({c.step}));
        server.start();
        // "[]" is an empty history. One request is still sent, and the count check shows that no
        // failure is retried.
        EXPECT_EQ(summarize_history(options_for(server, c.transport), "[]", ""), "");
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST(HistorySummariser, UnreachableEndpointGivesAnEmptySummary) {
    std::string base;
    {
        // A default server, started and destroyed only to get a port that is closed again by the
        // time of the call.
        ScriptedModelServer server;
        server.start();
        base = server.base_url();
    }  // the port is closed again
    SessionOptions o;
    o.base_url = base;
    o.model = "m";
    o.transport = "anthropic";
    // A refused connection must give an empty string; a thrown exception would fail the test.
    EXPECT_EQ(summarize_history(o, "[]", ""), "");
}

TEST(HistorySummariser, HangingServerEndsAtTheTotalTimeOut) {
    ScriptedModelServer server(json::array({{{"text", "never finished"}, {"hang_after_events", 2}}}));
    server.start();
    SessionOptions o = options_for(server, "anthropic");
    // Total cap of 700 ms. The server hangs after two events, so only the cap can end the call.
    // The 600 ms lower bound shows the call did not return early; the 10 s upper bound shows the
    // cap applied.
    o.total_timeout_ms = 700;
    std::string summary = "unset";
    const auto took = timed([&] { summary = summarize_history(o, "[]", ""); });
    EXPECT_EQ(summary, "");
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 10s);
}

TEST(HistorySummariser, HangingServerEndsPromptlyOnCancellation) {
    // The default total time-out (120 s) would far outlast the test's bound.
    {
        ScriptedModelServer server(json::array({{{"text", "x"}, {"hang_after_events", 1}}}));
        server.start();
        SessionOptions o = options_for(server, "anthropic");
        o.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
        // Cancels 100 ms after the server has seen the request, so the cancellation arrives while
        // the request is in flight rather than before it is sent.
        auto canceller = vesko::spawn_worker_thread("test.summary.cancel", [&server, token = o.cancel_token] {
            server.wait_for_requests(1, 10s);
            std::this_thread::sleep_for(100ms);
            token->cancel("test");
        });
        std::string summary = "unset";
        const auto took = timed([&] { summary = summarize_history(o, "[]", ""); });
        canceller.join();
        EXPECT_EQ(summary, "");
        EXPECT_LT(took, 5s);
    }
    // The session's own cancel flag, through a route.
    {
        // The server delays its first byte by 60 s, so only the route's flag can end the call
        // within the 5 s bound.
        ScriptedModelServer server(json::array({{{"text", "x"}, {"first_byte_delay_ms", 60000}}}));
        server.start();
        SessionOptions o = options_for(server, "openai");
        std::atomic<bool> session_cancelled{false};
        vesko::query::SummaryRoute route = summary_route(o);
        // The route holds only a pointer to the flag. The atomic lives in this scope, which
        // outlasts both the call and the join.
        route.session_cancelled = &session_cancelled;
        auto canceller = vesko::spawn_worker_thread("test.summary.cancel", [&] {
            server.wait_for_requests(1, 10s);
            std::this_thread::sleep_for(100ms);
            session_cancelled.store(true);
        });
        std::string summary = "unset";
        const auto took = timed([&] { summary = summarize_history(o, route, "[]", ""); });
        canceller.join();
        EXPECT_EQ(summary, "");
        EXPECT_LT(took, 5s);
    }
}

TEST(HistorySummariser, AlreadyCancelledOrUnroutableSendsNothing) {
    ScriptedModelServer server(json::array({{{"text", "should not be asked"}}}));
    server.start();

    SessionOptions cancelled = options_for(server, "anthropic");
    cancelled.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
    // Cancelled before the call. The final request count of zero shows that nothing was sent for
    // this case or the three below.
    cancelled.cancel_token->cancel("early");
    EXPECT_EQ(summarize_history(cancelled, "[]", ""), "");

    // Bedrock with a region that cannot stand in the host: the request is
    // refused before sending, and the key never goes to the base URL.
    vesko::testing::ScopedEnv id("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    // Credentials are present, so only the malformed region can stop the request.
    vesko::testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "secret");
    SessionOptions bedrock = options_for(server, "bedrock");
    bedrock.aws_region = "bad region/";
    EXPECT_EQ(summarize_history(bedrock, "[]", ""), "");

    // Vertex AI without a service account has no token to send.
    vesko::testing::ScopedEnv no_json("GOOGLE_APPLICATION_CREDENTIALS_JSON", nullptr);
    // Both credential variables are unset (nullptr), so no service account can be found.
    vesko::testing::ScopedEnv no_file("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
    SessionOptions vertex = options_for(server, "vertex");
    vertex.vertex_region = "us-east5";
    vertex.vertex_project = "p";
    EXPECT_EQ(summarize_history(vertex, "[]", ""), "");

    // An Anthropic-family transport has no default model.
    SessionOptions no_model = options_for(server, "anthropic");
    // With the model cleared there is nothing to name in the request, and this transport has no
    // fallback.
    no_model.model.clear();
    EXPECT_EQ(summarize_history(no_model, "[]", ""), "");

    // One count check covers all four cases, since they share this server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HistorySummariser, BedrockRouteTakesTheRunsCredentials) {
    // With no region or keys in the options, the route takes all four values from the environment.
    vesko::testing::ScopedEnv id("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    vesko::testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "shh");
    vesko::testing::ScopedEnv token("AWS_SESSION_TOKEN", "tok");
    vesko::testing::ScopedEnv region("AWS_REGION", "eu-west-1");
    SessionOptions o;
    o.transport = "bedrock";
    o.model = "anthropic.model-3-haiku-20240307-v1:0";
    const auto route = summary_route(o);
    EXPECT_TRUE(route.is_bedrock);
    EXPECT_EQ(route.aws_access_key_id, "AKIDEXAMPLE");
    EXPECT_EQ(route.aws_secret_access_key, "shh");
    EXPECT_EQ(route.aws_session_token, "tok");
    EXPECT_EQ(route.aws_region, "eu-west-1");
    // A region given in the options wins over the environment's.
    o.aws_region = "us-west-2";
    EXPECT_EQ(summary_route(o).aws_region, "us-west-2");
}

TEST(HistorySummariser, RefusesToBlockAnIoThread) {
    ScriptedModelServer server(json::array({{{"text", "should not be asked"}}}));
    server.start();
    const SessionOptions o = options_for(server, "anthropic");
    // A runtime with one io thread. The call posted to it must return empty without sending,
    // instead of blocking that thread.
    vesko::async_runtime::Runtime rt(1);
    std::promise<std::string> result;
    auto future = result.get_future();
    boost::asio::post(rt.io, [&] { result.set_value(summarize_history(o, "[]", "")); });
    // The 10 s wait bounds the test in case the posted call blocks.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "");
    // Stops the runtime before the request count is read.
    rt.shutdown();
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HistorySummariser, TimeOutComesFromTheOptions) {
    SessionOptions o;
    // 120000 ms is the default when the option is unset; a negative option also falls back to it,
    // while a positive one is used as given.
    EXPECT_EQ(vesko::query::summary_timeout_ms(o), 120000u);
    o.total_timeout_ms = 5000;
    EXPECT_EQ(vesko::query::summary_timeout_ms(o), 5000u);
    o.total_timeout_ms = -1;
    EXPECT_EQ(vesko::query::summary_timeout_ms(o), 120000u);
}

}  // namespace
