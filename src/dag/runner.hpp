// The agent DAG runner: a list of parsed DAG nodes run as one graph on the
// DAG scheduler, each node a tool call, an agent turn, a router turn that
// adds follow-up nodes, or a turn on a cluster worker.
//
// Around the scheduler it adds one cancellation token and one combined cancel
// check for the whole run (cancelling the run cancels every running turn),
// task-envelope delegation from the host's envelope to every initial node,
// run-wide token totals, relays from the scheduler's node events and progress
// snapshots to DagFlowEvent and DagProgress, the per-run result store for
// resume, and the conversion of the scheduler's result.
//
// run_agent_dag blocks the calling thread until the run has ended and never
// throws for a failing node. The callbacks (on_event, on_flow, on_progress)
// are called from the scheduler's worker threads, several at a time; callers
// make them safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents_bridge/host_turn.hpp"
#include "dag/agent_dag_result.hpp"
#include "dag/records.hpp"
#include "dag/dag_file.hpp"

namespace vesko::dag {

struct DagFlowEvent {
    std::string id;
    std::string kind;
    std::string status;  // "running", "ok", "error" or "skipped"
    std::int64_t at_ms = 0;
    std::int64_t duration_ms = 0;
    std::string error;
    std::vector<std::string> depends_on;
};

using DagProgress = ProgressSnapshot;

using FlowCallback = std::function<void(const DagFlowEvent&)>;
using ProgressCallback = std::function<void(const DagProgress&)>;

// The reason the run token is cancelled with when the combined check trips.
inline constexpr const char* kDagCancelledReason = "DAG cancelled";

AgentDagResult run_agent_dag(const std::vector<DagNodeSpec>& nodes, const vesko::agents_bridge::HostTurnSpec& host,
                             const vesko::agents_bridge::StreamCallback& on_event, std::int32_t max_concurrency,
                             const DagPersist* persist, const FlowCallback& on_flow,
                             const std::function<bool()>& should_cancel, std::int64_t deadline_ms,
                             std::shared_ptr<RunControl> control, const ProgressCallback& on_progress);

// A node output as AgentDagResult::outputs holds it.
std::string output_text(const nlohmann::json& output);

}  // namespace vesko::dag
