/*
 * Runs the plan-and-execute loop. Each pass either takes the caller's first plan or calls
 * run_planner on a copy of the host spec that has its own deadline, reports the plan, and either
 * stops there or runs it on an execution copy with no deadline. A run that did not fully succeed
 * leads to another pass while the replan bound allows and the run was not cancelled. The next goal
 * is always rebuilt from the original goal plus the latest failure summary. fully_succeeded and
 * summarize_dag_failures share one rule: a node failed when its status is "error" or its error
 * text is non-empty.
 */
#include "dag/plan_execute.hpp"

#include "dag/planner.hpp"
#include "dag/run_entry.hpp"
#include "query/run_budget.hpp"

namespace vesko::dag {
namespace {

namespace ab = vesko::agents_bridge;

// A run marked ok can still hold failed nodes, so both the run flag and every node are checked.
bool fully_succeeded(const AgentDagResult& result) {
    if (!result.ok) return false;
    for (const DagNodeResult& node : result.nodes) {
        if (node.status == "error" || !node.error.empty()) return false;
    }
    return true;
}

}  // namespace

std::string summarize_dag_failures(const AgentDagResult& result) {
    std::string list;
    for (const DagNodeResult& node : result.nodes) {
        if (node.status != "error" && node.error.empty()) continue;
        list += "- node '" + node.id + "' (" + node.kind + ") failed";
        if (!node.error.empty()) list += ": " + node.error;
        list += "\n";
    }
    // A run that failed without any failed node is still reported, so a revision goal never
    // carries an empty failure list.
    if (list.empty() && !result.ok) {
        list = "- run error: " + (result.error.empty() ? std::string("unknown failure") : result.error) + "\n";
    }
    return list;
}

std::string build_revision_goal(const std::string& goal, const std::string& failures) {
    return goal + "\n\n[The previous plan was executed but did NOT fully succeed. Failures:\n" + failures +
           "]\nProduce a REVISED plan that routes around these failures: break failed steps into smaller ones, add "
           "prerequisite steps, or choose different tools. Re-express the whole plan as a fresh, valid DAG.";
}

AgentDagResult plan_goal(const std::string& goal, const ab::HostTurnSpec& host, const ab::StreamCallback& on_event,
                         std::int32_t planner_retries, std::int32_t max_replans, const FlowCallback& on_flow,
                         const std::function<bool()>& should_cancel, nlohmann::json* plan_out,
                         std::int32_t* replans_out, bool execute, const PlanPassOptions& pass_options) {
    AgentDagResult result;
    if (replans_out != nullptr) *replans_out = 0;
    if (max_replans < 0) return result;

    ab::HostTurnSpec execution = host;
    // The planner's deadline must not reach node turns, so the execution copy has no deadline at
    // all.
    execution.deadline_unix_ms = 0;
    std::string working_goal = goal;
    // Pass numbers run from 0 to max_replans: a bound of 2 allows up to three plans and three
    // executions.
    for (std::int32_t pass = 0;; ++pass) {
        nlohmann::json plan;
        // A supplied first plan replaces planning only on pass 0; every replan asks the planner.
        if (pass == 0 && pass_options.first_plan) {
            plan = *pass_options.first_plan;
        } else {
            ab::HostTurnSpec planning = host;
            if (pass_options.planning_timeout_ms > 0) {
                planning.deadline_unix_ms = vesko::runtime::unix_now_ms() + pass_options.planning_timeout_ms;
            }
            PlanResult planned = run_planner(working_goal, planning, on_event, planner_retries);
            if (!planned.ok) {
                result.ok = false;
                result.error = "planning failed: " + planned.error;
                return result;
            }
            plan = std::move(planned.plan);
        }
        // Overwritten on each pass, so it ends holding the last plan produced.
        if (plan_out != nullptr) *plan_out = plan;
        if (pass_options.on_plan) pass_options.on_plan(plan, pass);
        if (!execute) {
            result.ok = true;
            return result;
        }
        result = run_agent_dag_json(plan, execution, on_event, nullptr, on_flow, should_cancel, nullptr, {});
        if (pass >= max_replans || fully_succeeded(result)) return result;
        // A stopped run is not a plan to route around.
        if (should_cancel && should_cancel()) return result;
        // Built from the original goal and not from working_goal, so failure blocks from earlier
        // passes do not pile up.
        working_goal = build_revision_goal(goal, summarize_dag_failures(result));
        // Counts the replans actually begun; it stays 0 when the first run succeeds.
        if (replans_out != nullptr) *replans_out = pass + 1;
    }
}

}  // namespace vesko::dag
