/*
 * Parses a JSON DAG spec, optionally renders it as a flowchart, reads its persistence and deadline
 * keys, and calls run_agent_dag. Any parse or key error returns a failed result without running
 * anything.
 */
#include "dag/run_entry.hpp"

#include "dag/render.hpp"
#include "dag/dag_file.hpp"

namespace vesko::dag {

namespace {

using nlohmann::json;

// A run key of the wrong JSON type is refused with a message naming it, so
// nothing runs and nothing throws out of the entry.
std::string read_run_keys(const json& spec, DagPersist& persist, std::int64_t& deadline_ms) {
    // Each key is optional, and an absent one leaves the caller's default. Checking stops at the
    // first key of the wrong type.
    if (const auto it = spec.find("checkpoint_db"); it != spec.end()) {
        if (!it->is_string()) return "dag spec 'checkpoint_db' must be a string";
        persist.checkpoint_db = it->get<std::string>();
    }
    if (const auto it = spec.find("run_id"); it != spec.end()) {
        if (!it->is_string()) return "dag spec 'run_id' must be a string";
        persist.run_id = it->get<std::string>();
    }
    if (const auto it = spec.find("resume"); it != spec.end()) {
        if (!it->is_boolean()) return "dag spec 'resume' must be a boolean";
        persist.resume = it->get<bool>();
    }
    if (const auto it = spec.find("deadline_ms"); it != spec.end()) {
        if (!it->is_number_integer()) return "dag spec 'deadline_ms' must be an integer";
        deadline_ms = it->get<std::int64_t>();
    }
    return {};
}

}  // namespace

AgentDagResult run_agent_dag_json(const json& spec, const vesko::agents_bridge::HostTurnSpec& host,
                                  const vesko::agents_bridge::StreamCallback& on_event, std::string* mermaid,
                                  const FlowCallback& on_flow, const std::function<bool()>& should_cancel,
                                  std::shared_ptr<RunControl> control, const ProgressCallback& on_progress) {
    AgentDagResult result;
    // Default worker count, passed to parse_dag_spec, which may overwrite it from the spec.
    std::int32_t concurrency = 4;
    std::string error;
    std::vector<DagNodeSpec> nodes = parse_dag_spec(spec, &concurrency, &error);
    if (!error.empty()) {
        result.error = std::move(error);
        return result;
    }
    // The chart is drawn before the run keys are checked, so a spec with a bad run key still fills
    // `mermaid`.
    if (mermaid != nullptr) *mermaid = render_dag_spec_mermaid(nodes);
    DagPersist persist;
    std::int64_t deadline_ms = 0;
    if (std::string bad = read_run_keys(spec, persist, deadline_ms); !bad.empty()) {
        result.error = std::move(bad);
        return result;
    }
    // An empty checkpoint_db turns persistence off, and run_id and resume are then unused.
    // deadline_ms stays 0, meaning no deadline, unless the spec sets it.
    return run_agent_dag(nodes, host, on_event, concurrency, persist.checkpoint_db.empty() ? nullptr : &persist,
                         on_flow, should_cancel, deadline_ms, std::move(control), on_progress);
}

}  // namespace vesko::dag
