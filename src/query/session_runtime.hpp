// vesko::runtime::SessionRuntime: the life of a session's runs. Each prompt
// begins a run; the run's turn moves through queued, running, waiting,
// completed, stopped and failed; every change appends a numbered session
// event to a bounded log and a version of the run record to the versioned
// run store. A turn reaches completed only through complete_turn with a
// completion certificate that is complete (verified); set_turn_state never
// completes a turn.
//
// Events are numbered 1, 2, ... under the runtime's mutex, without gaps.
// Every operation hands its events, in order, to the persist callback and to
// the telemetry hub only after the mutex is released, so the callback may
// call back into the runtime; an exception from the callback is swallowed.
// The prompt text stays in the run record: events carry only its length and
// 64-bit FNV-1a digest. Any thread may call any operation.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/session_event.hpp"
#include "query/versioned_run_store.hpp"

namespace vesko::runtime {

struct CompletionCertificate;

using PersistCallback = std::function<void(const SessionEvent&)>;

class SessionRuntime {
public:
    static constexpr std::uint64_t kDefaultMaxEvents = 4096;

    // A new VersionedRunStore and an event log of kDefaultMaxEvents.
    SessionRuntime(std::string session_id, PersistCallback persist);
    // `versions` may be null (no version history); `max_events` below 1 is
    // raised to 1. An empty session id becomes "session". With
    // `max_finished_runs` above 0, at most that many runs that reached a
    // terminal state are kept (the one that ended first goes: run() no longer
    // finds it and run_order() no longer lists it); runs not yet ended are
    // always kept. 0 keeps every run.
    SessionRuntime(std::string session_id, PersistCallback persist,
                   std::shared_ptr<VersionedRunStore> versions, std::uint64_t max_events,
                   std::uint64_t max_finished_runs = 0);
    SessionRuntime(const SessionRuntime&) = delete;
    SessionRuntime& operator=(const SessionRuntime&) = delete;

    // Begins run "run-<n>": running, or queued when another run is busy, the
    // scheduling is sequential and `immediate` is false. Returns a copy.
    RunRecord begin_run(std::string prompt, bool immediate);

    // Moves a run to `new_state` when the transition table allows it (never
    // to completed, never out of a terminal state). `details` becomes the
    // event payload with "old_state" and "new_state" added; a value that is
    // neither an object nor null is kept under "details". Returns true when
    // the transition was made; false leaves everything unchanged.
    bool set_turn_state(const std::string& run_id, TurnState new_state,
                        nlohmann::json details = nullptr);

    // Ends a running or waiting turn by its certificate: completed (true)
    // when it is complete; failed when a required check failed; otherwise
    // waiting_for_user. Returns true only for completed.
    bool complete_turn(const std::string& run_id, const CompletionCertificate& certificate);

    // Readers (copies taken under the mutex).
    const std::string& session_id() const noexcept { return session_id_; }
    std::optional<RunRecord> run(const std::string& run_id) const;
    std::vector<std::string> run_order() const;
    std::vector<SessionEvent> events() const;  // oldest first, at most max_events
    const std::shared_ptr<VersionedRunStore>& versions() const noexcept { return versions_; }
    std::uint64_t max_events() const noexcept { return max_events_; }

private:
    void append_event(SessionEventKind kind, const std::string& run_id, nlohmann::json payload);
    void record_version(const RunRecord& run, nlohmann::json change);
    void start_next_queued();
    // Notes that the run reached a terminal state and lets the oldest ended
    // runs go beyond max_finished_runs_.
    void retire(const std::string& run_id);
    std::vector<SessionEvent> take_pending();
    void deliver(std::vector<SessionEvent> events) const;

    mutable std::mutex mutex_;
    const std::string session_id_;
    SessionMode mode_ = SessionMode::agent;
    Scheduling scheduling_ = Scheduling::sequential;
    std::uint64_t context_epoch_ = 0;
    std::uint64_t next_run_seq_ = 1;
    std::uint64_t next_event_seq_ = 1;
    std::map<std::string, RunRecord> runs_;
    std::vector<std::string> run_order_;
    std::deque<SessionEvent> events_;
    std::vector<SessionEvent> pending_;
    std::deque<std::string> finished_;  // ended runs, in the order they ended (with a bound only)
    const PersistCallback persist_;
    const std::shared_ptr<VersionedRunStore> versions_;
    const std::uint64_t max_events_;
    const std::uint64_t max_finished_runs_;
};

// 64-bit FNV-1a (standard offset basis and prime) of `bytes`, as 16
// lower-case hex digits: the prompt digest of "prompt_submitted" events.
std::string prompt_digest(std::string_view bytes);

}  // namespace vesko::runtime
