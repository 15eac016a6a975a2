/*
 * Implements SessionRuntime's run bookkeeping around one mutex. Every mutating operation locks,
 * changes runs_, and calls append_event, which numbers each event and puts it both in the bounded
 * log and in the pending_ batch. Before unlocking, the operation takes that batch with
 * take_pending. After unlocking, it hands the batch to deliver, which feeds the persist callback
 * and the telemetry hub. start_next_queued hands the slot to the oldest queued run when a run
 * stops, fails or completes. retire trims the ended runs when a bound is set.
 */
#include "query/session_runtime.hpp"

#include <algorithm>
#include <utility>

#include "diagnostics/span.hpp"
#include "diagnostics/telemetry.hpp"
#include "diagnostics/trace_context.hpp"
#include "query/cancellation_token.hpp"
#include "query/completion_certificate.hpp"
#include "query/run_budget.hpp"

namespace vesko::runtime {
namespace {

// Payload reason when a certificate is neither complete nor failed on a required check;
// complete_turn then parks the run in waiting_for_user instead of ending it.
constexpr const char* kUnverifiedReason =
    "completion certificate not satisfied \u2014 answer is unverified, needs review";

// Whether set_turn_state may move a run from `from` to `to`. Completed is
// reached only through complete_turn; terminal states never change.
bool transition_allowed(TurnState from, TurnState to) noexcept {
    // Running-to-running is allowed and still records a turn_state_changed event; queued can only
    // start or stop, never fail; completed and every state not listed fall to the default and
    // allow nothing.
    switch (from) {
        case TurnState::draft:
            return to == TurnState::queued || to == TurnState::running || to == TurnState::stopped;
        case TurnState::queued:
            return to == TurnState::running || to == TurnState::stopped;
        case TurnState::running:
        case TurnState::waiting_for_approval:
        case TurnState::waiting_for_user:
        case TurnState::waiting_for_reproduction:
            return to == TurnState::running || to == TurnState::waiting_for_approval ||
                   to == TurnState::waiting_for_user ||
                   to == TurnState::waiting_for_reproduction || to == TurnState::stopped ||
                   to == TurnState::failed;
        default:
            return false;
    }
}

}  // namespace

// Each byte is XORed in before the multiply, the FNV-1a order, so the same prompt always yields
// the same digest across runs and sessions.
std::string prompt_digest(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return vesko::hex_u64(hash, 16);
}

// Delegates with max_finished_runs left at 0, so this runtime keeps every run record for its whole
// life.
SessionRuntime::SessionRuntime(std::string session_id, PersistCallback persist)
    : SessionRuntime(std::move(session_id), std::move(persist),
                     std::make_shared<VersionedRunStore>(), kDefaultMaxEvents) {}

// The id is moved only when non-empty; otherwise the literal fallback is built, so session_id_ is
// never empty.
SessionRuntime::SessionRuntime(std::string session_id, PersistCallback persist,
                               std::shared_ptr<VersionedRunStore> versions,
                               std::uint64_t max_events, std::uint64_t max_finished_runs)
    : session_id_(session_id.empty() ? std::string("session") : std::move(session_id)),
      persist_(std::move(persist)),
      versions_(std::move(versions)),
      max_events_(std::max<std::uint64_t>(1, max_events)),
      max_finished_runs_(max_finished_runs) {
    // Same lock, take and deliver pattern as the operations, so the session_created event is seq 1
    // and reaches the persist callback before the constructor returns.
    std::vector<SessionEvent> out;
    {
        std::lock_guard lock(mutex_);
        append_event(SessionEventKind::session_created, std::string(),
                     {{"context_epoch", context_epoch_},
                      {"mode", session_mode_name(mode_)},
                      {"scheduling", scheduling_name(scheduling_)}});
        out = take_pending();
    }
    deliver(std::move(out));
}

// The caller must hold mutex_. The run's trace and parent ids are copied into the payload; a
// payload that is not an object is replaced by an empty object first, so it can take those keys.
void SessionRuntime::append_event(SessionEventKind kind, const std::string& run_id,
                                  nlohmann::json payload) {
    if (!run_id.empty()) {
        auto it = runs_.find(run_id);
        if (it != runs_.end()) {
            const RunRecord& run = it->second;
            if ((!run.trace_id.empty() || !run.parent_run_id.empty()) && !payload.is_object()) {
                payload = nlohmann::json::object();
            }
            if (!run.trace_id.empty()) payload["trace_id"] = run.trace_id;
            if (!run.parent_run_id.empty()) payload["parent_run_id"] = run.parent_run_id;
        }
    }
    SessionEvent event;
    // Incremented only here under the mutex, which gives the gap-free numbering.
    event.seq = next_event_seq_++;
    event.ts_ms = unix_now_ms();
    event.kind = kind;
    event.session_id = session_id_;
    event.run_id = run_id;
    event.payload = std::move(payload);
    // The log gets a copy and pending_ the original. Trimming from the front keeps the newest
    // max_events_: with 4096, appending seq 4097 drops seq 1 from the log, but seq 4097 is still
    // delivered.
    events_.push_back(event);
    while (events_.size() > max_events_) events_.pop_front();
    pending_.push_back(std::move(event));
}

// Swapping leaves pending_ empty, so each event is delivered by exactly one operation.
std::vector<SessionEvent> SessionRuntime::take_pending() {
    std::vector<SessionEvent> out;
    out.swap(pending_);
    return out;
}

// Runs without the mutex. Each event goes to the store, then to the hub, and a throw from either
// is swallowed per event, so the remaining events of the batch still go out.
void SessionRuntime::deliver(std::vector<SessionEvent> events) const {
    for (const SessionEvent& event : events) {
        if (persist_) {
            try {
                persist_(event);
            } catch (...) {
                // A failing store must not cost the session its telemetry or later events.
            }
        }
        try {
            auto& hub = vesko::telemetry::Hub::instance();
            // A hub with no capacity is skipped before the telemetry record is built.
            if (hub.capacity() != 0) hub.publish(vesko::telemetry::make_run_event(event));
        } catch (...) {
        }
    }
}

// The caller holds mutex_. Example with a bound of 2: runs end in the order a, b, c; retiring c
// drops a from runs_ and run_order_.
void SessionRuntime::retire(const std::string& run_id) {
    if (max_finished_runs_ == 0) return;
    finished_.push_back(run_id);
    while (finished_.size() > max_finished_runs_) {
        const std::string gone = std::move(finished_.front());
        finished_.pop_front();
        runs_.erase(gone);
        // Linear erase-remove; run_order_ must lose the id too, since start_next_queued looks each
        // listed id up with at().
        run_order_.erase(std::remove(run_order_.begin(), run_order_.end(), gone), run_order_.end());
    }
}

void SessionRuntime::record_version(const RunRecord& run, nlohmann::json change) {
    if (versions_) versions_->record(run, std::move(change));
}

void SessionRuntime::start_next_queued() {
    // Multitask never queues a run, so there is nothing to dequeue.
    if (scheduling_ == Scheduling::multitask) return;
    // Sequential runs queue behind a busy run: while another run is still
    // busy (a queued run was stopped, or an immediate run is going), none
    // starts; the busy run's own end starts the next.
    for (const auto& [id, existing] : runs_) {
        // One busy run anywhere blocks the start; that run's own end calls back here later.
        if (is_busy(existing.state)) return;
    }
    // run_order_ is oldest first, so only the earliest queued run starts, one per call.
    for (const std::string& id : run_order_) {
        RunRecord& run = runs_.at(id);
        if (run.state != TurnState::queued) continue;
        run.state = TurnState::running;
        append_event(SessionEventKind::turn_started, id, {{"state", "running"}, {"dequeued", true}});
        return;
    }
}

RunRecord SessionRuntime::begin_run(std::string prompt, bool immediate) {
    std::vector<SessionEvent> out;
    RunRecord result;
    {
        std::lock_guard lock(mutex_);
        // Numbers never repeat within a runtime: run-1, run-2, ..., even after retired runs are
        // erased.
        const std::uint64_t number = next_run_seq_++;
        RunRecord run;
        run.session_id = session_id_;
        run.run_id = "run-" + std::to_string(number);
        run.trace_id = vesko::trace::make_root_context(session_id_, run.run_id).trace_id;
        run.context_epoch = context_epoch_;
        run.mode = mode_;
        run.scheduling = scheduling_;
        // Example: session "s", epoch 0, run 3 gives "s/epoch-0/run-3".
        run.run_path = session_id_ + "/epoch-" + std::to_string(context_epoch_) + "/" + run.run_id;
        run.budget = std::make_shared<RunBudget>();
        run.token = std::make_shared<CancellationToken>();
        // Each phase counter starts at 0 only in its own mode and stays unset otherwise.
        if (mode_ == SessionMode::debug) run.debug_phase = 0;
        if (mode_ == SessionMode::plan) run.plan_phase = 0;

        bool other_busy = false;
        for (const auto& [id, existing] : runs_) {
            if (is_busy(existing.state)) {
                other_busy = true;
                break;
            }
        }
        // Example: sequential, run-1 running, begin_run(p, false) queues run-2; with immediate
        // true it runs alongside. Under multitask every run starts running.
        run.state = (other_busy && !immediate && scheduling_ == Scheduling::sequential)
                        ? TurnState::queued
                        : TurnState::running;

        // Length and digest are taken before the prompt is moved into the record, which then holds
        // the only copy of the text.
        const std::uint64_t prompt_len = prompt.size();
        const std::string digest = prompt_digest(prompt);
        run.prompt = std::move(prompt);
        // Id and state are copied because run is moved into runs_ on the next lines.
        const std::string run_id = run.run_id;
        const TurnState state = run.state;
        RunRecord& stored = runs_.emplace(run_id, std::move(run)).first->second;
        run_order_.push_back(run_id);

        append_event(SessionEventKind::prompt_submitted, run_id,
                     {{"prompt_len", prompt_len},
                      {"prompt_digest", digest},
                      {"redacted", true},
                      {"immediate", immediate}});
        append_event(state == TurnState::queued ? SessionEventKind::prompt_queued
                                                : SessionEventKind::turn_started,
                     run_id, {{"state", turn_state_name(state)}});
        record_version(stored, nlohmann::json::object());
        // A copy, so the caller's record does not change when later calls change the stored one.
        result = stored;
        out = take_pending();
    }
    deliver(std::move(out));
    return result;
}

bool SessionRuntime::set_turn_state(const std::string& run_id, TurnState new_state,
                                    nlohmann::json details) {
    std::vector<SessionEvent> out;
    {
        std::lock_guard lock(mutex_);
        auto it = runs_.find(run_id);
        if (it == runs_.end()) return false;
        RunRecord& run = it->second;
        const TurnState old_state = run.state;
        // Terminal states are rejected here as well as in the table, so no transition out of them
        // is possible.
        if (is_terminal(old_state) || !transition_allowed(old_state, new_state)) return false;

        // Shape the payload before anything changes, so no failure can leave
        // a changed state without its event.
        if (details.is_null()) {
            details = nlohmann::json::object();
        } else if (!details.is_object()) {
            // Example: details 5 becomes {"details":5,"old_state":...,"new_state":...}.
            details = nlohmann::json{{"details", std::move(details)}};
        }
        details["old_state"] = turn_state_name(old_state);
        details["new_state"] = turn_state_name(new_state);

        // The state changes only after every check and after the payload is shaped, so a rejected
        // call leaves the run untouched.
        run.state = new_state;
        const SessionEventKind kind = new_state == TurnState::stopped  ? SessionEventKind::turn_stopped
                                      : new_state == TurnState::failed ? SessionEventKind::turn_failed
                                                                       : SessionEventKind::turn_state_changed;
        append_event(kind, run_id, std::move(details));
        record_version(run, nlohmann::json::object());
        // Called after this run's event is appended, so the next run's turn_started follows it in
        // sequence.
        if (new_state == TurnState::stopped || new_state == TurnState::failed) start_next_queued();
        if (is_terminal(new_state)) retire(run_id);
        out = take_pending();
    }
    deliver(std::move(out));
    return true;
}

bool SessionRuntime::complete_turn(const std::string& run_id,
                                   const CompletionCertificate& certificate) {
    // Built outside the lock: it only reads the caller's certificate.
    const nlohmann::json cert_json = certificate.to_json();
    // Both flags are read once, before the lock; complete takes precedence over a failed required
    // check.
    const bool complete = certificate.complete();
    const bool failed_check = certificate.has_failed_required_check();

    std::vector<SessionEvent> out;
    bool completed = false;
    {
        std::lock_guard lock(mutex_);
        auto it = runs_.find(run_id);
        if (it == runs_.end()) return false;
        RunRecord& run = it->second;
        switch (run.state) {
            case TurnState::running:
            case TurnState::waiting_for_approval:
            case TurnState::waiting_for_user:
            case TurnState::waiting_for_reproduction:
                break;
            default:
                return false;
        }
        // A debug-mode run is accepted only when debug_phase is set and equals 8; otherwise
        // nothing changes and false is returned.
        if (run.mode == SessionMode::debug && (!run.debug_phase || *run.debug_phase != 8)) return false;

        // The certificate is stored on every outcome, including the one that keeps the run
        // waiting.
        run.certificate = cert_json;
        if (complete) {
            run.state = TurnState::completed;
            append_event(SessionEventKind::turn_completed, run_id,
                         {{"certificate", cert_json}, {"verified", true}, {"new_state", "completed"}});
            record_version(run, {{"certificate", cert_json}});
            start_next_queued();
            completed = true;
        } else if (failed_check) {
            run.state = TurnState::failed;
            append_event(SessionEventKind::turn_failed, run_id,
                         {{"certificate", cert_json},
                          {"verified", false},
                          {"reason", "completion certificate: required check failed"},
                          {"new_state", "failed"}});
            record_version(run, {{"certificate", cert_json}});
            start_next_queued();
        } else {
            // Not terminal: no queued run is started and the run is not retired, so a later
            // complete_turn can still end it.
            run.state = TurnState::waiting_for_user;
            append_event(SessionEventKind::turn_state_changed, run_id,
                         {{"certificate", cert_json},
                          {"verified", false},
                          {"reason", kUnverifiedReason},
                          {"new_state", "waiting_for_user"}});
            record_version(run, {{"certificate", cert_json}});
        }
        if (is_terminal(run.state)) retire(run_id);
        out = take_pending();
    }
    deliver(std::move(out));
    // Failed and waiting outcomes also return false, so callers must read the run's state to tell
    // them apart.
    return completed;
}

std::optional<RunRecord> SessionRuntime::run(const std::string& run_id) const {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return std::nullopt;
    // A copy taken under the lock; a retired run is no longer found.
    return it->second;
}

std::vector<std::string> SessionRuntime::run_order() const {
    std::lock_guard lock(mutex_);
    return run_order_;
}

std::vector<SessionEvent> SessionRuntime::events() const {
    std::lock_guard lock(mutex_);
    // The deque is copied into a vector, oldest first.
    return {events_.begin(), events_.end()};
}

}  // namespace vesko::runtime
