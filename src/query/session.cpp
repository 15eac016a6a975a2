/*
 * Implements the caller-facing Session handle over a shared Impl that the engine coroutine fills
 * in. The engine side pushes events, publishes history and ends the run through finish; the caller
 * side pulls events with next_event, reads state, delivers external tool results and cancels, all
 * under Impl's single mutex and condition variable. Notifiers are copied under the lock and called
 * outside it with their exceptions dropped, and wake holds let one notification cover a batch of
 * events. open spawns the engine only when both an api key and a base URL are set, failing at once
 * on the calling thread otherwise, and the destructor cancels and then waits for the engine.
 */
#include "query/session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "diagnostics/crash.hpp"
#include "diagnostics/trace.hpp"
#include "query/engine_spawn.hpp"
#include "query/cancellation_token.hpp"

namespace vesko::query {

namespace {

using vesko::trace::kInfo;
using vesko::trace::kWarn;
using vesko::trace::kError;

// Every notifier and callback call goes through here: an empty function is skipped and any
// exception is dropped.
void call_quietly(const std::function<void()>& f) noexcept {
    if (!f) return;
    try {
        f();
    } catch (...) {
        // A notifier must not break the engine; its failure is its own.
    }
}

// The no-backend path of open: fail fast on the calling thread.
void fail_without_backend(Session::Impl& impl) {
    // The reporting itself is guarded: if pushing the events throws, the session still ends
    // errored, with a run-failure reason instead of a configuration one.
    try {
        if (trace::enabled(kWarn)) {
            trace::log(kWarn, "session", "no backend (empty api_key/base_url) \xE2\x80\x94 failing fast");
        }
        Session::Event error;
        error.kind = Session::Event::kEngineError;
        error.text = "vesko::query::Session::open requires non-empty api_key + base_url";
        impl.push_event(std::move(error));
        Session::Event done;
        done.kind = Session::Event::kRunComplete;
        impl.push_event(std::move(done));
        impl.finish(Session::State::errored, kReasonConfiguration);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        if (trace::enabled(kError)) trace::log(kError, "session", "engine EXCEPTION (caught): " + what);
        Session::Event error;
        error.kind = Session::Event::kEngineError;
        error.text = "engine exception: " + what;
        impl.push_event(std::move(error));
        impl.finish(Session::State::errored, kReasonRunFailure);
    } catch (...) {
        if (trace::enabled(kError)) trace::log(kError, "session", "engine UNKNOWN EXCEPTION (caught)");
        // An exception of unknown type also writes an on-demand crash dump before it is reported.
        crash::write_on_demand_dump("engine-unknown-exception");
        Session::Event error;
        error.kind = Session::Event::kEngineError;
        error.text = "engine unknown exception";
        impl.push_event(std::move(error));
        impl.finish(Session::State::errored, kReasonRunFailure);
    }
}

// Waits for the engine coroutine unless this thread is one that must run it.
// Once the runtime has shut down (late in process exit) the run can never
// end, so the wait gives up instead of hanging the exit.
void join_engine(Session::Impl& impl) {
    // An io thread never waits, since blocking it could stall the coroutine being waited for.
    if (async_runtime::in_io_thread) return;
    // call_once makes the wait happen once; stop and the destructor may both call this, and later
    // or concurrent callers return once the first wait ends.
    std::call_once(impl.join_once, [&impl] {
        if (!impl.completion.valid()) return;
        // An invalid future, with no engine spawned, returns at once; otherwise the wait polls in
        // 50 ms slices so a stopped runtime is noticed.
        while (impl.completion.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (async_runtime::instance().stopped()) return;
        }
    });
}

}  // namespace

const char* state_name(Session::State s) noexcept {
    switch (s) {
        case Session::State::running: return "running";
        case Session::State::done: return "done";
        case Session::State::aborted: return "aborted";
        case Session::State::errored: return "errored";
    }
    // Reached only for a value outside the enum.
    return "?";
}

bool apply_text_event(std::string& answer, const Session::Event& e) {
    // A restart removes up to retract characters from the end, clamped to the answer's length,
    // then appends its text: "Hello" with retract 2 and text "p!" becomes "Help!". Any other
    // non-delta kind returns false and leaves the answer alone.
    if (e.kind == Session::Event::kTextRestart) {
        answer.resize(answer.size() - std::min(e.retract, answer.size()));
    } else if (e.kind != Session::Event::kTextDelta) {
        return false;
    }
    answer += e.text;
    return true;
}

// ---- Impl -------------------------------------------------------------------

void Session::Impl::push_event(Event&& e) {
    // Error texts carry provider text from outside: credentials in them, and
    // this run's own credentials whatever their shape, never reach a caller.
    if (e.kind == Event::kEngineError) e.text = redaction::redact(e.text);
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Consecutive plain text or thinking deltas, with no name and no id, are merged into the
        // last queued event of the same kind, so a slow reader gets fewer, larger events.
        const bool mergeable = (e.kind == Event::kTextDelta || e.kind == Event::kThinkingDelta) &&
                               e.name.empty() && e.id.empty();
        Event* last = events.empty() ? nullptr : &events.back();
        if (mergeable && last != nullptr && last->kind == e.kind && last->name.empty() &&
            last->id.empty()) {
            last->text += e.text;
        } else {
            events.push_back(std::move(e));
        }
        // While the engine holds wakes, the event is queued without waking anyone; release_wakes
        // later gives one wake for all of them.
        if (wake_holds > 0) {
            wake_pending = true;
            return;
        }
        notify = notifier;
    }
    // The notifier copy is called after the lock is released, so it can call back into the session
    // without deadlocking.
    cv.notify_one();
    call_quietly(notify);
}

void Session::Impl::hold_wakes() {
    std::lock_guard<std::mutex> lock(mutex);
    ++wake_holds;
}

void Session::Impl::release_wakes() {
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Holds nest; only the release that brings the count to zero while an event is pending
        // wakes the reader.
        if (wake_holds > 0) --wake_holds;
        if (wake_holds > 0 || !wake_pending) return;
        wake_pending = false;
        notify = notifier;
    }
    cv.notify_one();
    call_quietly(notify);
}

void Session::Impl::finish(State s, std::uint8_t r) {
    // Normal ends are logged at info, and errors or any non-none reason at warn.
    if (r == kReasonNone && s != State::errored) {
        if (trace::enabled(kInfo)) trace::log(kInfo, "session", std::string("terminal: ") + state_name(s));
    } else if (trace::enabled(kWarn)) {
        trace::log(kWarn, "session",
                   std::string("terminal: ") + state_name(s) + " err=" + std::to_string(r));
    }
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = s;
        reason = r;
        wake_pending = false;  // the end's wake is for everything queued
        // With wake_at_completion set, the state is stored but the final wake is left to
        // wake_at_end.
        if (wake_at_completion) return;
        notify = notifier;
    }
    cv.notify_all();
    call_quietly(notify);
}

void Session::Impl::wake_at_end() {
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        wake_at_completion = false;
        wake_pending = false;
        notify = notifier;
    }
    cv.notify_all();
    call_quietly(notify);
}

std::optional<ToolResult> Session::Impl::await_external_result(std::string_view id) {
    std::unique_lock<std::mutex> lock(mutex);
    const std::string key(id);
    // try_emplace keeps a result delivered before this wait began instead of overwriting it.
    pending.try_emplace(key);
    for (;;) {
        auto it = pending.find(key);
        if (it == pending.end()) {
            // Cannot happen (only this waiter erases its entry); treat as no result.
            return std::nullopt;
        }
        if (it->second.ready) {
            ToolResult r;
            r.content = std::move(it->second.content);
            r.is_error = it->second.is_error;
            // Externally delivered results never ask for a halt.
            r.halt = false;
            pending.erase(it);
            return r;
        }
        // Cancellation is honoured only when no result is ready yet.
        if (cancel_requested.load()) {
            pending.erase(it);
            return std::nullopt;
        }
        cv.wait(lock);
    }
}

bool Session::Impl::deliver(std::string_view id, std::string content, bool is_error) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Results arriving once the run has left running are refused; a second delivery for an id
        // not yet taken overwrites the first.
        if (state != State::running) return false;
        PendingToolResult& entry = pending[std::string(id)];
        entry.content = std::move(content);
        entry.is_error = is_error;
        entry.ready = true;
    }
    // notify_all because several waiters, each for its own id, and the event reader share one
    // condition variable.
    cv.notify_all();
    return true;
}

void Session::Impl::request_cancel() {
    cancel_requested.store(true);
    {
        // Taking the mutex orders the flag with waiters that test it under
        // the mutex, so none of them misses the wake-up.
        std::lock_guard<std::mutex> lock(mutex);
    }
    cv.notify_all();
}

bool RunReporter::finish_once(Session::State s, std::uint8_t reason) {
    bool expected = false;
    // The compare-exchange lets only the first caller run before_finish and finish; later calls
    // return false. Exceptions from the hook are dropped so the terminal state is still published.
    if (!finished.compare_exchange_strong(expected, true)) return false;
    if (before_finish) {
        try {
            before_finish();
        } catch (...) {
        }
    }
    impl->finish(s, reason);
    return true;
}

// ---- Session ----------------------------------------------------------------

std::unique_ptr<Session> Session::open(const Options& options) {
    std::unique_ptr<Session> session(new Session());
    session->impl = std::make_shared<Impl>();
    Impl* const impl = session->impl.get();

    // Works on a copy so the caller's options stay untouched; both api keys are registered for
    // redaction.
    Options copy = options;
    impl->secrets.add(copy.api_key);
    impl->secrets.add(copy.secondary_api_key);
    // With external_dispatch, any dispatch the caller supplied is replaced by one that waits for
    // deliver_tool_result with the call id, ignoring the name and input.
    if (copy.external_dispatch) {
        copy.dispatch = [impl](std::string_view, std::string_view,
                               std::string_view id) -> std::optional<ToolResult> {
            return impl->await_external_result(id);
        };
    }
    const bool has_backend = !copy.api_key.empty() && !copy.base_url.empty();
    if (copy.trace_context.trace_id.empty()) {
        copy.trace_context = trace::make_root_context("query", "");
    }
    if (copy.cancel_token) {
        // The cancel callback holds only a weak pointer, so a token firing after the session is
        // gone does nothing.
        std::weak_ptr<Impl> weak = session->impl;
        session->cancel_token_ = copy.cancel_token;
        session->cancel_callback_ = copy.cancel_token->on_cancel([weak] {
            if (auto live = weak.lock()) live->request_cancel();
        });
    }
    if (trace::enabled(kInfo)) {
        std::string line = "open engine=";
        line += has_backend ? "classic/multi_turn" : "no_backend";
        line += " model=";
        line += copy.model.empty() ? std::string("(default)") : copy.model;
        line += " tools=" + std::to_string(copy.tool_schemas.size());
        line += " hist=" + std::to_string(copy.history_json.size());
        line += "B ext_dispatch=";
        line += copy.external_dispatch ? "1" : "0";
        trace::log(kInfo, "session", line);
    }
    if (has_backend) {
        // The returned future is what join_engine waits on from stop and the destructor.
        session->impl->completion = async_runtime::spawn_engine(async_runtime::instance(),
                                                                session->impl, std::move(copy));
    } else {
        trace::ContextScope scope(copy.trace_context);
        fail_without_backend(*impl);
    }
    return session;
}

Session::~Session() {
    // The token callback is removed first so no cancel arrives through it during teardown.
    if (cancel_token_) cancel_token_->remove_callback(cancel_callback_);
    if (!impl) return;
    {
        // The caller is letting go of the handle: whatever its notifier
        // refers to may go with it, so the run's last reports call nothing.
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->notifier = nullptr;
    }
    // Dropping the handle always requests cancellation and then waits for the engine, except on an
    // io thread.
    impl->request_cancel();
    try {
        join_engine(*impl);
    } catch (...) {
    }
}

std::optional<Session::Event> Session::next_event(std::uint32_t timeout_ms) {
    if (!impl) return std::nullopt;
    std::unique_lock<std::mutex> lock(impl->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // A zero wait only looks (a wait on a passed deadline would still sleep).
    while (timeout_ms > 0 && impl->events.empty() && impl->state == State::running) {
        // The loop absorbs spurious wake-ups and ends on timeout, on a queued event, or once the
        // state leaves running.
        if (impl->cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // Events queued before the end are still handed out after the session has finished.
    if (impl->events.empty()) return std::nullopt;
    Event e = std::move(impl->events.front());
    impl->events.pop_front();
    return e;
}

Session::State Session::state() const {
    // Without an Impl the handle reports running here and kReasonNone below.
    if (!impl) return State::running;
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->state;
}

std::uint8_t Session::reason() const {
    if (!impl) return kReasonNone;
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->reason;
}

void Session::cancel() {
    if (impl) impl->request_cancel();
}

void Session::stop() {
    if (!impl) return;
    impl->request_cancel();
    join_engine(*impl);
}

void Session::set_notifier(std::function<void()> notifier) {
    if (!impl) return;
    bool call_now = false;
    std::function<void()> copy;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->notifier = std::move(notifier);
        // A notifier set after events or the end have already arrived is called once straight
        // away, so the wake it would have got is not lost.
        if (impl->notifier && (!impl->events.empty() || impl->state != State::running)) {
            call_now = true;
            copy = impl->notifier;
        }
    }
    if (call_now) call_quietly(copy);
}

Usage Session::usage() const {
    if (!impl) return {};
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->usage;
}

std::string Session::history_json() const {
    if (!impl) return {};
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->history;
}

bool Session::used_fallback_model() const {
    return impl ? impl->used_fallback_model.load() : false;
}

bool Session::deliver_tool_result(std::string_view id, std::string content, bool is_error) {
    if (!impl) return false;
    // Returns false when there is no Impl or the run has already ended.
    return impl->deliver(id, std::move(content), is_error);
}

}  // namespace vesko::query
