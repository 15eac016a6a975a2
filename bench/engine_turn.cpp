// The turn engine's own cost per model turn and per tool call, against the
// scripted model server with no delays, with the server's (and the HTTP
// stream's) own cost for the same request measured beside it in the same run:
//   server_us      one streamed request sent straight through vesko::http::SseStream
//                  and drained (what any client pays for the scripted reply);
//   turn_us        one whole session with one text turn (open, request, fold,
//                  history, end);
//   engine_turn_us turn_us - server_us: the engine's own overhead per turn;
//   tool_call_us   the extra cost of one more tool call in a tool step
//                  ((two turns with 9 calls - two turns with 1 call) / 8),
//                  server-side growth of request and reply included;
//   server_tool_call_us  the same difference for the server alone: the four
//                  requests those sessions sent, recorded once and replayed
//                  straight through the HTTP stream;
//   engine_tool_call_us  tool_call_us - server_tool_call_us: the engine's own
//                  cost per extra tool call;
//   turn_ratio, tool_call_ratio  engine_turn_us and engine_tool_call_us over
//                  server_us.
// Times are means over each benchmark iteration, in microseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_access/sse_stream.hpp"
#include "model_server.hpp"
#include "query/session.hpp"

namespace {

using nlohmann::json;
using vesko::query::Session;
using vesko::query::ToolResult;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 20;

double micros_since(Clock::time_point start, int count) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

json tool_calls_reply(int calls) {
    json content = json::array();
    for (int i = 0; i < calls; ++i) {
        content.push_back({{"type", "tool_use"}, {"id", "c" + std::to_string(i)}, {"name", "work"}, {"input", {{"i", i}}}});
    }
    return {{"text", "calling"}, {"content", content}};
}

Session::Options options_for(const vesko::testing::ScriptedModelServer& server) {
    Session::Options o;
    o.api_key = "k";
    o.base_url = server.base_url();
    o.transport = "anthropic";
    o.model = "scripted-model";
    o.max_retries = 0;
    o.prompt = "benchmark prompt";
    o.tool_schemas = {json{{"name", "work"}, {"input_schema", {{"type", "object"}}}}.dump()};
    o.dispatch = [](std::string_view, std::string_view, std::string_view) {
        return std::optional<ToolResult>(ToolResult{"done", false, false});
    };
    return o;
}

// Runs one session to its end; throws when it does not end done.
void run_session(const Session::Options& o) {
    auto s = Session::open(o);
    for (;;) {
        if (s->next_event(1000)) continue;
        if (s->state() != Session::State::running) break;
    }
    while (s->next_event(0)) {
    }
    if (s->state() != Session::State::done) throw std::runtime_error("bench: session did not end done");
}

// One streamed request with the body a first turn sends, drained.
void raw_request(const std::string& url, const std::string& body) {
    vesko::http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"content-type", "application/json"}, {"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}};
    req.body = body;
    auto stream = vesko::http::SseStream::open(req);
    if (!stream) throw std::runtime_error("bench: stream did not open");
    for (;;) {
        if (stream->next_event(1000)) continue;
        if (stream->status() != vesko::http::StreamStatus::streaming) break;
    }
}

void BM_engine_turn(benchmark::State& state) {
    vesko::testing::ScriptedModelServer text_server(json{{"repeat", true}, {"replies", json::array({{{"text", "answer"}}})}});
    text_server.start();
    const json body = {{"model", "scripted-model"},
                       {"max_tokens", 8192},
                       {"stream", true},
                       {"messages", json::array({{{"role", "user"}, {"content", "benchmark prompt"}}})},
                       {"tools", json::array({{{"name", "work"}, {"input_schema", {{"type", "object"}}}}})}};
    const std::string url = text_server.base_url() + "/v1/messages";
    const std::string body_text = body.dump();
    const Session::Options text_options = options_for(text_server);

    // Two-turn sessions: one reply with n tool calls, then a text reply.
    auto tool_server = [](int n) {
        auto s = std::make_unique<vesko::testing::ScriptedModelServer>(
            json{{"repeat", true}, {"replies", json::array({tool_calls_reply(n), {{"text", "answer"}}})}});
        s->start();
        return s;
    };
    auto one_call = tool_server(1);
    auto nine_calls = tool_server(9);
    const Session::Options one_options = options_for(*one_call);
    const Session::Options nine_options = options_for(*nine_calls);

    // The two requests of each kind of session, as the engine sends them.
    auto recorded_bodies = [](vesko::testing::ScriptedModelServer& server, const Session::Options& o) {
        server.clear_requests();
        run_session(o);
        std::vector<std::string> bodies;
        for (const auto& r : server.requests()) bodies.push_back(r.body);
        server.clear_requests();
        if (bodies.size() != 2) throw std::runtime_error("bench: a tool session did not send two requests");
        return bodies;
    };
    const auto one_bodies = recorded_bodies(*one_call, one_options);
    const auto nine_bodies = recorded_bodies(*nine_calls, nine_options);
    const std::string one_url = one_call->base_url() + "/v1/messages";
    const std::string nine_url = nine_calls->base_url() + "/v1/messages";

    double server_us = 0, turn_us = 0, one_us = 0, nine_us = 0, one_raw_us = 0, nine_raw_us = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        for (int i = 0; i < kBatch; ++i) raw_request(url, body_text);
        server_us += micros_since(t, kBatch);
        t = Clock::now();
        for (int i = 0; i < kBatch; ++i) run_session(text_options);
        turn_us += micros_since(t, kBatch);
        t = Clock::now();
        for (int i = 0; i < kBatch; ++i) run_session(one_options);
        one_us += micros_since(t, kBatch);
        t = Clock::now();
        for (int i = 0; i < kBatch; ++i) run_session(nine_options);
        nine_us += micros_since(t, kBatch);
        t = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            for (const auto& b : one_bodies) raw_request(one_url, b);
        }
        one_raw_us += micros_since(t, kBatch);
        t = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            for (const auto& b : nine_bodies) raw_request(nine_url, b);
        }
        nine_raw_us += micros_since(t, kBatch);
        ++rounds;
    }
    const double n = static_cast<double>(rounds);
    state.counters["server_us"] = server_us / n;
    state.counters["turn_us"] = turn_us / n;
    state.counters["engine_turn_us"] = (turn_us - server_us) / n;
    state.counters["tool_call_us"] = (nine_us - one_us) / n / 8.0;
    state.counters["server_tool_call_us"] = (nine_raw_us - one_raw_us) / n / 8.0;
    state.counters["engine_tool_call_us"] = ((nine_us - one_us) - (nine_raw_us - one_raw_us)) / n / 8.0;
    // The engine's own costs over the server's request of the same run.
    if (server_us > 0) {
        state.counters["turn_ratio"] = (turn_us - server_us) / server_us;
        state.counters["tool_call_ratio"] = ((nine_us - one_us) - (nine_raw_us - one_raw_us)) / 8.0 / server_us;
    }
}

}  // namespace

BENCHMARK(BM_engine_turn)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
