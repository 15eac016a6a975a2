#include "tools/todo_tools.hpp"

#include <nlohmann/json.hpp>

#include "platform/tool_dispatch.hpp"
#include "base/text.hpp"

namespace vesko_agent {
namespace {

constexpr const char* kTodoSuccess =
    "Todos have been modified successfully. Ensure that you continue to use the todo list to track your progress. "
    "Please proceed with the current tasks if applicable";

// Only these three statuses are accepted; any other string is refused, including the empty one
// that stands for a missing key.
bool task_status_ok(const std::string& s) { return s == "pending" || s == "in_progress" || s == "completed"; }

nlohmann::json stored_array(const std::string& text) {
    // Parsing with exceptions disabled yields a discarded value instead of throwing, and that
    // value then fails the array check.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return value.is_array() ? value : nlohmann::json::array();
}

bool non_empty_string(const nlohmann::json& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

const std::string* string_key(const nlohmann::json& input, const char* key) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return nullptr;
    // The returned pointer points into `input`, so it is valid only while that JSON lives.
    return it->get_ptr<const std::string*>();
}

nlohmann::json* find_task(nlohmann::json& tasks, const std::string& id) {
    // The first task with a matching id wins; the pointer refers into `tasks`, so the array must
    // not grow while it is held.
    for (auto& task : tasks)
        if (task.is_object() && task.value("id", std::string()) == id) return &task;
    return nullptr;
}

// Produces the single-line form in which lists are both stored and returned.
std::string compact(const nlohmann::json& value) { return vesko::text::safe_json_dump(value, -1); }

}  // namespace

vesko::query::ToolResult handle_todo_write(const nlohmann::json& input, std::string& todos_json) {
    if (!input.is_object() || !input.contains("todos") || !input["todos"].is_array())
        return tool_error("TodoWrite: missing or non-array `todos`");
    const nlohmann::json& todos = input["todos"];
    // Starts true only for a non-empty list, and any item that is not completed turns it false.
    bool all_completed = !todos.empty();
    for (const auto& item : todos) {
        if (!item.is_object()) return tool_error("TodoWrite: each todo must be an object");
        if (!non_empty_string(item, "content")) return tool_error("TodoWrite: each todo needs a non-empty `content`");
        if (!non_empty_string(item, "activeForm"))
            return tool_error("TodoWrite: each todo needs a non-empty `activeForm`");
        // A missing status reads as an empty string and fails the check below.
        const std::string status = item.value("status", std::string());
        if (!task_status_ok(status)) return tool_error("TodoWrite: `status` must be pending|in_progress|completed");
        all_completed = all_completed && status == "completed";
    }
    todos_json = all_completed ? "[]" : compact(todos);
    return tool_ok(kTodoSuccess);
}

vesko::query::ToolResult handle_task_create(const nlohmann::json& input, std::string& tasks_json) {
    const std::string* description = string_key(input, "description");
    if (!description || description->empty()) return tool_error("TaskCreate: missing non-empty `description`");
    nlohmann::json tasks = stored_array(tasks_json);
    // An id is the stored count plus one: with two stored tasks, the new one is "task-3".
    const std::string id = "task-" + std::to_string(tasks.size() + 1);
    // activeForm defaults to the description, and status defaults to pending.
    nlohmann::json task{
        {"activeForm", input.value("activeForm", *description)},
        {"description", *description},
        {"id", id},
        {"status", input.value("status", std::string("pending"))},
    };
    // The status is checked after the task is built but before it is appended, so a refused status
    // leaves `tasks_json` untouched.
    if (!task_status_ok(task["status"].get<std::string>()))
        return tool_error("TaskCreate: `status` must be pending|in_progress|completed");
    tasks.push_back(std::move(task));
    tasks_json = compact(tasks);
    return tool_ok(compact(nlohmann::json{{"created", true}, {"id", id}}));
}

vesko::query::ToolResult handle_task_get(const nlohmann::json& input, const std::string& tasks_json) {
    const std::string* id = string_key(input, "id");
    if (!id) return tool_error("TaskGet: missing `id`");
    nlohmann::json tasks = stored_array(tasks_json);
    if (nlohmann::json* task = find_task(tasks, *id)) return tool_ok(compact(*task));
    return tool_error("TaskGet: no task with id '" + *id + "'");
}

vesko::query::ToolResult handle_task_list(const std::string& tasks_json) {
    return tool_ok(compact(stored_array(tasks_json)));
}

vesko::query::ToolResult handle_task_update(const nlohmann::json& input, std::string& tasks_json) {
    const std::string* id = string_key(input, "id");
    if (!id) return tool_error("TaskUpdate: missing `id`");
    nlohmann::json tasks = stored_array(tasks_json);
    nlohmann::json* task = find_task(tasks, *id);
    if (!task) return tool_error("TaskUpdate: no task with id '" + *id + "'");
    // A status is checked and set only when the key is present.
    if (input.contains("status")) {
        const std::string status = input.value("status", std::string());
        if (!task_status_ok(status)) return tool_error("TaskUpdate: `status` must be pending|in_progress|completed");
        (*task)["status"] = status;
    }
    // description and activeForm change only when given as strings; other input keys are ignored.
    if (const std::string* d = string_key(input, "description")) (*task)["description"] = *d;
    if (const std::string* a = string_key(input, "activeForm")) (*task)["activeForm"] = *a;
    // The copy is taken before the store is rewritten, so the reply shows the task as it is now
    // stored.
    nlohmann::json updated = *task;
    tasks_json = compact(tasks);
    return tool_ok(compact(updated));
}

}  // namespace vesko_agent
