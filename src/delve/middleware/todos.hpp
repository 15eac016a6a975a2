#pragma once
// The to-do list: the typed tool "write_todos" replaces the whole list in the
// "todos" channel, and before every model call the current list is shown to
// the model as one system message. That message has a fixed id and replaces
// the one shown before, so the conversation never carries stale lists.
#include <string>
#include <vector>

#include "delve/middleware.hpp"
#include "delve/structured_tool.hpp"

namespace delve::middleware {

struct TodoEntry {
    std::string content;
    std::string status;
};

struct WriteTodosArgs {
    std::vector<TodoEntry> todos;
};

// The id of the injected "## Current todos" system message.
inline constexpr const char* kTodosMessageId = "__current_todos__";

std::shared_ptr<corvane::BaseTool> make_write_todos_tool();
std::string render_todos(const json& todos);

class TodoListMiddleware : public DeepAgentMiddleware {
public:
    std::string name() const override { return "TodoListMiddleware"; }
    corvane::ToolList tools() const override { return {make_write_todos_tool()}; }
    std::optional<std::string> system_prompt_section() override;
    json before_model(const json& state, const Runtime& runtime) override;
};

}  // namespace delve::middleware

template <>
struct delve::RecordFields<delve::middleware::TodoEntry> {
    static auto fields() {
        using delve::middleware::TodoEntry;
        return std::make_tuple(field("content", &TodoEntry::content), field("status", &TodoEntry::status));
    }
};

template <>
struct delve::RecordFields<delve::middleware::WriteTodosArgs> {
    static auto fields() { return std::make_tuple(field("todos", &delve::middleware::WriteTodosArgs::todos)); }
};
