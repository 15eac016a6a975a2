// The background agent registry: one shared BgAgentState per background
// sub-agent, and one process-wide table (SubagentRegistry) from agent id to
// state that hands out journal identities, finds duplicates and declares
// every agent in the sub-agent journal.
//
// Status moves only away from 0 (active), by one compare-exchange each:
// kill, parent cancellation and shutdown move 0 -> 3; the worker's completion
// publishes its final code (1 done or 2 errored) with 0 -> code only after
// the error text, elapsed time and usage are in place; a worker that fails
// moves 0 -> 2. Once non-zero a status never changes, so nobody ever reads
// "done" for a run that ended otherwise. Every final move is followed by
// notify(), which wakes this agent's waiters and the process-wide join
// waiters.
//
// Locks: the registry mutex is held across journal work (the journal's mutex
// taken inside it, never the other way round); each state's mutex guards its
// texts and usage and is taken alone; notify() holds neither.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/task_contract.hpp"
#include "subagents/journal.hpp"

namespace vesko::query {
class Session;
}
namespace vesko::runtime {
class CancellationToken;
}

namespace vesko_agent {

inline constexpr std::int32_t kAgentActive = 0;
inline constexpr std::int32_t kAgentDone = 1;
inline constexpr std::int32_t kAgentErrored = 2;
inline constexpr std::int32_t kAgentCancelled = 3;

// The process-wide join signal, broadcast by every notify().
std::mutex& agent_join_mutex();
std::condition_variable& agent_join_cv();

struct BgAgentState {
    std::atomic<std::int32_t> status{kAgentActive};
    std::atomic<bool> queued{true};
    mutable std::mutex mutex;  // guards output, output_dropped, output_truncated, error, usage
    std::string output;
    std::uint64_t output_dropped = 0;
    bool output_truncated = false;
    std::string error;
    nlohmann::json usage;  // the child's call counts once the run has ended

    // Set at registration or by the agent tool before the worker starts; read
    // without a lock afterwards.
    std::string agent_type;
    std::string owner_scope;
    std::string prompt;
    std::string worktree_path;
    const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> started_ms{-1};
    std::atomic<std::int64_t> elapsed_ms{-1};
    std::shared_ptr<vesko::runtime::CancellationToken> cancel_token;
    std::optional<vesko::contract::TaskEnvelope> envelope;
    std::int32_t retry_count = 0;
    std::atomic<bool> recovery_recommended{false};
    std::string resource_id;  // the agent's entry in the session's resource ledger; empty: none
    std::string task_uid;
    std::int32_t local_task_id = 0;
    std::string task_name;

    std::condition_variable_any changed;

    // The child's engine session while it is open (guarded by session_mutex).
    void set_session(std::weak_ptr<vesko::query::Session> session);
    std::shared_ptr<vesko::query::Session> session() const;

    // Wakes this agent's waiters and every join waiter.
    void notify();
    // Moves the status from 0 to `code`; true when this call did it.
    bool finish_status(std::int32_t code);
    // The output with its truncation note.
    std::string output_text() const;
    std::string error_text() const;
    // "queued", "running", "done", "cancelled" or "errored".
    std::string status_name() const;
    bool terminal() const { return status.load() != kAgentActive; }
    // Milliseconds since registration.
    std::int64_t age_ms() const;

    // The parent-cancel callback's registration on the parent's token (agent
    // tool). release_parent_cancel takes it back once the worker has ended, so
    // a long-lived parent token keeps nothing of finished agents; it runs at
    // most once and is safe against a cancel of the parent at the same moment
    // (a callback already taken by that cancel finds a final status and does
    // nothing).
    void hold_parent_cancel(std::weak_ptr<vesko::runtime::CancellationToken> parent, std::uint64_t id);
    void release_parent_cancel();

private:
    std::mutex parent_cancel_mutex_;
    std::weak_ptr<vesko::runtime::CancellationToken> parent_cancel_token_;
    std::uint64_t parent_cancel_id_ = 0;
    mutable std::mutex session_mutex_;
    std::weak_ptr<vesko::query::Session> session_;
};

// The status word of a code and queued flag: the one derivation every tool uses.
std::string status_name(std::int32_t status, bool queued);

// The number after the last '-' of an agent id (0 when none): the start order.
std::int64_t agent_id_number(const std::string& agent_id);

class SubagentRegistry {
public:
    // Opens <root>/.vesko/journal/subagents.jsonl once per process (an empty
    // root leaves the door open); failures leave the journal off.
    void open_journal(const std::string& root);
    std::shared_ptr<BgAgentState> register_agent(const std::string& agent_id, std::string agent_type,
                                                 std::string owner_scope, std::string prompt);
    std::pair<std::string, std::shared_ptr<BgAgentState>> find_running_duplicate(const std::string& owner_scope,
                                                                                 const std::string& agent_type,
                                                                                 const std::string& prompt) const;
    std::shared_ptr<BgAgentState> find_agent(const std::string& agent_id) const;
    std::vector<std::pair<std::string, std::shared_ptr<BgAgentState>>> list_agents() const;
    // Removes finished entries, oldest first, until at most `keep` remain.
    void prune_finished(std::size_t keep);  // registry mutex held
    std::string journal_path() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<BgAgentState>> agents_;
    std::unordered_map<std::string, std::int32_t> last_local_id_;
    std::unordered_map<std::string, std::set<std::string>> used_names_;
    vesko::subagents::Journal journal_;
    bool journal_tried_ = false;
    bool journal_open_ = false;
};

SubagentRegistry& subagent_registry();

}  // namespace vesko_agent
