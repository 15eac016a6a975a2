// The session handle without a model run (no-backend path, event queue and
// merge rule, notifier, accessors), the model default per transport, and
// the trace context a session installs for its run.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/trace_context.hpp"
#include "model_server.hpp"
#include "platform/async_runtime.hpp"
#include "query/prompt_content.hpp"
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

// Rounds of question, tool call, tool result and answer, about 1.5 KB each:
// a trim may only cut in front of a question, never between a call and its
// result.
json prior_tool_rounds(int rounds) {
    json prior = json::array();
    for (int i = 0; i < rounds; ++i) {
        const std::string id = "toolu_" + std::to_string(i);
        prior.push_back({{"role", "user"}, {"content", "question " + std::to_string(i) + std::string(400, 'x')}});
        prior.push_back({{"role", "assistant"},
                         {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", "read_file"},
                                                   {"input", {{"path", "a.txt"}}}}})}});
        prior.push_back({{"role", "user"},
                         {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id},
                                                   {"content", std::string(300, 'r')}}})}});
        prior.push_back({{"role", "assistant"}, {"content", "answer " + std::to_string(i) + std::string(400, 'y')}});
    }
    return prior;
}

TEST(SessionBasic, NoBackendFailsFastWithQueuedEvents) {
    for (const bool empty_key : {true, false}) {
        Session::Options o;
        o.api_key = empty_key ? "" : "k";
        o.base_url = empty_key ? "http://127.0.0.1:1" : "";
        auto s = Session::open(o);
        EXPECT_EQ(s->state(), State::errored);
        EXPECT_EQ(s->reason(), vesko::query::kReasonConfiguration);
        auto first = s->next_event(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->kind, Event::kEngineError);
        EXPECT_EQ(first->text, "vesko::query::Session::open requires non-empty api_key + base_url");
        auto second = s->next_event(0);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->kind, Event::kRunComplete);
        EXPECT_FALSE(s->next_event(0));
        EXPECT_TRUE(s->history_json().empty());
        int notified = 0;
        s->set_notifier([&notified] { ++notified; });
        EXPECT_EQ(notified, 1);  // the run has ended: called at once
        s->stop();               // nothing to wait for
    }
}

TEST(SessionBasic, DeltasMergeOnlyWithinOneKindWithoutNames) {
    Session::Impl impl;
    auto push = [&impl](std::uint8_t kind, std::string text, std::string name = "") {
        Event e;
        e.kind = kind;
        e.text = std::move(text);
        e.name = std::move(name);
        impl.push_event(std::move(e));
    };
    push(Event::kTextDelta, "a");
    push(Event::kTextDelta, "b");
    push(Event::kTextDelta, "c");
    push(Event::kThinkingDelta, "t");
    push(Event::kTextDelta, "d");
    push(Event::kTextDelta, "named", "tool");
    push(Event::kTextDelta, "e");
    push(Event::kToolCall, "{}", "tool");
    push(Event::kTextDelta, "f");
    std::vector<std::string> seen;
    for (const auto& e : impl.events) seen.push_back(std::to_string(e.kind) + ":" + e.text);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:abc", "6:t", "1:d", "1:named", "1:e", "2:{}", "1:f"}));
}

// Wakes held by the engine: events queued meanwhile call the notifier once,
// at the last release; nested holds wake only at the outermost; an end
// published while the engine coroutine still runs wakes at its completion.
TEST(SessionBasic, HeldWakesComeOnceAtTheRelease) {
    Session::Impl impl;
    int notified = 0;
    impl.notifier = [&notified] { ++notified; };
    auto text = [&impl](std::string t) {
        Event e;
        e.kind = Event::kTextDelta;
        e.text = std::move(t);
        impl.push_event(std::move(e));
    };
    text("a");
    EXPECT_EQ(notified, 1);
    {
        vesko::query::WakeHold outer(&impl);
        outer.hold();
        outer.hold();  // holding twice is one hold
        {
            vesko::query::WakeHold inner(&impl);
            inner.hold();
            text("b");
            Event call;
            call.kind = Event::kToolCall;
            call.name = "grep";
            impl.push_event(std::move(call));
        }
        EXPECT_EQ(notified, 1);  // the outer hold still stands
        outer.release();
        EXPECT_EQ(notified, 2);
        outer.release();  // nothing held any more, nothing queued
        EXPECT_EQ(notified, 2);
        outer.hold();
    }
    EXPECT_EQ(notified, 2);  // held and released with nothing queued
    EXPECT_EQ(impl.events.size(), 2u);  // "ab" merged, then the call

    impl.wake_at_completion = true;
    {
        vesko::query::WakeHold hold(&impl);
        hold.hold();
        text("c");
        impl.finish(State::done, vesko::query::kReasonNone);
        EXPECT_EQ(impl.state, State::done);  // published at once
    }
    EXPECT_EQ(notified, 2);  // but nobody woken before the completion
    impl.wake_at_end();
    EXPECT_EQ(notified, 3);
    EXPECT_FALSE(impl.wake_at_completion);
}

TEST(SessionBasic, ReporterFirstTerminalReportWins) {
    Session::Impl impl;
    vesko::query::RunReporter reporter(&impl);
    int before = 0;
    reporter.before_finish = [&before] { ++before; };
    EXPECT_TRUE(reporter.finish_once(State::aborted, 0));
    EXPECT_FALSE(reporter.finish_once(State::errored, 2));
    EXPECT_EQ(impl.state, State::aborted);
    EXPECT_EQ(impl.reason, 0);
    EXPECT_EQ(before, 1);
}

TEST(SessionBasic, PromptContentAndKeptHistory) {
    EXPECT_EQ(vesko::query::build_user_content("hi", {}), "\"hi\"");
    EXPECT_EQ(vesko::query::build_user_content("", {}), "\"\"");
    const std::vector<vesko::query::PromptImage> images = {{"image/png", "AAA"}, {"image/jpeg", "BBB"}};
    EXPECT_EQ(json::parse(vesko::query::build_user_content("", {images[0]})),
              json::parse(R"([{"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"}])"));
    const json two = json::parse(vesko::query::build_user_content("look", images));
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[0]["text"], "look");
    EXPECT_EQ(two[2]["source"]["data"], "BBB");

    const auto kept = [](const json& conversation) { return vesko::query::storable_history(conversation); };
    const json user = {{"role", "user"}, {"content", "q"}};
    const json answer = {{"role", "assistant"}, {"content", "a"}};
    EXPECT_EQ(kept(json::array({user})), R"([{"content":"q","role":"user"}])");
    EXPECT_EQ(kept(json::array({user, answer, answer})), R"([{"content":"q","role":"user"}])");
    EXPECT_EQ(kept(json::array({answer})), "");
    // An unanswered tool_use in the middle (a caller's own history) is dropped.
    const json asks = {{"role", "assistant"},
                       {"content", json::array({{{"type", "text"}, {"text", "t"}},
                                                {{"type", "tool_use"}, {"id", "z"}, {"name", "n"}, {"input", json::object()}}})}};
    const std::string repaired = kept(json::array({user, asks, user}));
    EXPECT_TRUE(history_acceptable(repaired)) << repaired;

    // The keeper leaves a stored history alone.
    Session::Impl impl;
    impl.history = "[1]";
    const json only_user = json::array({user});
    { vesko::query::HistoryKeeper keeper(impl, only_user); }
    EXPECT_EQ(impl.history, "[1]");
}

// An empty model: the OpenAI-compatible transport uses its usual default,
// the Anthropic transport ends with a configuration error before any request.
TEST(SessionBasic, EmptyModelDefaultsPerTransport) {
    ScriptedModelServer server(json{{"replies", json::array({{{"text", "hi"}}})}});
    server.start();
    auto options = options_for(server, "openai-chat");
    options.model.clear();
    options.prompt = "p";
    auto s = Session::open(options);
    collect(*s);
    EXPECT_EQ(s->state(), State::done);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].json().value("model", ""), "gpt-4o-mini");

    auto anthropic = options_for(server, "anthropic");
    anthropic.model.clear();
    auto a = Session::open(anthropic);
    const auto events = collect(*a);
    EXPECT_EQ(a->state(), State::errored);
    EXPECT_EQ(a->reason(), vesko::query::kReasonConfiguration);
    ASSERT_EQ(of_kind(events, Event::kEngineError).size(), 1u);
    EXPECT_EQ(server.request_count(), 1u);
}

// The run's trace context is in place in every tool handler, also when other
// sessions with other contexts interleave on the same io thread; a session
// opened without a trace id gets a fresh root context.
TEST(SessionBasic, RunTraceContextFollowsTheRun) {
    json probe_reply = {{"text", "thinking aloud"}, {"delta_bytes", 3}, {"delay_ms", 1}};
    probe_reply["content"] = json::array({{{"type", "tool_use"}, {"name", "probe"}}});
    ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({probe_reply})}});
    std::atomic<int> io_checked{0};
    std::atomic<int> io_mismatch{0};
    server.start();
    constexpr int kSessions = 4;
    std::vector<std::unique_ptr<Session>> sessions;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;  // (expected run id, seen run id)
    for (int i = 0; i < kSessions; ++i) {
        auto o = options_for(server, "anthropic");
        o.prompt = "p";
        o.max_turns = 3;
        o.tool_schemas = {tool_schema("probe")};
        o.trace_context = vesko::trace::make_root_context("test", "run-" + std::to_string(i));
        const std::string expected = o.trace_context.run_id;
        o.dispatch = [&mutex, &seen, expected](std::string_view, std::string_view,
                                               std::string_view id) -> std::optional<ToolResult> {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(expected, vesko::trace::current_context().run_id);
            EXPECT_EQ(vesko::trace::current_context().tool_use_id, std::string(id));
            return ToolResult{"ok", false, false};
        };
        sessions.push_back(Session::open(o));
        // Events queued by the engine call the notifier on the io thread,
        // right after a resumption of the run's coroutine.
        sessions.back()->set_notifier([expected, &io_checked, &io_mismatch] {
            if (!vesko::async_runtime::in_io_thread) return;
            ++io_checked;
            if (vesko::trace::current_context().run_id != expected) ++io_mismatch;
        });
    }
    for (auto& s : sessions) {
        collect(*s);
        EXPECT_EQ(s->state(), State::errored);  // the turn limit: the model always asks for tools
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSessions * 3));
    for (const auto& [expected, got] : seen) EXPECT_EQ(expected, got);
    EXPECT_GT(io_checked.load(), kSessions);
    EXPECT_EQ(io_mismatch.load(), 0);

    const auto root = vesko::trace::make_root_context("query", "");
    EXPECT_EQ(root.session_id, "query");
    EXPECT_EQ(root.run_id.size(), 16u);
    EXPECT_EQ(root.trace_id.size(), 32u);
    EXPECT_EQ(root.span_id.size(), 16u);
    EXPECT_NE(root.trace_id, std::string(32, '0'));
}

// A prior conversation over the history budget is trimmed before the first
// request; one that is not JSON is dropped; a tool schema that does not parse
// is neither sent nor offered.
TEST(SessionBasic, PriorConversationAndToolSchemas) {
    ScriptedModelServer server(json{{"replies", json::array({{{"text", "a"}}, {{"text", "b"}}})}});
    server.start();
    const json prior = prior_tool_rounds(6);
    auto o = options_for(server, "anthropic");
    o.prompt = "next";
    o.history_json = prior.dump();
    o.context_budget_tokens = 800;
    o.summarize_trimmed = false;
    o.tool_schemas = {tool_schema("good"), "{not json", "[1,2]"};
    auto s = Session::open(o);
    collect(*s);
    ASSERT_EQ(s->state(), State::done);
    const json body = server.requests().at(0).json();
    const json& messages = body["messages"];
    EXPECT_LT(messages.size(), prior.size() + 1);
    EXPECT_EQ(messages.back()["content"], "next");
    EXPECT_NE(messages.front().dump().find("[note: "), std::string::npos) << messages.front().dump();
    ASSERT_EQ(body["tools"].size(), 2u);  // the object and the array; the broken text is skipped
    EXPECT_EQ(body["tools"][0]["name"], "good");
    EXPECT_TRUE(history_acceptable(s->history_json()));

    auto broken = options_for(server, "anthropic");
    broken.prompt = "fresh";
    broken.history_json = "{not a conversation";
    auto b = Session::open(broken);
    collect(*b);
    ASSERT_EQ(b->state(), State::done);
    EXPECT_EQ(server.requests().at(1).json()["messages"].size(), 1u);
}

// With summaries on, the dropped part of a trimmed prior conversation is
// summarised by the session's own endpoint first, and the summary heads the
// conversation of the first model request.
TEST(SessionBasic, SummaryOfTrimmedHistoryHeadsTheConversation) {
    ScriptedModelServer server(json{{"replies", json::array({{{"text", "THE SUMMARY"}}, {{"text", "answer"}}})}});
    server.start();
    const json prior = prior_tool_rounds(6);
    auto o = options_for(server, "anthropic");
    o.prompt = "next";
    o.history_json = prior.dump();
    o.context_budget_tokens = 800;
    std::string compacted;
    o.on_compacted = [&compacted](std::string_view summary) { compacted = std::string(summary); };
    auto s = Session::open(o);
    collect(*s);
    ASSERT_EQ(s->state(), State::done);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("question 0"), std::string::npos);  // the dropped part
    EXPECT_EQ(compacted, "THE SUMMARY");
    const std::string first = requests[1].json()["messages"].front().dump();
    EXPECT_NE(first.find("THE SUMMARY"), std::string::npos) << first;
    EXPECT_NE(first.find("question"), std::string::npos) << "the kept part starts at a question: " << first;
    EXPECT_TRUE(history_acceptable(requests[1].json()["messages"].dump()));
    EXPECT_TRUE(history_acceptable(s->history_json()));
}

// A conversation trimmed run after run is summarised once: the next run of
// the same conversation takes the summary up without asking again, and a run
// whose cut lies further on summarises only the earlier summary and the
// messages after it, never the whole left-out part again.
TEST(SessionBasic, TheNextRunTakesTheSummaryOfTheSameConversationUp) {
    ScriptedModelServer server(json{{"replies", json::array({{{"text", "FIRST SUMMARY"}},
                                                             {{"text", "answer 1"}},
                                                             {{"text", "answer 2"}},
                                                             {{"text", "SECOND SUMMARY"}},
                                                             {{"text", "answer 3"}}})}});
    server.start();
    // Texts of their own, so that no other test's summary matches them.
    auto rounds = [](int n) {
        json messages = json::array();
        for (int i = 0; i < n; ++i) {
            messages.push_back({{"role", "user"}, {"content", "topic " + std::to_string(i) + std::string(400, 'z')}});
            messages.push_back({{"role", "assistant"}, {"content", "reply " + std::to_string(i) + std::string(400, 'w')}});
        }
        return messages;
    };
    auto run = [&server](const json& history, const std::string& prompt) {
        auto o = options_for(server, "anthropic");
        o.prompt = prompt;
        o.history_json = history.dump();
        o.context_budget_tokens = 800;
        auto s = Session::open(o);
        collect(*s);
        EXPECT_EQ(s->state(), State::done);
        return json::parse(s->history_json());
    };
    auto first_sent = [&server](std::size_t request) {
        return server.requests().at(request).json()["messages"].front().dump();
    };

    const json history = run(rounds(8), "one");
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[0].body.find("topic 0"), std::string::npos);
    EXPECT_NE(first_sent(1).find("FIRST SUMMARY"), std::string::npos);
    EXPECT_EQ(history.size(), 18u);  // every message is kept

    run(rounds(8), "two");
    ASSERT_EQ(server.request_count(), 3u);  // no second summary request
    EXPECT_NE(first_sent(2).find("FIRST SUMMARY"), std::string::npos) << first_sent(2);

    run(rounds(12), "three");
    ASSERT_EQ(server.request_count(), 5u);
    const std::string rolled = server.requests()[3].body;
    EXPECT_NE(rolled.find("FIRST SUMMARY"), std::string::npos);
    EXPECT_EQ(rolled.find("topic 0"), std::string::npos);
    EXPECT_NE(first_sent(4).find("SECOND SUMMARY"), std::string::npos) << first_sent(4);
}

// Destroying a handle inside another coroutine's io thread does not wait; the
// run still ends and its Impl stays alive through the engine.
TEST(SessionBasic, HandleDestroyedWithoutWaitingOnIoThread) {
    ScriptedModelServer server(
        json{{"replies", json::array({{{"text", "slow"}, {"hang_after_events", 2}}})}});
    server.start();
    auto o = options_for(server, "anthropic");
    o.prompt = "p";
    auto s = Session::open(o);
    std::shared_ptr<Session::Impl> impl = s->impl;
    ASSERT_TRUE(server.wait_for_requests(1, 20s));
    std::atomic<bool> returned{false};
    boost::asio::post(vesko::async_runtime::instance().io, [&s, &returned] {
        s.reset();  // sets the cancel flag, does not wait here
        returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(returned);
    ASSERT_TRUE(impl->completion.valid());
    EXPECT_EQ(impl->completion.wait_for(20s), std::future_status::ready);
    std::lock_guard<std::mutex> lock(impl->mutex);
    EXPECT_EQ(impl->state, State::aborted);
}

// A handle still open when the process-wide runtime has shut down (one
// destroyed late in process exit): the run can no longer make progress, so
// the destructor must return instead of waiting for it forever. Checked in a
// fresh child; a watchdog ends a hung child with status 3.
[[noreturn]] void destroy_after_runtime_shutdown() {
    ScriptedModelServer server(
        json{{"replies", json::array({{{"text", "slow"}, {"hang_after_events", 2}}})}});
    server.start();
    auto o = options_for(server, "anthropic");
    o.prompt = "p";
    auto s = Session::open(o);
    if (!server.wait_for_requests(1, 20s)) std::_Exit(2);
    vesko::async_runtime::instance().shutdown();
    std::thread([] {
        std::this_thread::sleep_for(20s);
        std::_Exit(3);
    }).detach();
    s.reset();
    std::_Exit(0);
}

TEST(SessionBasic, HandleDestroyedAfterRuntimeShutdownDoesNotHang) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(destroy_after_runtime_shutdown(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
