#include "query/task_contract.hpp"

#include <algorithm>
#include <filesystem>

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

namespace vesko::contract {

namespace {

// The path's elements after lexical normalisation; nothing when a relative
// text climbs above its start (a leading "..").
std::optional<std::vector<std::string>> normal_elements(std::string_view text) {
    const std::filesystem::path normal = std::filesystem::path(std::string(text)).lexically_normal();
    std::vector<std::string> out;
    for (const auto& element : normal) {
        const std::string e = element.generic_string();
        if (e.empty() || e == ".") continue;
        if (e == "..") return std::nullopt;
        out.push_back(e);
    }
    return out;
}

}  // namespace

bool Capabilities::allows_tool(std::string_view name) const {
    if (!tools) return true;
    for (const std::string& t : *tools) {
        if (t == name) return true;
    }
    return false;
}

bool Capabilities::allows_path(std::string_view path) const {
    if (!paths) return true;
    const auto target = normal_elements(path);
    if (!target) return false;
    for (const std::string& allowed : *paths) {
        const auto base = normal_elements(allowed);
        if (!base || base->size() > target->size()) continue;
        if (std::equal(base->begin(), base->end(), target->begin())) return true;
    }
    return false;
}

}  // namespace vesko::contract
