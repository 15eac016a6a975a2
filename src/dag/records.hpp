// The records of the DAG scheduler: a work item (Node), the options of one
// run (RunOptions) with its pause/cancel handle (RunControl), and what a run
// reports while it goes (NodeEvent, ProgressSnapshot) and when it ends
// (NodeRecord, CriticalPath, RunResult).
//
// The scheduler knows nothing about agents, tools or models: a node is an
// opaque function from its upstream outputs to one JSON value. Times whose
// names end in _ms are milliseconds on a steady clock from the run's start.
// Plain values; the callbacks in RunOptions are called from the run's worker
// threads, several at a time, so callers make them safe for that.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/completion_certificate.hpp"
#include "query/task_contract.hpp"

namespace vesko::runtime {
class CancellationToken;
class RunBudget;
}  // namespace vesko::runtime

namespace vesko::dag {

// The numbers stored in records and events.
enum class NodeStatus : std::int32_t {
    pending = 0,  // not started (never stored by the scheduler)
    running = 1,  // the task has started
    ok = 2,       // the task returned and every required acceptance criterion passed
    error = 3,    // every attempt failed, or a required acceptance criterion failed
    skipped = 4,  // not run: load_result supplied a stored output
};

constexpr std::int32_t to_int(NodeStatus s) noexcept { return static_cast<std::int32_t>(s); }

// "pending", "running", "ok", "error", "skipped"; "?" for any other number.
const char* status_name(std::int32_t status) noexcept;
inline const char* status_name(NodeStatus status) noexcept { return status_name(to_int(status)); }

// Upstream outputs handed to a task: dependency id -> its output.
using Inputs = std::map<std::string, nlohmann::json>;
using Task = std::function<nlohmann::json(const Inputs&)>;

// One work item. Copyable (run takes its list by value).
struct Node {
    std::string id;                       // unique, non-empty
    std::vector<std::string> depends_on;  // a repeated id counts once per occurrence
    Task task;                            // empty: the output is JSON null
    std::int32_t max_attempts = 1;        // below 1 means 1
    std::int64_t retry_backoff_ms = 0;    // pause before the 2nd attempt, doubled after; <= 0 none
    std::int32_t priority = 0;            // higher starts first among ready nodes
    std::int64_t estimated_ms = 0;        // below 1 counts as 1
    std::optional<contract::TaskEnvelope> task_envelope;  // absent: the default envelope
};

// Shared between a run and whoever may pause or stop it. The scheduler only
// reads the flags.
struct RunControl {
    std::atomic<bool> paused{false};            // no worker starts another node while set
    std::atomic<bool> cancel_requested{false};  // the run stops as cancelled
};

// Passed to on_node_event when a node starts, ends or is restored.
struct NodeEvent {
    std::string id;
    std::size_t index = 0;       // position in the scheduler's node list
    std::int32_t status = 0;     // 1 at the start; 2, 3 or 4 at the end
    std::int64_t at_ms = 0;      // start time for status 1, else the end time
    std::int64_t duration_ms = 0;  // 0 for status 1 and 4
    std::string error;
    std::vector<std::string> depends_on;
};

struct ProgressSnapshot {
    std::uint64_t total = 0;      // nodes in the graph, added ones included
    std::uint64_t completed = 0;  // finished with any status
    std::int32_t running = 0;
    std::uint64_t ready = 0;      // dependencies done, waiting for a worker
    std::uint64_t pending = 0;    // the rest
    bool paused = false;
    bool cancelled = false;
    double fraction = 0.0;        // completed / total; 1.0 when total is 0
    std::int64_t elapsed_ms = 0;
    std::int64_t eta_ms = 0;
};

struct RunOptions {
    std::int32_t max_concurrency = 0;  // worker threads; below 1: automatic
    // After a node's task returned, accepted or not; exceptions are ignored.
    std::function<void(const std::string& id, const nlohmann::json& output)> store_result;
    // Asked before a node runs; a value restores the node. An exception counts
    // as no value.
    std::function<std::optional<nlohmann::json>(const std::string& id)> load_result;
    std::function<void(const NodeEvent&)> on_node_event;
    std::function<bool()> should_cancel;  // true stops the run; an exception counts as false
    std::shared_ptr<runtime::CancellationToken> cancel_token;
    std::shared_ptr<runtime::RunBudget> budget;  // exhausted: stops with "budget exhausted"
    std::shared_ptr<RunControl> control;
    std::function<void(const ProgressSnapshot&)> on_progress;
    std::int64_t deadline_ms = 0;  // above 0: stops with "deadline exceeded" after that long
    std::size_t max_nodes = 1024;  // node cap of the whole graph, added nodes included
    std::size_t max_expansion_per_node = 128;
    // Follow-up nodes of an accepted (or restored) node, asked on its worker
    // outside the run lock, several calls at once. The run merges them: at
    // most max_expansion_per_node per call and max_nodes in all, new unique
    // ids, dependencies on known nodes only (a finished one counts as met),
    // no cycle; a refusal or an exception fails the run. Its presence makes
    // the automatic worker count 8.
    std::function<std::vector<Node>(const std::string& id, const nlohmann::json& output)> expand;
};

// One finished node, kept in completion order.
struct NodeRecord {
    std::string id;
    std::size_t index = 0;
    std::int32_t status = 0;  // 2, 3 or 4
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::int64_t duration_ms = 0;  // 0 for a restored node
    std::vector<std::string> depends_on;
    std::string error;  // empty for 2 and 4; "acceptance failed"; or the last attempt's error
    std::int32_t attempts = 0;  // the attempt that ended the node; 0 when restored
};

struct CriticalPath {
    std::vector<std::string> nodes;  // from a node without dependencies to its last dependant
    std::int64_t length_ms = 0;      // sum of their estimated_ms, each at least 1
};

struct RunResult {
    bool ok = false;
    std::string error;  // the first failure or stop reason; empty when ok
    std::unordered_map<std::string, nlohmann::json> outputs;  // every node that returned or was restored
    std::vector<std::string> order;       // ids of `outputs` in the order recorded
    std::vector<NodeRecord> records;      // every finished node, in completion order
    std::int64_t duration_ms = 0;
    std::int32_t peak_running = 0;
    CriticalPath critical_path;
    std::unordered_map<std::string, contract::TaskResult> task_results;
    std::unordered_map<std::string, runtime::CompletionCertificate> certificates;
};

// The text unchanged when `limit` is 0 or the text fits; otherwise at most
// `limit` bytes: a head and a tail of the text around the marker
// "\n\n…[context elided: N chars]…\n\n" (N = excess over the limit) when the
// limit leaves room for it, else a plain head. Cuts never split a UTF-8
// character, so the result can be shorter than `limit` by up to three bytes
// at each cut.
std::string elide_context(std::string_view text, std::size_t limit);

}  // namespace vesko::dag
