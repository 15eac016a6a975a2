// The task contract of a delegated task and the record of its outcome.
// A TaskEnvelope travels with every delegated task (sub-agents, agent-bridge
// turns, DAG nodes); a TaskResult bundles how the task ended, the verdicts on
// its acceptance criteria and the results of the tasks it delegated in turn.
// Plain values; the writers never fail and never throw on well-formed records.
// The JSON they return may hold text exactly as the task produced it, so
// callers serialise it with vesko::text::safe_json_dump.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::contract {

// What a delegated task may do. The default allows everything. The tool
// dispatcher consults it before any permission rule.
struct Capabilities {
    std::optional<std::vector<std::string>> tools;  // allowed tool names; nothing: all
    std::optional<std::vector<std::string>> paths;  // allowed path prefixes; nothing: all
    bool network = true;
    bool process = true;
    bool subagents = true;
    std::int32_t max_depth = -1;  // sub-agent depth; negative: unlimited

    // Exact name in the tool list (or no list).
    bool allows_tool(std::string_view name) const;
    // The path text, made lexically normal ("." and ".." removed), lies at or
    // under one of the allowed paths (each made lexically normal), compared
    // element by element, so "src/../secret" does not pass an allowance for
    // "src". A relative text that climbs above its start never passes.
    bool allows_path(std::string_view path) const;
};

struct TaskEnvelope {
    std::string id;    // task identifier
    std::string goal;  // the task in words
};

// The verdict on one acceptance criterion.
struct CriterionResult {
    std::string id;
    bool passed = false;
    bool required = true;
    std::string evidence;  // what the evaluation saw
};

struct AcceptanceReport {
    std::vector<CriterionResult> checks;  // in the order evaluated

    // False as soon as a check is required and not passed (an empty report passes).
    bool all_required_passed() const noexcept;
};

struct TaskResult {
    std::string task_id;
    bool ok = false;                            // the task's own execution succeeded
    nlohmann::json output;                      // callers store the final text as a JSON string
    std::string error;                          // empty when there is none
    AcceptanceReport acceptance;
    std::vector<TaskResult> children;           // results of delegated tasks

    // ok, every required criterion passed, and every child accepted (recursively);
    // stops at the first failure.
    bool accepted() const noexcept;
};

// {"evidence", "id", "passed", "required"}
nlohmann::json criterion_result_to_json(const CriterionResult& result);
// {"checks": [...], "passed": all_required_passed()}
nlohmann::json acceptance_report_to_json(const AcceptanceReport& report);
// {"acceptance", "accepted", "children", "error", "ok", "output", "task_id"}
nlohmann::json task_result_to_json(const TaskResult& result);

}  // namespace vesko::contract
