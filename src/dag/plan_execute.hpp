// The plan-and-execute loop: plan a goal, run the plan as a DAG and, when the
// run did not fully succeed and the replanning bound allows, plan again from
// the original goal with the run's failures appended.
//
// Planning and execution use separate copies of the host spec: each planning
// pass gets its own deadline (PlanPassOptions::planning_timeout_ms from the
// pass's start) and the execution copy has none, so node turns are never cut
// off by the planner's clock; the plan's own "deadline_ms" bounds the run.
// Plans come from run_planner, which removes store keys from model-written
// plans, so a planned DAG never chooses where results are kept.
// Runs on the caller's thread; the DAG's workers are the scheduler's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents_bridge/host_turn.hpp"
#include "dag/runner.hpp"

namespace vesko::dag {

struct PlanPassOptions {
    // A plan already made (and shown) by the caller: the first pass executes
    // it instead of planning again.
    std::optional<nlohmann::json> first_plan;
    // Deadline of each planning pass, from its start; 0 keeps the host's.
    std::int64_t planning_timeout_ms = 0;
    // Called with every accepted plan before it runs (pass number from 0).
    std::function<void(const nlohmann::json& plan, std::int32_t pass)> on_plan;
};

// A negative bound returns a result that is not ok with an empty error,
// without any model turn.
AgentDagResult plan_goal(const std::string& goal, const vesko::agents_bridge::HostTurnSpec& host,
                         const vesko::agents_bridge::StreamCallback& on_event, std::int32_t planner_retries,
                         std::int32_t max_replans, const FlowCallback& on_flow,
                         const std::function<bool()>& should_cancel, nlohmann::json* plan_out,
                         std::int32_t* replans_out, bool execute, const PlanPassOptions& pass_options = {});

// One line per failed node ("- node '<id>' (<kind>) failed[: <error>]\n"),
// or "- run error: ..." for a failed run without failed nodes; empty when
// nothing failed.
std::string summarize_dag_failures(const AgentDagResult& result);

// The goal followed by the failures block and the request for a revised plan.
std::string build_revision_goal(const std::string& goal, const std::string& failures);

}  // namespace vesko::dag
