// The query session: the handle through which a front end runs one turn-engine
// run. `open` copies the options, starts the engine coroutine on the process
// runtime and returns at once; the caller then consumes the event queue with
// `next_event` (or a notifier) until the state is no longer running, and reads
// the final conversation, the usage and the fallback flag.
//
// The handle owns a shared pointer to the Impl; the engine coroutine owns a
// second one, so the Impl outlives a handle destroyed while a run is in flight.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "diagnostics/redaction.hpp"
#include "model_access/session_options.hpp"
#include "platform/tool_result.hpp"

namespace vesko::query {

// Token and cost totals of one run (booked by the model turn under the Impl mutex).
struct Usage {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t last_input_tokens = 0;
    std::int32_t requests = 0;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;
    double cost_usd = 0.0;
    bool cost_known = false;
    std::int32_t cost_reports = 0;
};

// A result awaited for one tool call under external dispatch.
struct PendingToolResult {
    std::string content;
    bool is_error = false;
    bool ready = false;
};

// Terminal reasons stored beside the state.
inline constexpr std::uint8_t kReasonNone = 0;
inline constexpr std::uint8_t kReasonConfiguration = 1;
inline constexpr std::uint8_t kReasonRunFailure = 2;
inline constexpr std::uint8_t kReasonRequestBuild = 4;

class Session {
public:
    using Options = SessionOptions;

    enum class State : std::uint8_t { running = 0, done = 1, aborted = 2, errored = 3 };

    struct Event {
        // Event kinds.
        static constexpr std::uint8_t kTextDelta = 1;
        static constexpr std::uint8_t kToolCall = 2;
        static constexpr std::uint8_t kToolResult = 3;
        static constexpr std::uint8_t kRunComplete = 4;
        static constexpr std::uint8_t kEngineError = 5;
        static constexpr std::uint8_t kThinkingDelta = 6;
        // The turn's reply starts over: a stream broke and the next attempt
        // says something else than the text already sent. The last `retract`
        // bytes of text sent before (this turn's) are void; `text` is the
        // new reply so far. Readers that keep the answer apply it with
        // apply_text_event; a console cannot take printed text back and says
        // so instead.
        static constexpr std::uint8_t kTextRestart = 7;

        std::uint8_t kind = 0;
        std::string text;  // delta, call input JSON, result text or error message
        std::string name;  // tool name (tool events and tool handler errors)
        std::string id;    // tool-use id, filled like name
        bool is_error = false;  // only on a failed tool result
        std::size_t retract = 0;  // kTextRestart only
    };

    // State shared between the caller's thread and the engine.
    struct Impl {
        std::future<void> completion;  // ready when the engine coroutine has ended
        mutable std::mutex mutex;      // guards everything below but the two atomics
        std::condition_variable cv;
        std::once_flag join_once;
        std::deque<Event> events;
        State state = State::running;
        std::uint8_t reason = kReasonNone;
        std::atomic<bool> cancel_requested{false};
        std::unordered_map<std::string, PendingToolResult> pending;
        std::string history;
        Usage usage;
        std::atomic<bool> used_fallback_model{false};
        std::function<void()> notifier;
        // The run's credential values, masked in every trace record and
        // error event while the run's state lives.
        redaction::SecretScope secrets;
        // While wakes are held, queued events wake nobody; the release that
        // ends the hold wakes once for all of them (see WakeHold).
        int wake_holds = 0;
        bool wake_pending = false;
        // Set while an engine coroutine runs the session: the end of the run
        // wakes waiters only once the coroutine has ended (wake_at_end), so a
        // caller woken by the end finds the engine's completion ready.
        bool wake_at_completion = false;

        // Queues an event (engine error texts are redacted first; consecutive
        // text or thinking deltas without name and id merge into one), wakes
        // one waiter and calls the notifier outside the mutex, unless wakes
        // are held.
        void push_event(Event&& e);
        void hold_wakes();
        // Ends one hold; the last one wakes one waiter and calls the notifier
        // when events were queued during the hold.
        void release_wakes();
        // Records the terminal state, logs it, wakes all waiters and calls the
        // notifier (while wake_at_completion is set, the wake and the call
        // wait for wake_at_end). Does not guard against a second call: the
        // engine goes through RunReporter::finish_once.
        void finish(State s, std::uint8_t r);
        // Called once the engine coroutine has ended: clears
        // wake_at_completion, wakes all waiters and calls the notifier.
        void wake_at_end();
        // Blocks (on a blocking-pool thread) until a result for the call id has
        // been delivered or the session is cancelled (then empty).
        std::optional<ToolResult> await_external_result(std::string_view id);
        // Fills the pending entry of the call id and wakes its waiter. False
        // when the run has already ended.
        bool deliver(std::string_view id, std::string content, bool is_error);
        // Sets cancel_requested and wakes every waiter.
        void request_cancel();
    };

    // Creates the session and starts the run. Configuration problems become
    // events and the errored state, never exceptions.
    static std::unique_ptr<Session> open(const Options& options);

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Waits at most timeout_ms for an event or the end of the run; returns the
    // oldest queued event, or empty. 0 only looks.
    std::optional<Event> next_event(std::uint32_t timeout_ms);
    State state() const;
    // The terminal reason (kReason*); kReasonNone while running.
    std::uint8_t reason() const;
    // Requests cancellation; returns at once.
    void cancel();
    // Cancels, then (except on an io thread of the runtime) waits for the
    // engine coroutine to end.
    void stop();
    // Replaces the notifier; a non-empty one is called at once when events are
    // queued or the run has ended.
    void set_notifier(std::function<void()> notifier);
    Usage usage() const;
    std::string history_json() const;
    bool used_fallback_model() const;

    // Under external dispatch: answers the tool call `id` with a result. A
    // result delivered before the engine asks for it is kept until it does.
    // False when the session has no Impl or the run has already ended.
    bool deliver_tool_result(std::string_view id, std::string content, bool is_error);

    std::shared_ptr<Impl> impl;

private:
    Session() = default;

    // The caller's cancel token and this session's callback on it. The token
    // usually outlives the session (a REPL keeps one token for every prompt
    // of the sitting), so the destructor takes the callback back: otherwise
    // the token would keep a callback, and through its weak pointer the
    // session's whole Impl allocation, for every prompt ever run.
    std::shared_ptr<vesko::runtime::CancellationToken> cancel_token_;
    std::uint64_t cancel_callback_ = 0;
};

// "running", "done", "aborted", "errored"; "?" for any other value.
const char* state_name(Session::State s) noexcept;

// Keeps `answer` as the run's text: a text delta is appended, a restart
// takes back what it voids and appends the new reply. False (and `answer`
// unchanged) for any other event.
bool apply_text_event(std::string& answer, const Session::Event& e);

// The engine's hold on the wakes of its session while it handles what is at
// hand without waiting (the events of a stream that arrived together, the
// reply's end): the caller is woken once for the lot instead of once per
// event, and never while the engine still has work before its next wait.
// The engine releases before every wait; the end of the run wakes all.
class WakeHold {
public:
    explicit WakeHold(Session::Impl* impl) noexcept : impl_(impl) {}
    ~WakeHold() { release(); }
    WakeHold(const WakeHold&) = delete;
    WakeHold& operator=(const WakeHold&) = delete;

    void hold() {
        if (held_ || impl_ == nullptr) return;
        impl_->hold_wakes();
        held_ = true;
    }
    void release() {
        if (!held_) return;
        held_ = false;
        impl_->release_wakes();
    }

private:
    Session::Impl* impl_;
    bool held_ = false;
};

// A run's reporting handle over the session state. The first terminal report
// of a run wins; later ones are ignored.
struct RunReporter {
    Session::Impl* impl = nullptr;
    std::atomic<bool> finished{false};
    // Run once by the finish_once that ends the session, just before the
    // terminal state is published: the run loop stores the conversation here,
    // so a caller that sees the end always finds the history in place.
    std::function<void()> before_finish;

    explicit RunReporter(Session::Impl* i) noexcept : impl(i) {}
    RunReporter(const RunReporter&) = delete;
    RunReporter& operator=(const RunReporter&) = delete;

    void push(Session::Event&& e) const { impl->push_event(std::move(e)); }
    // True when this call ended the session.
    bool finish_once(Session::State s, std::uint8_t reason);
};

}  // namespace vesko::query
