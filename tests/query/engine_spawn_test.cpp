// An exception that escapes a run: the engine coroutine turns it into the
// session's error event and the errored end, unless the run had already
// reported its end, which then stands.
#include "query/engine_spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesko::query {
namespace {

using Event = Session::Event;
using State = Session::State;

// A snapshot of the session taken after the engine finished: every event it pushed, its final
// state and its reason.
struct Outcome {
    std::vector<Event> events;
    State state = State::running;
    std::uint8_t reason = kReasonNone;
};

// Spawns the body on the shared runtime with a fresh Impl and default Options, then waits up to 20
// s on the returned future. It copies the results under impl->mutex, the lock that guards the
// events, state and reason.
Outcome run_body(async_runtime::RunBody body) {
    auto impl = std::make_shared<Session::Impl>();
    std::future<void> done =
        async_runtime::spawn_engine(async_runtime::instance(), impl, Session::Options{}, std::move(body));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the engine never ended";
    Outcome out;
    std::lock_guard<std::mutex> lock(impl->mutex);
    out.events.assign(impl->events.begin(), impl->events.end());
    out.state = impl->state;
    out.reason = impl->reason;
    return out;
}

// The event pushed before the throw is kept. The exception adds an engine error event whose text
// is "engine coroutine exception: " plus the message, and ends the session errored with
// kReasonRunFailure.
TEST(EngineSpawn, ExceptionOutOfARunGivesAnErrorEventAndTheErroredEnd) {
    Outcome out = run_body([](Session::Impl* impl, Session::Options) -> boost::asio::awaitable<void> {
        Event text;
        text.kind = Event::kTextDelta;
        text.text = "half a reply";
        impl->push_event(std::move(text));
        throw std::runtime_error("history store vanished");
        // The unreachable co_return makes the lambda a coroutine, so the exception leaves the
        // awaited run rather than the call that creates it.
        co_return;
    });
    EXPECT_EQ(out.state, State::errored);
    EXPECT_EQ(out.reason, kReasonRunFailure);
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[0].kind, Event::kTextDelta);
    EXPECT_EQ(out.events[1].kind, Event::kEngineError);
    EXPECT_EQ(out.events[1].text, "engine coroutine exception: history store vanished");
}

// finish has already recorded done, so the later exception changes neither the state nor the
// reason and adds no error event.
TEST(EngineSpawn, ExceptionAfterTheRunEndedKeepsThatEnd) {
    Outcome out = run_body([](Session::Impl* impl, Session::Options) -> boost::asio::awaitable<void> {
        impl->finish(State::done, kReasonNone);
        throw std::runtime_error("late failure");
        co_return;
    });
    EXPECT_EQ(out.state, State::done);
    EXPECT_EQ(out.reason, kReasonNone);
    EXPECT_TRUE(out.events.empty());
}

}  // namespace
}  // namespace vesko::query
