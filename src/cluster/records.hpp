// The value records of the worker cluster and their JSON forms: one task
// (TaskSpec, also the wire task sent to workers), its outcome (TaskResult),
// one worker node (NodeSpec), a fleet of them (FleetSpec), a node's health,
// a batch outcome, and the result of applying a credentials file.
//
// Readers are lenient: a missing key or a wrongly typed scalar keeps the
// field's default, and a value that is not an object reads as the default
// record. A label list or env map holding a non-string element is a JSON
// type error (nlohmann::json::type_error) that reaches the caller, who
// reports a bad fleet or a bad task. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::cluster {

using Json = nlohmann::json;

struct TaskSpec {
    std::string id;
    std::string kind = "tool";
    Json payload;                            // handed to the runner unchanged
    std::vector<std::string> required_labels;
    std::int32_t cost = 1;                   // capacity units, at least 1
    std::int32_t max_attempts = 3;           // at least 1
    std::int32_t timeout_ms = 0;             // one attempt; 0: the transport's default
};

TaskSpec task_from_json(const Json& value);
// All seven keys, always.
Json task_to_json(const TaskSpec& task);

struct TaskResult {
    std::string task_id;
    bool ok = false;
    Json output;
    std::string error;
    std::string node_id;
    std::int32_t attempts = 0;   // filled in by the executor
    std::int64_t elapsed_ms = 0;

    Json to_json() const;
};

// What an in-process task runner returns.
struct LocalResult {
    bool ok = false;
    Json output;
    std::string error;
};

enum class TransportKind : std::uint8_t { local = 0, ssh = 1, http = 2 };

// "local", "ssh", "http", else "unknown".
const char* transport_kind_name(TransportKind kind) noexcept;

struct NodeSpec {
    std::string id;
    TransportKind transport = TransportKind::local;
    std::string address;   // http: base URL; ssh: the destination
    std::string workdir;   // ssh: directory the worker command runs in
    std::int32_t max_parallel = 4;
    std::int32_t weight = 1;
    std::vector<std::string> labels;
    std::string sandbox_profile;
    std::unordered_map<std::string, std::string> env;  // never sent by transports

    Json to_json() const;
};

NodeSpec node_from_json(const Json& value);

struct FleetSpec {
    std::string name = "default";
    std::vector<NodeSpec> nodes;
    std::string default_sandbox_profile = "restricted-build";
    std::int32_t max_total_parallel = 0;  // 0 or negative: no cap

    Json to_json() const;
    // The first failure found, or "" when the fleet is usable.
    std::string validate() const;
    // Sum of max_parallel x weight, capped by max_total_parallel when that is
    // positive and smaller. Summed in 64 bits and held at INT32_MAX, so huge
    // fleet-file values never overflow into a negative capacity.
    std::int32_t total_capacity() const;
    // The first node with exactly this id, or null.
    const NodeSpec* find_node(std::string_view id) const;
};

FleetSpec fleet_from_json(const Json& value);

enum class NodeState : std::uint8_t { unknown = 0, online = 1, busy = 2, draining = 3, offline = 4 };

// "online", "busy", "draining", "offline", else "unknown".
const char* node_state_name(NodeState state) noexcept;

struct NodeHealth {
    std::string node_id;
    NodeState state = NodeState::unknown;
    std::int32_t in_flight = 0;
    std::int32_t capacity = 0;
    std::int64_t checked_ms = 0;  // monotonic clock at the start of the probe
    double load = 0;
};

struct BatchResult {
    std::vector<TaskResult> results;
    std::int32_t succeeded = 0;
    std::int32_t failed = 0;
    std::int32_t unschedulable = 0;
    std::int64_t total_ms = 0;

    // Adds "all_ok": no failed and no unschedulable task.
    Json to_json() const;
};

struct CredsResult {
    std::string worker_token;
    std::int32_t nodes_changed = 0;
    std::string error;
};

// Looks up a variable by name; may be empty.
using VarResolver = std::function<std::string(const std::string&)>;

// Replaces each "${NAME}" with the resolver's value. A "${" without a later
// "}" stays literal; replaced values are not scanned again.
std::string expand_vars(std::string_view text, const VarResolver& resolve);

// Merges the credentials file's "default", "labels" and "nodes" env sections
// into the fleet's nodes (node over label over default over the fleet file)
// and expands "worker_token". Never throws for a well-formed JSON value.
CredsResult apply_creds(FleetSpec& fleet, const Json& creds, const VarResolver& resolve);

// The resolver of the cluster command: the process environment variable when
// set and not empty, else the first "NAME=value" line of `env_file` (the
// project's .env.local), else "".
VarResolver env_resolver(std::string env_file);

// Reads and validates a fleet file. Errors: "cluster: cannot read fleet file
// <path>", "cluster: bad fleet file <path>: <parse or type error>", or the
// validation text. Files above kMaxConfigFileBytes are refused.
inline constexpr std::uint64_t kMaxConfigFileBytes = 8u << 20;
bool load_fleet_file(const std::string& path, FleetSpec& fleet, std::string& error);
// Reads a credentials file as JSON (same limit and error forms, "creds file").
bool load_creds_file(const std::string& path, Json& creds, std::string& error);

// Milliseconds of the monotonic clock.
std::int64_t monotonic_ms() noexcept;

}  // namespace vesko::cluster
