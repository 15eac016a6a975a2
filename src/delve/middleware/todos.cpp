#include "delve/middleware/todos.hpp"

#include <fmt/format.h>

#include "corvane/messages.hpp"

namespace delve::middleware {

namespace {

constexpr const char* kDescription =
    "Replace the current todo list. Pass the whole list on every call; each entry has a content and a status; the "
    "status is pending, in_progress or completed.";

constexpr const char* kTodoPromptSection =
    "## Task tracking with `write_todos`\n\n"
    "Use `write_todos` whenever a request involves multiple steps. Keep it as the single source of truth for the "
    "plan: mark an item `in_progress` while you work on it and `completed` once it is done.\n\n"
    "Each todo is a JSON object with a \"content\" text and a \"status\" that is \"pending\", \"in_progress\" or "
    "\"completed\". Pass the FULL list on every call: the tool overwrites the previous list.\n\n"
    "A non-empty list is shown to you at the start of each step.";

// Returns the fallback when the key is missing or its value is not a string.
std::string text_or(const json& object, const char* key, const char* fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Looks for a message carrying kTodosMessageId. When one exists, an emptied list still removes it.
bool state_has_todos_message(const json& state) {
    auto messages = state.find("messages");
    if (messages == state.end() || !messages->is_array()) return false;
    for (const json& m : *messages) {
        if (m.is_object() && m.value("id", json()) == kTodosMessageId) return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<corvane::BaseTool> make_write_todos_tool() {
    return make_structured_tool<WriteTodosArgs>("write_todos", kDescription, [](const WriteTodosArgs& args) {
        json todos = json::array();
        for (const auto& entry : args.todos) todos.push_back({{"content", entry.content}, {"status", entry.status}});
        json result{{"command", {{"update", {{"todos", todos}}}}},
                    {"content", fmt::format("Updated {} todos.", args.todos.size())}};
        return result.dump();
    });
}

// Numbers entries from 1. A missing status counts as pending, and any unknown status gets "[ ]". A
// non-object entry renders as "[ ] n. " with empty content. Example: {content "a", status
// "in_progress"} as the first entry gives "[~] 1. a".
std::string render_todos(const json& todos) {
    if (!todos.is_array() || todos.empty()) return {};
    std::string out = "## Current todos\n\n";
    std::size_t i = 0;
    for (const json& entry : todos) {
        ++i;
        const json object = entry.is_object() ? entry : json::object();
        const std::string status = text_or(object, "status", "pending");
        const char* marker = status == "completed" ? "[x]" : status == "in_progress" ? "[~]" : "[ ]";
        out += fmt::format("{} {}. {}\n", marker, i, text_or(object, "content", ""));
    }
    return out;
}

std::optional<std::string> TodoListMiddleware::system_prompt_section() { return std::string(kTodoPromptSection); }

json TodoListMiddleware::before_model(const json& state, const Runtime&) {
    if (!state.is_object() || !state.contains("todos")) return json::object();
    const std::string text = render_todos(state["todos"]);
    const bool shown_before = state_has_todos_message(state);
    // With nothing to show and nothing to remove, no update is made.
    if (text.empty() && !shown_before) return json::object();
    json messages = json::array();
    // The list shown before goes, so exactly one current list remains.
    messages.push_back(corvane::RemoveMessage(kTodosMessageId).to_json());
    // An empty list only removes the old message.
    if (!text.empty()) {
        corvane::SystemMessage message(text);
        message.id = kTodosMessageId;
        messages.push_back(message.to_json());
    }
    return json{{"messages", std::move(messages)}};
}

}  // namespace delve::middleware
