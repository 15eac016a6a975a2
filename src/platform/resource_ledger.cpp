/*
 * Implements the resource ledger around an id-ordered map of records. Every changing method
 * follows the same order: it takes the mutex, edits the record, copies both the record and the
 * current listener, and then releases the lock before handing the copies to notify. Because the
 * listener gets a snapshot, later edits never show through the copy it holds. A set_listener call
 * that races a change means that change goes to either the old listener or the new one, never
 * both.
 */
#include "platform/resource_ledger.hpp"

#include <chrono>
#include <utility>

namespace vesko::resources {
namespace {

std::int64_t now_epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const char* kind_name(int kind) noexcept {
    switch (kind) {
        case process: return "process";
        case shell: return "shell";
        case subagent: return "subagent";
        case mcp_link: return "mcp_link";
        default: return "tool";
    }
}

const char* state_name(int state) noexcept {
    switch (state) {
        case active: return "active";
        case released: return "released";
        case succeeded: return "succeeded";
        case failed: return "failed";
        case cancelled: return "cancelled";
        default: return "unknown";
    }
}

std::string Ledger::register_resource(int kind, std::string name, std::string summary,
                                      std::string run_id, std::string extra_id, std::string id,
                                      bool live, std::string agent_uid, int agent_seq,
                                      std::string agent_name, int is_agent) {
    Listener listener;
    std::optional<Resource> changed;
    std::string result;
    {
        std::lock_guard lock(mutex_);
        // One counter serves every kind. For example, the first generated id for a shell is
        // "shell-1" and the next generated id for a process is "process-2". A caller-supplied id
        // that matches a generated one replaces that record.
        if (id.empty()) id = std::string(kind_name(kind)) + "-" + std::to_string(sequence_++);
        Resource record;
        record.id = id;
        record.kind = kind;
        record.run_id = std::move(run_id);
        record.extra_id = std::move(extra_id);
        record.name = std::move(name);
        record.summary = std::move(summary);
        record.created_ms = now_epoch_ms();
        record.state = live ? active : released;
        record.ended_ms = live ? 0 : record.created_ms;
        record.agent_uid = std::move(agent_uid);
        record.agent_seq = agent_seq;
        record.agent_name = std::move(agent_name);
        record.is_agent = is_agent;
        // The assignment overwrites any earlier record with this id as a whole, so started_ms,
        // usage, code and detail all return to their defaults.
        Resource& stored = records_[id] = std::move(record);
        changed = stored;
        listener = listener_;
        result = id;
    }
    notify(listener, changed);
    return result;
}

void Ledger::mark_started(const std::string& id) {
    Listener listener;
    std::optional<Resource> changed;
    {
        std::lock_guard lock(mutex_);
        auto found = records_.find(id);
        if (found == records_.end() || found->second.started_ms != 0) return;
        found->second.started_ms = now_epoch_ms();
        changed = found->second;
        listener = listener_;
    }
    notify(listener, changed);
}

void Ledger::add_usage(const std::string& id, std::int64_t in, std::int64_t out) {
    Listener listener;
    std::optional<Resource> changed;
    {
        std::lock_guard lock(mutex_);
        auto found = records_.find(id);
        if (found == records_.end()) return;
        // The counters are only added to, without a range check, so a negative argument lowers
        // them.
        found->second.usage_in += in;
        found->second.usage_out += out;
        changed = found->second;
        listener = listener_;
    }
    notify(listener, changed);
}

void Ledger::set_state(const std::string& id, int state, int code, std::string detail) {
    Listener listener;
    std::optional<Resource> changed;
    {
        std::lock_guard lock(mutex_);
        auto found = records_.find(id);
        if (found == records_.end()) return;
        Resource& record = found->second;
        record.state = state;
        record.updated_ms = now_epoch_ms();
        // The first end time is kept. A record released at 1000 and given an outcome at 5000 ends
        // with ended_ms 1000 and updated_ms 5000.
        if (record.ended_ms == 0) record.ended_ms = record.updated_ms;
        record.code = code;
        record.detail = std::move(detail);
        changed = record;
        listener = listener_;
    }
    notify(listener, changed);
}

void Ledger::release(const std::string& id) {
    Listener listener;
    std::optional<Resource> changed;
    {
        std::lock_guard lock(mutex_);
        auto found = records_.find(id);
        // A set ended_ms means the record was released, registered not live, or given an outcome.
        // In every case release returns here, so it never replaces a recorded succeeded, failed or
        // cancelled state.
        if (found == records_.end() || found->second.ended_ms != 0) return;
        found->second.state = released;
        found->second.ended_ms = now_epoch_ms();
        changed = found->second;
        listener = listener_;
    }
    notify(listener, changed);
}

void Ledger::set_listener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

std::optional<Resource> Ledger::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = records_.find(id);
    if (found == records_.end()) return std::nullopt;
    return found->second;
}

std::vector<Resource> Ledger::records() const {
    std::lock_guard lock(mutex_);
    std::vector<Resource> out;
    out.reserve(records_.size());
    // The std::map orders ids as strings, so "shell-10" comes before "shell-2".
    for (const auto& [id, record] : records_) out.push_back(record);
    return out;
}

void Ledger::notify(const Listener& listener, const std::optional<Resource>& changed) {
    // Early returns in the callers skip this call entirely; here an empty listener simply makes
    // the change silent.
    if (listener && changed) listener(*changed);
}

}  // namespace vesko::resources
