// The run records of a session and their bounded version history.
//
// A RunRecord is one run of a session: its ids, its place in the context
// epochs, its budget and cancellation token (shared by every copy of the
// record), its turn state, the prompt that started it and, once completed,
// its certificate. VersionedRunStore keeps, for the most recently touched
// runs, a numbered list of full copies of the record, one per change.
// Versions of a run are numbered 1, 2, ... without gaps; a run's list keeps
// at most `max_versions_per_run` of the newest, and at most `max_runs` runs
// are tracked (the one touched longest ago is evicted). Every operation takes
// the store's own mutex and never calls out, so callers may hold their own
// lock while recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::runtime {

class RunBudget;
class CancellationToken;

enum class SessionMode : int { agent = 0, ask = 1, plan = 2, debug = 3 };
enum class Scheduling : int { sequential = 0, multitask = 1 };

enum class TurnState : int {
    draft = 0,
    queued = 1,
    running = 2,
    waiting_for_approval = 3,
    waiting_for_user = 4,
    waiting_for_reproduction = 5,
    completed = 6,
    stopped = 7,
    failed = 8,
};

// "agent", "ask", "plan", "debug"; "unknown" for any other value.
const char* session_mode_name(SessionMode mode) noexcept;
// "sequential", "multitask"; "unknown" for any other value.
const char* scheduling_name(Scheduling scheduling) noexcept;
// "draft" ... "failed"; "unknown" for any other value.
const char* turn_state_name(TurnState state) noexcept;

// Completed, stopped and failed.
bool is_terminal(TurnState state) noexcept;
// Draft, running and the three waiting states.
bool is_busy(TurnState state) noexcept;

struct RunRecord {
    std::string session_id;
    std::string run_id;         // "run-<n>"
    std::string parent_run_id;
    std::string trace_id;       // 32 lower-case hex digits
    std::string run_path;       // "<session>/epoch-<epoch>/<run id>"
    std::uint64_t context_epoch = 0;
    SessionMode mode = SessionMode::agent;
    Scheduling scheduling = Scheduling::sequential;
    std::shared_ptr<RunBudget> budget;          // shared by copies
    std::shared_ptr<CancellationToken> token;   // shared by copies
    TurnState state = TurnState::draft;
    std::string prompt;                         // never leaves the runtime in events
    std::optional<std::int32_t> debug_phase;    // 0 in debug mode
    std::optional<std::int32_t> plan_phase;     // 0 in plan mode
    std::optional<nlohmann::json> certificate;  // set when a completion is attempted
};

struct RunVersion {
    std::uint64_t version = 0;
    RunRecord run;
    nlohmann::json change;  // what this version changed
};

class VersionedRunStore {
public:
    static constexpr std::uint64_t kDefaultMaxVersionsPerRun = 256;
    static constexpr std::uint64_t kDefaultMaxRuns = 1024;

    // Bounds below 1 are raised to 1.
    explicit VersionedRunStore(std::uint64_t max_versions_per_run = kDefaultMaxVersionsPerRun,
                               std::uint64_t max_runs = kDefaultMaxRuns);
    VersionedRunStore(const VersionedRunStore&) = delete;
    VersionedRunStore& operator=(const VersionedRunStore&) = delete;

    // Appends a version of `run` (keyed by its run id) and returns its number:
    // 1 for a run without kept versions, else the newest kept number + 1.
    std::uint64_t record(RunRecord run, nlohmann::json change);

    // Copies of the kept versions of a run, oldest first (empty when untracked).
    std::vector<RunVersion> versions(const std::string& run_id) const;
    // The number of runs whose versions are kept.
    std::size_t tracked_runs() const;

    std::uint64_t max_versions_per_run() const noexcept { return max_versions_per_run_; }
    std::uint64_t max_runs() const noexcept { return max_runs_; }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<RunVersion>> history_;
    std::map<std::string, std::uint64_t> last_touch_;
    const std::uint64_t max_versions_per_run_;
    const std::uint64_t max_runs_;
    std::uint64_t clock_ = 0;
};

}  // namespace vesko::runtime
