// Every way a session run ends, end to end against the scripted model server:
// final replies, the turn limit, the halt cap and the wrap-up turn, provider
// failures, cancellation (during a stream and during a tool step) and external
// dispatch. After each ending the stored conversation must be one the provider
// accepts as the next request's history.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "query/cancellation_token.hpp"
#include "query/run_loop.hpp"
#include "query/session.hpp"
#include "session_test_util.hpp"

namespace {

using nlohmann::json;
using vesko::query::Session;
using vesko::query::ToolResult;
using vesko::testing::ScriptedModelServer;
using namespace vesko::query::test;
using namespace std::chrono_literals;

json tool_reply(const std::string& name, const std::string& id) {
    return {{"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", {{"n", id}}}}})}};
}

json text_reply(const std::string& text) { return {{"text", text}}; }

vesko_agent::ToolExecutor echo_dispatch(std::atomic<int>* calls = nullptr) {
    return [calls](std::string_view name, std::string_view input, std::string_view) -> std::optional<ToolResult> {
        if (calls != nullptr) ++*calls;
        return ToolResult{std::string(name) + ":" + std::string(input), false, false};
    };
}

bool request_has_tools(const vesko::testing::RecordedRequest& r) {
    const json body = r.json();
    return body.contains("tools") && !body["tools"].empty();
}

// The turn-budget rules, as a table: replies scripted per request, the
// expected end, the number of requests and which requests carried no tools.
struct BudgetCase {
    const char* name;
    int max_turns;
    bool adaptive;
    int halt_on_call;  // the dispatch call (1-based) whose result asks to halt; 0 none
    std::vector<json> replies;
    State end;
    std::string error;  // the kind 5 text expected, "" for none
    std::size_t requests;
    std::vector<std::size_t> tool_free;  // 0-based request indices without tools
};

TEST(SessionEnding, TurnBudgetRules) {
    std::vector<json> ten_tools;
    for (int i = 0; i < 10; ++i) ten_tools.push_back(tool_reply("work", "w" + std::to_string(i)));
    std::vector<json> five_tools_then_text(ten_tools.begin(), ten_tools.begin() + 5);
    five_tools_then_text.push_back(text_reply("summary"));

    const std::vector<BudgetCase> cases = {
        {"zero turns", 0, false, 0, {text_reply("never")}, State::errored,
         "max_turns exceeded: stopped after 0 model turns; agent loop terminated", 0, {}},
        {"limit two", 2, false, 0, ten_tools, State::errored,
         "max_turns exceeded: stopped after 2 model turns; agent loop terminated", 2, {}},
        {"halt at turn 3 caps the limit at 5", 16, false, 3, ten_tools, State::errored,
         "max_turns exceeded: stopped after 5 model turns; agent loop terminated", 5, {}},
        {"halt with adaptive grants one wrap-up turn", 16, true, 3, five_tools_then_text, State::done, "", 6, {5}},
        {"adaptive extends, all refused grants wrap-up, text ends done", 1, true, 0,
         {tool_reply("work", "a"), tool_reply("unknown_tool", "b"), text_reply("final")}, State::done, "", 3, {2}},
        {"wrap-up turn that still calls tools ends at the limit", 1, true, 0,
         {tool_reply("work", "a"), tool_reply("unknown_tool", "b"), tool_reply("work", "c")}, State::errored,
         "max_turns exceeded: stopped after 3 model turns; agent loop terminated", 3, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModelServer server(json{{"replies", c.replies}});
        server.start();
        auto options = options_for(server, "anthropic");
        options.prompt = "work";
        options.max_turns = c.max_turns;
        options.adaptive_turns = c.adaptive;
        options.tool_schemas = {tool_schema("work")};
        std::atomic<int> calls{0};
        const int halt_on = c.halt_on_call;
        options.dispatch = [&calls, halt_on](std::string_view, std::string_view,
                                             std::string_view id) -> std::optional<ToolResult> {
            const int n = ++calls;
            return ToolResult{"did " + std::string(id), false, n == halt_on};
        };
        auto s = Session::open(options);
        const auto events = collect(*s);
        EXPECT_EQ(s->state(), c.end);
        const auto errors = of_kind(events, Event::kEngineError);
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(s->reason(), 0);
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].text, c.error);
            EXPECT_EQ(s->reason(), vesko::query::kReasonRunFailure);
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const bool tool_free =
                std::find(c.tool_free.begin(), c.tool_free.end(), i) != c.tool_free.end();
            EXPECT_EQ(request_has_tools(requests[i]), !tool_free) << "request " << i;
            if (tool_free) {
                // The wrap-up note closes the last user message of that request.
                const json last = requests[i].json()["messages"].back();
                EXPECT_EQ(last["role"], "user");
                EXPECT_EQ(last["content"].back()["text"], vesko::query::kWrapUpNote);
            }
        }
        if (c.requests > 0) EXPECT_TRUE(history_acceptable(s->history_json()));
    }
}

// A final reply that carries tool calls (end_turn, or no dispatch function):
// the calls are shown but not run, and the stored history holds no tool_use
// without a result.
TEST(SessionEnding, FinalReplyWithUnrunToolCallsStoresAcceptableHistory) {
    for (const bool with_dispatch : {true, false}) {
        SCOPED_TRACE(with_dispatch ? "end_turn" : "no dispatch");
        json reply = {{"text", "I would call a tool."},
                      {"content", json::array({{{"type", "tool_use"}, {"id", "u1"}, {"name", "work"}}})}};
        if (with_dispatch) reply["stop_reason"] = "end_turn";
        ScriptedModelServer server(json{{"replies", json::array({reply})}});
        server.start();
        auto options = options_for(server, "anthropic");
        options.prompt = "p";
        options.tool_schemas = {tool_schema("work")};
        std::atomic<int> calls{0};
        if (with_dispatch) options.dispatch = echo_dispatch(&calls);
        auto s = Session::open(options);
        const auto events = collect(*s);
        EXPECT_EQ(s->state(), State::done);
        EXPECT_EQ(calls.load(), 0);
        const auto tool_calls = of_kind(events, Event::kToolCall);
        ASSERT_EQ(tool_calls.size(), 1u);
        EXPECT_EQ(tool_calls[0].id, "u1");
        EXPECT_TRUE(of_kind(events, Event::kToolResult).empty());
        EXPECT_TRUE(history_acceptable(s->history_json()));
        const json h = json::parse(s->history_json());
        ASSERT_EQ(h.size(), 2u);
        EXPECT_EQ(h[1]["content"], json::array({{{"type", "text"}, {"text", "I would call a tool."}}}));
    }
}

// A reply cut at the output limit is continued by the next request, which
// ends with the cut assistant message.
TEST(SessionEnding, CutReplyIsContinuedWithoutUserMessage) {
    ScriptedModelServer server(json{{"replies", json::array({{{"text", "part one"}, {"stop_reason", "max_tokens"}},
                                                             text_reply(" part two")})}});
    server.start();
    auto options = options_for(server, "anthropic");
    options.prompt = "long";
    auto s = Session::open(options);
    collect(*s);
    EXPECT_EQ(s->state(), State::done);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json last = requests[1].json()["messages"].back();
    EXPECT_EQ(last["role"], "assistant");
    EXPECT_EQ(last["content"][0]["text"], "part one");
    EXPECT_TRUE(history_acceptable(s->history_json()));
}

// The provider refuses the request after a tool step: the run ends errored
// and the history keeps the completed tool exchange.
TEST(SessionEnding, ProviderFailureAfterToolStepKeepsCompletedExchange) {
    ScriptedModelServer server(json{{"replies", json::array({tool_reply("work", "k1"),
                                                             {{"status", 400}, {"error", {{"message", "bad"}}}}})}});
    server.start();
    auto options = options_for(server, "anthropic");
    options.prompt = "p";
    options.tool_schemas = {tool_schema("work")};
    options.dispatch = echo_dispatch();
    auto s = Session::open(options);
    const auto events = collect(*s);
    EXPECT_EQ(s->state(), State::errored);
    EXPECT_FALSE(of_kind(events, Event::kEngineError).empty());
    EXPECT_TRUE(of_kind(events, Event::kRunComplete).empty());
    EXPECT_TRUE(history_acceptable(s->history_json()));
    const json h = json::parse(s->history_json());
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[2]["content"][0]["tool_use_id"], "k1");
}

// Cancellation while the model is still streaming (the scripted reply then
// hangs for good): the run ends aborted promptly, without kind 4 or 5.
TEST(SessionEnding, CancelDuringStreamEndsPromptly) {
    for (const std::string transport : {"anthropic", "openai-chat"}) {
        SCOPED_TRACE(transport);
        ScriptedModelServer server(
            json{{"replies", json::array({{{"content", json::array({{{"type", "text"}, {"deltas", {"first ", "second"}}}})},
                                           {"hang_after_events", 3}}})}});
        server.start();
        auto options = options_for(server, transport);
        options.prompt = "stream";
        auto s = Session::open(options);
        // Wait (bounded) for the first streamed text, then cancel.
        bool saw_text = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::vector<Event> events;
        while (!saw_text && std::chrono::steady_clock::now() < deadline) {
            if (auto e = s->next_event(100)) {
                saw_text = e->kind == Event::kTextDelta;
                events.push_back(*e);
            }
        }
        ASSERT_TRUE(saw_text);
        const auto start = std::chrono::steady_clock::now();
        s->cancel();
        const auto rest = collect(*s, 10s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(s->state(), State::aborted);
        EXPECT_LT(took, 10s);
        events.insert(events.end(), rest.begin(), rest.end());
        EXPECT_TRUE(of_kind(events, Event::kRunComplete).empty());
        EXPECT_TRUE(of_kind(events, Event::kEngineError).empty());
        EXPECT_TRUE(history_acceptable(s->history_json()));
    }
}

// Cancellation while the second of three calls runs: the calls that ran keep
// their results, the third is answered as not executed, and the stored
// conversation holds the whole exchange.
TEST(SessionEnding, CancelDuringToolStepKeepsFinishedResults) {
    const json reply = {{"content", json::array({{{"type", "tool_use"}, {"id", "c1"}, {"name", "work"}},
                                                 {{"type", "tool_use"}, {"id", "c2"}, {"name", "work"}},
                                                 {{"type", "tool_use"}, {"id", "c3"}, {"name", "work"}}})}};
    ScriptedModelServer server(json{{"replies", json::array({reply, text_reply("unused")})}});
    server.start();
    auto options = options_for(server, "anthropic");
    options.prompt = "p";
    options.tool_schemas = {tool_schema("work")};
    std::atomic<Session*> session{nullptr};
    std::atomic<int> calls{0};
    options.dispatch = [&](std::string_view, std::string_view, std::string_view id) -> std::optional<ToolResult> {
        if (++calls == 2) {
            while (session.load() == nullptr) std::this_thread::yield();
            session.load()->cancel();
        }
        return ToolResult{"ran " + std::string(id), false, false};
    };
    auto s = Session::open(options);
    session = s.get();
    const auto events = collect(*s);
    EXPECT_EQ(s->state(), State::aborted);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(of_kind(events, Event::kRunComplete).empty());
    EXPECT_EQ(of_kind(events, Event::kToolResult).size(), 2u);

    const std::string history = s->history_json();
    ASSERT_TRUE(history_acceptable(history));
    const json h = json::parse(history);
    ASSERT_EQ(h.size(), 3u);
    const json& results = h[2]["content"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["content"], "ran c1");
    EXPECT_EQ(results[0]["is_error"], false);
    EXPECT_EQ(results[1]["content"], "ran c2");
    EXPECT_EQ(results[2]["tool_use_id"], "c3");
    EXPECT_EQ(results[2]["content"], "cancelled, not executed");
    EXPECT_EQ(results[2]["is_error"], true);
}

// A cancel token cancelled before open: the run ends aborted before any
// model request.
TEST(SessionEnding, CancelledTokenAbortsBeforeAnyRequest) {
    ScriptedModelServer server(json{{"replies", json::array({text_reply("never")})}});
    server.start();
    auto options = options_for(server, "anthropic");
    options.prompt = "p";
    options.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
    options.cancel_token->cancel("test");
    auto s = Session::open(options);
    const auto events = collect(*s);
    EXPECT_EQ(s->state(), State::aborted);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(history_acceptable(s->history_json()));
}

// One token for many sessions, as a REPL keeps for a whole sitting: each
// session's callback goes with the session, so the token does not collect
// one (and the session's state) per prompt run.
TEST(SessionEnding, ATokenOutlivingItsSessionsKeepsNoCallbackOfThem) {
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({text_reply("ok")})}});
    server.start();
    auto token = std::make_shared<vesko::runtime::CancellationToken>();
    for (int i = 0; i < 3; ++i) {
        auto options = options_for(server, "anthropic");
        options.prompt = "p" + std::to_string(i);
        options.cancel_token = token;
        auto s = Session::open(options);
        collect(*s);
        EXPECT_EQ(s->state(), State::done);
        EXPECT_EQ(token->callback_count(), 1u);
    }
    EXPECT_EQ(token->callback_count(), 0u);
}

// External dispatch: the caller answers each tool call it sees with
// deliver_tool_result; a call still waiting when the session is cancelled
// ends without a result.
TEST(SessionEnding, ExternalDispatchTakesDeliveredResults) {
    ScriptedModelServer server(json{{"replies", json::array({tool_reply("work", "x1"), text_reply("thanks")})}});
    server.start();
    auto options = options_for(server, "anthropic");
    options.prompt = "p";
    options.tool_schemas = {tool_schema("work")};
    options.external_dispatch = true;
    auto s = Session::open(options);
    std::vector<Event> events;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (s->state() == State::running && std::chrono::steady_clock::now() < deadline) {
        auto e = s->next_event(100);
        if (!e) continue;
        if (e->kind == Event::kToolCall) {
            EXPECT_TRUE(s->deliver_tool_result(e->id, "external answer", false));
        }
        events.push_back(*e);
    }
    auto rest = collect(*s, 5s);
    EXPECT_EQ(s->state(), State::done);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json last = requests[1].json()["messages"].back();
    EXPECT_EQ(last["content"][0]["tool_use_id"], "x1");
    EXPECT_EQ(last["content"][0]["content"], "external answer");
    EXPECT_TRUE(history_acceptable(s->history_json()));
    EXPECT_FALSE(s->deliver_tool_result("x1", "late", false));
}

TEST(SessionEnding, ExternalDispatchWaitEndsOnCancel) {
    ScriptedModelServer server(json{{"replies", json::array({tool_reply("work", "y1"), text_reply("unused")})}});
    server.start();
    auto options = options_for(server, "anthropic");
    options.prompt = "p";
    options.tool_schemas = {tool_schema("work")};
    options.external_dispatch = true;
    auto s = Session::open(options);
    bool saw_call = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!saw_call && std::chrono::steady_clock::now() < deadline) {
        auto e = s->next_event(100);
        saw_call = e && e->kind == Event::kToolCall;
    }
    ASSERT_TRUE(saw_call);
    s->cancel();
    collect(*s, 10s);
    EXPECT_EQ(s->state(), State::aborted);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(history_acceptable(s->history_json()));
}

}  // namespace
