// End-to-end runs of a query session against the scripted model server, over
// the Anthropic and the OpenAI-compatible transports: streamed text, tool
// calls through the dispatch function (parallel-safe ones concurrently), and
// the tool results carried by the next request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "query/session.hpp"
#include "session_test_util.hpp"

namespace {

using nlohmann::json;
using vesko::query::Session;
using vesko::query::ToolResult;
using vesko::testing::ScriptedModelServer;
using namespace vesko::query::test;
using namespace std::chrono_literals;

class SessionStream : public ::testing::TestWithParam<std::string> {
protected:
    bool openai() const { return GetParam() != "anthropic"; }
};

// The tool results a request carries, as (id, text, is_error), in order, in
// either wire format.
struct WireResult {
    std::string id;
    std::string text;
    bool is_error = false;
};

std::vector<WireResult> wire_tool_results(const json& body, bool openai) {
    std::vector<WireResult> out;
    for (const auto& m : body.at("messages")) {
        if (openai) {
            if (m.value("role", "") != "tool") continue;
            WireResult r;
            r.id = m.value("tool_call_id", "");
            r.text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
            out.push_back(r);
        } else if (m.value("role", "") == "user" && m["content"].is_array()) {
            for (const auto& b : m["content"]) {
                if (b.value("type", "") != "tool_result") continue;
                WireResult r;
                r.id = b.value("tool_use_id", "");
                r.text = b["content"].is_string() ? b["content"].get<std::string>() : b["content"].dump();
                r.is_error = b.value("is_error", false);
                out.push_back(r);
            }
        }
    }
    return out;
}

TEST_P(SessionStream, PromptStreamsTextAndEndsDone) {
    ScriptedModelServer server(json{{"replies",
                                     json::array({{{"content", json::array({{{"type", "text"},
                                                                             {"deltas", {"Hel", "lo, ", "world"}}}})},
                                                   {"usage", {{"input_tokens", 11}, {"output_tokens", 3}}}}})}});
    server.start();
    auto options = options_for(server, GetParam());
    options.prompt = "say hello";
    auto s = Session::open(options);
    const auto events = collect(*s);

    EXPECT_EQ(s->state(), State::done);
    EXPECT_EQ(s->reason(), 0);
    EXPECT_EQ(joined_text(events, Event::kTextDelta), "Hello, world");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Event::kRunComplete);
    EXPECT_TRUE(of_kind(events, Event::kEngineError).empty());
    EXPECT_EQ(s->usage().requests, 1);
    EXPECT_EQ(s->usage().output_tokens, 3);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json body = requests[0].json();
    EXPECT_EQ(body.value("model", ""), "scripted-model");
    EXPECT_EQ(body.value("stream", false), true);
    const auto& messages = body.at("messages");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().value("role", ""), "user");
    EXPECT_NE(messages.back()["content"].dump().find("say hello"), std::string::npos);

    const std::string history = s->history_json();
    EXPECT_TRUE(history_acceptable(history));
    const json h = json::parse(history);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1]["role"], "assistant");
    EXPECT_EQ(h[1]["content"], json::array({{{"type", "text"}, {"text", "Hello, world"}}}));
}

// Two grep calls, an edit, then a third grep: with parallel tool calls the
// first two greps meet at a barrier (they can only both pass when they run at
// the same time), the edit runs after both, and the grep asked for after the
// edit runs after it, so it sees the edit; without, no two calls ever overlap.
// Either way every call gets its events in call order and the next request
// carries the four results.
TEST_P(SessionStream, ToolCallsRunThroughDispatchAndResultsGoBack) {
    // The run waits a short grace for the first reply's body to end, so that
    // the second turn can use the same connection. On a loaded machine the
    // server's end can come after the grace, and the turn connects again; so
    // the reuse must show in one of a few tries, everything else in each.
    for (const bool parallel : {true, false}) {
        bool reused = false;
        for (int attempt = 0; attempt < 5 && !reused; ++attempt) {
            SCOPED_TRACE(parallel ? "parallel" : "sequential");
            // The body of the first reply ends a moment after its last event.
            const json tool_reply = {
                {"end_delay_ms", 3},
                {"text", "Looking."},
                {"content", json::array({{{"type", "tool_use"}, {"id", "call_a"}, {"name", "grep"}, {"input", {{"q", "a"}}}},
                                         {{"type", "tool_use"}, {"id", "call_b"}, {"name", "grep"}, {"input", {{"q", "b"}}}},
                                         {{"type", "tool_use"}, {"id", "call_e"}, {"name", "edit_file"}, {"input", {{"path", "x"}}}},
                                         {{"type", "tool_use"}, {"id", "call_c"}, {"name", "grep"}, {"input", {{"q", "c"}}}}})}};
            ScriptedModelServer server(json{{"replies", json::array({tool_reply, {{"text", "All done."}}})}});
            server.start();

            BoundedBarrier barrier(2);
            std::mutex mutex;
            std::vector<std::string> order;  // "start:<id>" / "end:<id>"
            std::atomic<int> in_flight{0};
            std::atomic<int> max_in_flight{0};
            std::atomic<bool> greps_met{true};

            auto options = options_for(server, GetParam());
            options.prompt = "find things";
            options.parallel_tool_calls = parallel;
            options.tool_schemas = {tool_schema("grep"), tool_schema("edit_file")};
            options.dispatch = [&](std::string_view name, std::string_view input,
                                   std::string_view id) -> std::optional<ToolResult> {
                const int now = ++in_flight;
                int prev = max_in_flight.load();
                while (now > prev && !max_in_flight.compare_exchange_weak(prev, now)) {
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back("start:" + std::string(id));
                }
                if (parallel && id != "call_c" && name == "grep" && !barrier.arrive_and_wait(10s)) greps_met = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back("end:" + std::string(id));
                }
                --in_flight;
                return ToolResult{std::string(name) + " result for " + std::string(input), false, false};
            };
            auto s = Session::open(options);
            const auto events = collect(*s);
            ASSERT_EQ(s->state(), State::done);

            if (parallel) {
                EXPECT_TRUE(greps_met) << "the two grep calls did not run at the same time";
                // The edit starts only after both greps have ended.
                const auto pos = [&](const std::string& what) {
                    return std::find(order.begin(), order.end(), what) - order.begin();
                };
                EXPECT_GT(pos("start:call_e"), pos("end:call_a"));
                EXPECT_GT(pos("start:call_e"), pos("end:call_b"));
                EXPECT_GT(pos("start:call_c"), pos("end:call_e"));
            } else {
                EXPECT_EQ(max_in_flight.load(), 1);
                EXPECT_EQ(order, (std::vector<std::string>{"start:call_a", "end:call_a", "start:call_b", "end:call_b",
                                                           "start:call_e", "end:call_e", "start:call_c", "end:call_c"}));
            }

            // Tool-call and tool-result events, call by call, in call order.
            std::vector<std::string> seen;
            for (const auto& e : events) {
                if (e.kind == Event::kToolCall || e.kind == Event::kToolResult) {
                    seen.push_back(std::to_string(e.kind) + ":" + e.id);
                    EXPECT_FALSE(e.is_error);
                }
            }
            EXPECT_EQ(seen, (std::vector<std::string>{"2:call_a", "3:call_a", "2:call_b", "3:call_b", "2:call_e",
                                                      "3:call_e", "2:call_c", "3:call_c"}));
            EXPECT_EQ(joined_text(events, Event::kTextDelta), "Looking.All done.");

            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 2u);
            // The first reply's transfer ended by itself after its last event, so
            // the second turn went out on the same connection.
            reused = server.connection_count() == 1u;
            const auto results = wire_tool_results(requests[1].json(), openai());
            ASSERT_EQ(results.size(), 4u);
            EXPECT_EQ(results[0].id, "call_a");
            EXPECT_EQ(results[0].text, R"(grep result for {"q":"a"})");
            EXPECT_EQ(results[1].id, "call_b");
            EXPECT_EQ(results[2].id, "call_e");
            EXPECT_EQ(results[2].text, R"(edit_file result for {"path":"x"})");
            EXPECT_EQ(results[3].id, "call_c");
            EXPECT_TRUE(history_acceptable(s->history_json()));
            const json h = json::parse(s->history_json());
            ASSERT_EQ(h.size(), 4u);  // prompt, tool calls, results, answer
            EXPECT_EQ(h[3]["content"][0]["text"], "All done.");
        }
        EXPECT_TRUE(reused) << "the second turn never went out on the first turn's connection";
    }
}

// A failing handler, a handler without result and an unoffered tool: every
// call is still answered, with is_error set.
TEST_P(SessionStream, FailedAndRefusedCallsAreAnsweredAsErrors) {
    const json tool_reply = {
        {"content", json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "boom"}},
                                 {{"type", "tool_use"}, {"id", "t2"}, {"name", "empty"}},
                                 {{"type", "tool_use"}, {"id", "t3"}, {"name", "not_offered"}}})}};
    ScriptedModelServer server(json{{"replies", json::array({tool_reply, {{"text", "ok"}}})}});
    server.start();
    auto options = options_for(server, GetParam());
    options.prompt = "go";
    options.tool_schemas = {tool_schema("boom"), tool_schema("empty")};
    std::atomic<int> calls{0};
    options.dispatch = [&](std::string_view name, std::string_view, std::string_view) -> std::optional<ToolResult> {
        ++calls;
        if (name == "boom") throw std::runtime_error("kaput");
        return std::nullopt;
    };
    auto s = Session::open(options);
    const auto events = collect(*s);
    ASSERT_EQ(s->state(), State::done);
    EXPECT_EQ(calls.load(), 2);

    const auto errors = of_kind(events, Event::kEngineError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "tool handler threw: kaput");
    EXPECT_EQ(errors[0].name, "boom");
    const auto results = of_kind(events, Event::kToolResult);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) EXPECT_TRUE(r.is_error) << r.id;
    EXPECT_EQ(results[0].text, "(tool handler failed)");
    EXPECT_EQ(results[1].text, "(tool handler failed)");
    EXPECT_EQ(results[2].text.rfind("tool not offered: \"not_offered\"", 0), 0u) << results[2].text;

    const auto wire = wire_tool_results(server.requests().at(1).json(), openai());
    ASSERT_EQ(wire.size(), 3u);
    if (!openai()) {
        for (const auto& r : wire) EXPECT_TRUE(r.is_error) << r.id;
    }
    EXPECT_TRUE(history_acceptable(s->history_json()));
}

// A provider that reports negative token counts, or counts near the largest
// integer, leaves totals that are counts: a negative count books nothing and
// the sums stop at the largest value instead of wrapping round.
TEST_P(SessionStream, NegativeOrHugeUsageCountsLeaveSensibleTotals) {
    constexpr std::int64_t kMax = INT64_MAX;
    const auto tool_turn = [](const char* id, const json& usage) {
        return json{{"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", "echo"}}})}, {"usage", usage}};
    };
    ScriptedModelServer server(json{
        {"replies",
         json::array({tool_turn("t1", {{"input_tokens", -500}, {"output_tokens", -70}, {"cache_read_input_tokens", -9}}),
                      tool_turn("t2", {{"input_tokens", 40}, {"output_tokens", 7}}),
                      tool_turn("t3", {{"input_tokens", kMax}, {"output_tokens", kMax}}),
                      {{"text", "ok"}, {"usage", {{"input_tokens", kMax}, {"output_tokens", 5}}}}})}});
    server.start();
    auto options = options_for(server, GetParam());
    options.prompt = "go";
    options.tool_schemas = {tool_schema("echo")};
    options.dispatch = [](std::string_view, std::string_view, std::string_view) -> std::optional<ToolResult> {
        ToolResult r;
        r.content = "done";
        return r;
    };
    auto s = Session::open(options);
    collect(*s);
    ASSERT_EQ(s->state(), State::done);
    const auto u = s->usage();
    EXPECT_EQ(u.requests, 4);
    EXPECT_EQ(u.input_tokens, kMax);
    EXPECT_EQ(u.output_tokens, kMax);
    EXPECT_EQ(u.cache_read_input_tokens, 0);
    EXPECT_GE(u.last_input_tokens, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionStream, ::testing::Values("anthropic", "openai-chat"),
                         [](const auto& info) { return info.param == "anthropic" ? "anthropic" : "openai"; });

}  // namespace
