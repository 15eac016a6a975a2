#include "query/task_contract.hpp"

namespace vesko::contract {

bool AcceptanceReport::all_required_passed() const noexcept {
    for (const CriterionResult& check : checks) {
        if (check.required && !check.passed) return false;
    }
    return true;
}

bool TaskResult::accepted() const noexcept {
    if (!ok || !acceptance.all_required_passed()) return false;
    for (const TaskResult& child : children) {
        if (!child.accepted()) return false;
    }
    return true;
}

nlohmann::json criterion_result_to_json(const CriterionResult& result) {
    return nlohmann::json{{"id", result.id},
                          {"passed", result.passed},
                          {"required", result.required},
                          {"evidence", result.evidence}};
}

nlohmann::json acceptance_report_to_json(const AcceptanceReport& report) {
    nlohmann::json checks = nlohmann::json::array();
    for (const CriterionResult& check : report.checks) checks.push_back(criterion_result_to_json(check));
    return nlohmann::json{{"checks", std::move(checks)}, {"passed", report.all_required_passed()}};
}

nlohmann::json task_result_to_json(const TaskResult& result) {
    nlohmann::json children = nlohmann::json::array();
    for (const TaskResult& child : result.children) children.push_back(task_result_to_json(child));
    return nlohmann::json{{"task_id", result.task_id},
                          {"ok", result.ok},
                          {"accepted", result.accepted()},
                          {"output", result.output},
                          {"error", result.error},
                          {"acceptance", acceptance_report_to_json(result.acceptance)},
                          {"children", std::move(children)}};
}

}  // namespace vesko::contract
