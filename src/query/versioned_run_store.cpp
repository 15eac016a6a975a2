/*
 * Keeps a bounded version history for each run under one mutex. record appends a full copy of the
 * record to the run's deque and numbers it one past the newest kept version. It drops the oldest
 * versions beyond the per-run bound and stamps the run with an increasing counter in last_touch_.
 * When a new run would exceed the run bound, the run with the smallest stamp is removed from both
 * maps.
 */
#include "query/versioned_run_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vesko::runtime {

const char* session_mode_name(SessionMode mode) noexcept {
    switch (mode) {
        case SessionMode::agent: return "agent";
        case SessionMode::ask: return "ask";
        case SessionMode::plan: return "plan";
        case SessionMode::debug: return "debug";
    }
    return "unknown";
}

const char* scheduling_name(Scheduling scheduling) noexcept {
    switch (scheduling) {
        case Scheduling::sequential: return "sequential";
        case Scheduling::multitask: return "multitask";
    }
    return "unknown";
}

const char* turn_state_name(TurnState state) noexcept {
    switch (state) {
        case TurnState::draft: return "draft";
        case TurnState::queued: return "queued";
        case TurnState::running: return "running";
        case TurnState::waiting_for_approval: return "waiting_for_approval";
        case TurnState::waiting_for_user: return "waiting_for_user";
        case TurnState::waiting_for_reproduction: return "waiting_for_reproduction";
        case TurnState::completed: return "completed";
        case TurnState::stopped: return "stopped";
        case TurnState::failed: return "failed";
    }
    return "unknown";
}

bool is_terminal(TurnState state) noexcept {
    return state == TurnState::completed || state == TurnState::stopped ||
           state == TurnState::failed;
}

// Queued and the three terminal states count as not busy, while draft counts as busy.
bool is_busy(TurnState state) noexcept {
    switch (state) {
        case TurnState::draft:
        case TurnState::running:
        case TurnState::waiting_for_approval:
        case TurnState::waiting_for_user:
        case TurnState::waiting_for_reproduction:
            return true;
        default:
            return false;
    }
}

// A bound of 0 is raised to 1, so a run always keeps at least its newest version.
VersionedRunStore::VersionedRunStore(std::uint64_t max_versions_per_run, std::uint64_t max_runs)
    : max_versions_per_run_(std::max<std::uint64_t>(1, max_versions_per_run)),
      max_runs_(std::max<std::uint64_t>(1, max_runs)) {}

std::uint64_t VersionedRunStore::record(RunRecord run, nlohmann::json change) {
    // The id is copied before run is moved into the version, because it keys both maps afterwards.
    std::string run_id = run.run_id;
    std::lock_guard lock(mutex_);
    // Only a run not yet tracked can push the count over the bound, so recording an existing run
    // never evicts anything.
    if (history_.find(run_id) == history_.end() && history_.size() >= max_runs_) {
        // Evict the run touched longest ago.
        auto oldest = std::min_element(last_touch_.begin(), last_touch_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        if (oldest != last_touch_.end()) {
            history_.erase(oldest->first);
            last_touch_.erase(oldest);
        }
    }
    std::deque<RunVersion>& list = history_[run_id];
    // pop_front never removes the newest version, so numbers stay gapless after trimming. An
    // evicted run that is recorded again starts over at 1.
    const std::uint64_t version = list.empty() ? 1 : list.back().version + 1;
    list.push_back(RunVersion{version, std::move(run), std::move(change)});
    while (list.size() > max_versions_per_run_) list.pop_front();
    // Only record advances the stamp; reads through versions do not, so eviction follows the last
    // write.
    last_touch_[run_id] = ++clock_;
    return version;
}

std::vector<RunVersion> VersionedRunStore::versions(const std::string& run_id) const {
    std::lock_guard lock(mutex_);
    auto it = history_.find(run_id);
    if (it == history_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::size_t VersionedRunStore::tracked_runs() const {
    std::lock_guard lock(mutex_);
    return history_.size();
}

}  // namespace vesko::runtime
