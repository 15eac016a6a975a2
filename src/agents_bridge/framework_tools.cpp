#include "agents_bridge/framework_tools.hpp"

#include "diagnostics/trace.hpp"

namespace vesko::agents_bridge {
namespace {

using nlohmann::json;

void trace_record(int level, std::string_view area, const std::string& message) {
    if (vesko::trace::enabled(level)) vesko::trace::Tracer::instance().emit(level, area, message);
}

std::string string_or_empty(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string dispatch_tool_call(const ToolDispatch& dispatch, const std::string& name, const json& args,
                               const std::string& call_id) {
    if (!dispatch) {
        trace_record(4, "agent.tool.invoke_failed", "reason=dispatcher_unbound");
        return "error: no tool dispatcher bound for '" + name + "'";
    }
    // Compact, keys in the value's own (ascending) order, UTF-8 unescaped.
    const std::string text = args.is_null() ? std::string("{}") : args.dump();
    try {
        return dispatch(name, text, call_id).text;
    } catch (const std::exception&) {
        trace_record(4, "agent.tool.invoke_failed", "tool=" + name + " exception=standard");
        throw;
    } catch (...) {
        trace_record(4, "agent.tool.invoke_failed", "tool=" + name + " exception=unknown");
        throw;
    }
}

corvane::ToolList make_corvane_tools(const std::vector<std::string>& tool_schemas, ToolDispatch dispatch) {
    corvane::ToolList tools;
    tools.reserve(tool_schemas.size());
    for (const std::string& text : tool_schemas) {
        json schema = json::parse(text, nullptr, false, false);
        if (!schema.is_object()) {
            trace_record(3, "agent.tool_schema.rejected", "reason=invalid_json");
            continue;
        }
        std::string name = string_or_empty(schema, "name");
        if (name.empty()) continue;
        std::string description = string_or_empty(schema, "description");
        auto input = schema.find("input_schema");
        json args_schema = input != schema.end() && input->is_object() ? *input : json::object();
        using Reply = corvane::Awaitable<std::string>;
        corvane::AsyncFunctionTool::CallFunc body = [dispatch, name](json args, std::string call_id) -> Reply {
            return corvane::run_blocking_async([dispatch, name, args = std::move(args), call_id = std::move(call_id)] {
                return dispatch_tool_call(dispatch, name, args, call_id);
            });
        };
        tools.push_back(std::make_shared<corvane::AsyncFunctionTool>(std::move(name), std::move(description),
                                                                     std::move(body), std::move(args_schema)));
    }
    return tools;
}

}  // namespace vesko::agents_bridge
