// The DAG file format: one JSON object that describes a graph of agent, tool,
// router and remote-agent tasks with their dependencies, limits and budgets.
// DAG files, built-in templates, planner output and the follow-up fragments
// of router nodes all go through parse_dag_spec.
//
// The parser checks the shape and the per-node bounds only; graph rules
// (empty or duplicate ids, unknown or self dependencies, cycles) are left to
// vesko::dag::validate. Top-level keys it does not name are ignored, so
// plans with descriptive keys ("title", "confidence", ...) parse as DAG files
// too; a node key it does not name is refused (the planner's notes "label",
// "description", "expected_output" and "verification" are named).
//
// Bounds: at most 1024 nodes (kMaxSpecNodes); "max_concurrency" 1..256
// (default 4); per node "max_attempts" 1..16, "retry_backoff_ms"
// 0..3600000, "priority" -1000..1000, "estimated_ms" 0..86400000, budgets
// not negative. Pure; any thread; never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/task_contract.hpp"

namespace vesko::dag {

inline constexpr std::size_t kMaxSpecNodes = 1024;

// One parsed node object.
struct DagNodeSpec {
    std::string id;
    std::vector<std::string> depends_on;
    std::string kind = "agent";  // "agent", "tool", "router" or "remote_agent"
    std::string prompt;
    std::int32_t deep = 0;       // 1 when "engine" was exactly "deep"
    std::string tool;
    std::string args = "{}";     // tool arguments as JSON text
    std::int32_t max_attempts = 1;
    std::int64_t retry_backoff_ms = 0;
    std::int32_t priority = 0;
    std::int64_t estimated_ms = 0;
    std::string thread;
    std::string model_tier;
    std::int64_t token_budget = 0;
    std::int64_t time_budget_ms = 0;
    std::vector<std::string> required_labels;
    std::string sandbox_profile;
    std::string milestone;
    std::optional<contract::TaskEnvelope> task_envelope;  // only when the node carried an envelope key
};

// Where a DAG run keeps its node results (see result_store.hpp).
struct DagPersist {
    std::string checkpoint_db;   // key-value store directory; empty: no persistence
    std::string run_id = "dag";  // results live in the namespace "dag:" + run_id
    bool resume = true;          // restore stored results before running
};

// The nodes in the order of "nodes". On success `max_concurrency` (when given)
// receives the concurrency and `error` (when given) is emptied. On failure the
// list is empty and `error` receives the first broken rule's message; the
// concurrency is written only once it has been accepted.
std::vector<DagNodeSpec> parse_dag_spec(const nlohmann::json& spec, std::int32_t* max_concurrency = nullptr,
                                        std::string* error = nullptr);

// A digest (16 lower-case hex digits) of everything that defines what a node
// does: its kind, prompt, engine, tool, arguments, dependencies, limits,
// budgets, labels, profile, milestone and envelope. Stored results are keyed
// by it, so editing a node's definition makes a resumed run run it again.
std::string definition_digest(const DagNodeSpec& node);

}  // namespace vesko::dag
