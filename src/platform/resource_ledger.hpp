// vesko::resources: the record of what a session uses while it runs (tool
// calls, MCP server links, sub-agents, shells, processes). Each resource is one
// `Resource` with its kind, identifying texts, lifecycle state, times, two
// usage counters and an outcome; after every change one listener gets a copy
// of the changed record.
//
// One mutex serialises the operations. The listener is called on the calling
// thread after the mutex is released, so it may call back into the ledger,
// and calls from different threads may overlap. An operation on an unknown
// id changes nothing and calls no listener. Records are never removed.
// Nothing here throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesko::resources {

enum ResourceKind : int {
    process = 0,
    shell = 1,
    subagent = 2,
    mcp_link = 3,
    tool = 4,
};

enum ResourceState : int {
    active = 0,     // a live resource in use
    released = 1,   // no longer live without a recorded outcome (or registered not live)
    succeeded = 2,  // ended well
    failed = 3,     // ended with an error
    cancelled = 4,  // ended by cancellation
};

// "process", "shell", "subagent", "mcp_link"; "tool" for 4 and any other value.
const char* kind_name(int kind) noexcept;
// "active", "released", "succeeded", "failed", "cancelled"; "unknown" for any other value.
const char* state_name(int state) noexcept;

struct Resource {
    std::string id;
    int kind = tool;
    std::string run_id;
    std::string extra_id;
    std::string name;
    std::string summary;
    int state = active;
    std::int64_t created_ms = 0;  // milliseconds since the Unix epoch (system clock)
    std::int64_t started_ms = 0;  // 0 until mark_started (a queued resource that began its work)
    std::int64_t ended_ms = 0;    // 0 while live; once set, only a new registration changes it
    std::int64_t updated_ms = 0;  // last set_state
    std::int64_t usage_in = 0;
    std::int64_t usage_out = 0;
    int code = 0;
    std::string detail;
    std::string agent_uid;
    int agent_seq = 0;
    std::string agent_name;
    int is_agent = 0;
};

using Listener = std::function<void(const Resource&)>;

class Ledger {
public:
    Ledger() = default;
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // Registers (or registers again, starting the record afresh) a resource.
    // An empty id becomes kind_name(kind) + "-" + a sequence number starting
    // at 1. Live: state `active`; not live: `released` with ended_ms = created_ms.
    std::string register_resource(int kind, std::string name, std::string summary,
                                  std::string run_id, std::string extra_id, std::string id,
                                  bool live, std::string agent_uid, int agent_seq,
                                  std::string agent_name, int is_agent);

    // Records the moment a live resource began its work (a sub-agent leaving
    // the slot queue); only the first call has an effect. The state stays as
    // it is: a started resource is still `active`.
    void mark_started(const std::string& id);

    // Adds to usage_in and usage_out.
    void add_usage(const std::string& id, std::int64_t in, std::int64_t out);

    // Records an outcome: state, code and detail, updated_ms = now, and
    // ended_ms = now when it is still 0.
    void set_state(const std::string& id, int state, int code, std::string detail);

    // Ends a live record without an outcome; ignored once ended_ms is set.
    void release(const std::string& id);

    // Installs (or with an empty function removes) the change listener.
    void set_listener(Listener listener);

    // A copy of one record, or nothing for an unknown id.
    std::optional<Resource> find(const std::string& id) const;
    // Copies of all records, ordered by id.
    std::vector<Resource> records() const;

private:
    // Calls the listener copy, outside the mutex.
    static void notify(const Listener& listener, const std::optional<Resource>& changed);

    mutable std::mutex mutex_;
    std::map<std::string, Resource> records_;
    std::uint64_t sequence_ = 1;
    Listener listener_;
};

}  // namespace vesko::resources
