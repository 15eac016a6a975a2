/*
 * Tracks background sub-agents in one process-wide registry keyed by agent id, each with a shared
 * BgAgentState holding its status, output, session and cancel link. open_journal first seeds
 * per-scope task counters and used names from earlier journal lines, so numbers and names do not
 * repeat across restarts. register_agent then gives each agent a random task uid, the next number
 * in its owner scope and a unique short name from its prompt, and declares it in the journal when
 * one is open. Status leaves active only once, through finish_status, and notify wakes both the
 * agent's own waiters and those on the shared join condition.
 */
#include "subagents/registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/env_int.hpp"
#include "base/path_text.hpp"
#include "diagnostics/span.hpp"
#include "query/cancellation_token.hpp"

namespace vesko_agent {

// Shared by every agent so that one waiter can wake on any agent's change; notify broadcasts on it
// after each state change.
std::mutex& agent_join_mutex() {
    static std::mutex m;
    return m;
}

std::condition_variable& agent_join_cv() {
    static std::condition_variable cv;
    return cv;
}

void BgAgentState::set_session(std::weak_ptr<vesko::query::Session> session) {
    std::lock_guard lock(session_mutex_);
    session_ = std::move(session);
}

std::shared_ptr<vesko::query::Session> BgAgentState::session() const {
    std::lock_guard lock(session_mutex_);
    return session_.lock();
}

void BgAgentState::notify() {
    {
        // An empty critical section on `mutex` orders this broadcast after a
        // waiter's check of the status, so agent_status never misses it.
        std::lock_guard lock(mutex);
    }
    changed.notify_all();
    {
        // The same empty critical section, on the join mutex, so waiters on the shared condition
        // do not miss this broadcast either.
        std::lock_guard lock(agent_join_mutex());
    }
    agent_join_cv().notify_all();
}

// Holds the parent token weakly, together with the callback id, so it can be unregistered later
// without keeping the parent alive.
void BgAgentState::hold_parent_cancel(std::weak_ptr<vesko::runtime::CancellationToken> parent, std::uint64_t id) {
    std::lock_guard lock(parent_cancel_mutex_);
    parent_cancel_token_ = std::move(parent);
    parent_cancel_id_ = id;
}

void BgAgentState::release_parent_cancel() {
    std::shared_ptr<vesko::runtime::CancellationToken> parent;
    std::uint64_t id = 0;
    {
        // The token is copied and cleared under the lock and unregistered outside it. An id of 0
        // means nothing is held, so a second call does nothing.
        std::lock_guard lock(parent_cancel_mutex_);
        parent = parent_cancel_token_.lock();
        parent_cancel_token_.reset();
        id = std::exchange(parent_cancel_id_, 0);
    }
    if (parent && id != 0) parent->remove_callback(id);
}

bool BgAgentState::finish_status(std::int32_t code) {
    // Only the first caller moves status away from active; later calls return false and leave the
    // first code in place, which makes propagate_parent_cancel act once.
    std::int32_t expected = kAgentActive;
    return status.compare_exchange_strong(expected, code);
}

std::string BgAgentState::output_text() const {
    std::lock_guard lock(mutex);
    std::string out = output;
    if (output_truncated) {
        out += "\n\n[Subagent output truncated; dropped " + std::to_string(output_dropped) +
               " characters. Full durable artifacts produced by tools remain available by reference.]";
    }
    return out;
}

std::string BgAgentState::error_text() const {
    std::lock_guard lock(mutex);
    return error;
}

std::string status_name(std::int32_t status, bool queued) {
    switch (status) {
        case kAgentActive: return queued ? "queued" : "running";
        case kAgentDone: return "done";
        case kAgentCancelled: return "cancelled";
        // Any code other than active, done or cancelled reads as errored.
        default: return "errored";
    }
}

std::string BgAgentState::status_name() const { return vesko_agent::status_name(status.load(), queued.load()); }

std::int64_t BgAgentState::age_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created).count();
}

std::int64_t agent_id_number(const std::string& agent_id) {
    const std::size_t dash = agent_id.rfind('-');
    // Reads the digits after the last dash, so "agent-12" gives 12; no dash, or no digits after
    // it, gives 0.
    if (dash == std::string::npos) return 0;
    return std::strtoll(agent_id.c_str() + dash + 1, nullptr, 10);
}

void SubagentRegistry::open_journal(const std::string& root) {
    std::lock_guard lock(mutex_);
    // An empty root returns without setting journal_tried_, so a later call with a root can still
    // open the journal; after any real attempt it is never retried.
    if (journal_tried_ || root.empty()) return;
    journal_tried_ = true;
    try {
        const std::filesystem::path dir = vesko::utf8_path(root) / ".vesko" / "journal";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::string path = vesko::path_utf8(dir / "subagents.jsonl");
        const auto loaded = vesko::subagents::Journal::load(path);
        // The loaded records only seed the counters and names and are not kept; journal_ then
        // appends to the same file.
        for (const auto& r : loaded.snapshot()) {
            auto& last = last_local_id_[r.run_id];
            last = std::max(last, r.local_task_id);
            if (!r.task_name.empty()) used_names_[r.run_id].insert(r.task_name);
        }
        journal_ = vesko::subagents::Journal::at_path(path);
        journal_open_ = true;
    } catch (...) {
        journal_open_ = false;
    }
}

std::shared_ptr<BgAgentState> SubagentRegistry::register_agent(const std::string& agent_id, std::string agent_type,
                                                               std::string owner_scope, std::string prompt) {
    auto state = std::make_shared<BgAgentState>();
    state->agent_type = std::move(agent_type);
    state->owner_scope = std::move(owner_scope);
    state->prompt = std::move(prompt);
    std::lock_guard lock(mutex_);
    state->task_uid = vesko::random_hex(32);
    // Numbering is per owner scope, so the first agent in a fresh scope gets 1, and a scope
    // already in the journal continues past its highest number.
    state->local_task_id = ++last_local_id_[state->owner_scope];
    auto& names = used_names_[state->owner_scope];
    // Uses up to 8 words and 64 bytes of the prompt, so two agents both prompted "fix bug" get
    // "fix bug" and "fix bug (2)".
    state->task_name = vesko::subagents::unique_task_name(vesko::subagents::summarize_words(state->prompt, 8, 64), names);
    names.insert(state->task_name);
    if (journal_open_) {
        try {
            vesko::subagents::TaskDescriptor d{state->task_uid, state->local_task_id, state->task_name,
                                              "#" + std::to_string(state->local_task_id), state->owner_scope,
                                              state->agent_type};
            journal_.declare_task(state->owner_scope, d);
        } catch (...) {
        }
    }
    // The cap defaults to 512 within 32 to 1000000. At the cap, finished agents are pruned down to
    // three quarters of it (384 for 512); active agents are never pruned, so the map can still
    // grow past the cap.
    const auto cap = static_cast<std::size_t>(vesko::env_int_clamped("VESKO_BG_REGISTRY_MAX", 512, 32, 1000000));
    if (agents_.size() >= cap) prune_finished(cap * 3 / 4);
    agents_[agent_id] = state;
    return state;
}

void SubagentRegistry::prune_finished(std::size_t keep) {
    // Called with mutex_ held; finished agents are erased oldest first by creation time until only
    // keep entries remain.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> finished;
    for (const auto& [id, s] : agents_) {
        if (s->status.load() != kAgentActive) finished.emplace_back(s->created, id);
    }
    std::sort(finished.begin(), finished.end());
    for (const auto& [_, id] : finished) {
        if (agents_.size() <= keep) break;
        agents_.erase(id);
    }
}

std::pair<std::string, std::shared_ptr<BgAgentState>> SubagentRegistry::find_running_duplicate(
    const std::string& owner_scope, const std::string& agent_type, const std::string& prompt) const {
    std::lock_guard lock(mutex_);
    // Linear scan; when no active agent matches, the result is an empty id with a null state.
    for (const auto& [id, s] : agents_) {
        if (s->status.load() == kAgentActive && s->owner_scope == owner_scope && s->agent_type == agent_type &&
            s->prompt == prompt) {
            return {id, s};
        }
    }
    return {};
}

std::shared_ptr<BgAgentState> SubagentRegistry::find_agent(const std::string& agent_id) const {
    std::lock_guard lock(mutex_);
    const auto it = agents_.find(agent_id);
    return it == agents_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<BgAgentState>>> SubagentRegistry::list_agents() const {
    std::lock_guard lock(mutex_);
    return {agents_.begin(), agents_.end()};
}

std::string SubagentRegistry::journal_path() const {
    std::lock_guard lock(mutex_);
    return journal_open_ ? journal_.path() : std::string();
}

SubagentRegistry& subagent_registry() {
    // A function-local static, so the registry is built on first use and shared by the whole
    // process.
    static SubagentRegistry registry;
    return registry;
}

}  // namespace vesko_agent
