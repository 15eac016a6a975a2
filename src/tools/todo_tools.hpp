// The to-do list (TodoWrite, replaced as a whole) and the task list
// (TaskCreate, TaskGet, TaskList, TaskUpdate, changed item by item), both
// kept by the dispatcher as compact JSON texts of arrays with sorted keys.
// Every refusal leaves the stored list as it was.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/tool_result.hpp"

namespace vesko_agent {

vesko::query::ToolResult handle_todo_write(const nlohmann::json& input, std::string& todos_json);
vesko::query::ToolResult handle_task_create(const nlohmann::json& input, std::string& tasks_json);
vesko::query::ToolResult handle_task_get(const nlohmann::json& input, const std::string& tasks_json);
vesko::query::ToolResult handle_task_list(const std::string& tasks_json);
vesko::query::ToolResult handle_task_update(const nlohmann::json& input, std::string& tasks_json);

}  // namespace vesko_agent
