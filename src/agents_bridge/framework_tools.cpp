#include "agents_bridge/framework_tools.hpp"

#include "base/json_scan.hpp"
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

// What a tool needs of its schema text: the name and description (empty
// when not strings) and the input schema (an empty object when it is none).
// Plain strict JSON, as the host's schemas are, is read member by member and
// only the input schema parsed; any other text is parsed whole, with the same
// answer. False when the text is no JSON object.
bool read_schema(const std::string& text, std::string& name, std::string& description, json& input) {
    // A text in dump form (the built-in schemas are, known without a scan)
    // is strict JSON, and so is every value inside it.
    if (vesko::text::json_is_dump_form(text) || vesko::text::json_scan_strict(text)) {
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos || text[first] != '{') return false;
        name = vesko::text::schema_head(text).name;  // known for the built-in schemas
        if (!vesko::text::json_string(vesko::text::json_member(text, "description"), description)) description.clear();
        const std::string_view slice = vesko::text::json_member(text, "input_schema");
        input = json::object();
        if (!slice.empty() && slice.front() == '{') {
            std::optional<json> built = vesko::text::json_build_strict(slice);
            input = built ? std::move(*built) : json::parse(slice.begin(), slice.end(), nullptr, false);
        }
        return true;
    }
    json schema = json::parse(text, nullptr, false, false);
    if (!schema.is_object()) return false;
    name = string_or_empty(schema, "name");
    description = string_or_empty(schema, "description");
    auto found = schema.find("input_schema");
    input = found != schema.end() && found->is_object() ? std::move(*found) : json::object();
    return true;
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
    ToolOutcome outcome;
    try {
        outcome = dispatch(name, text, call_id);
    } catch (const std::exception&) {
        trace_record(4, "agent.tool.invoke_failed", "tool=" + name + " exception=standard");
        throw;
    } catch (...) {
        trace_record(4, "agent.tool.invoke_failed", "tool=" + name + " exception=unknown");
        throw;
    }
    // A refused or failed call reaches the model as an error result, its text
    // unchanged.
    if (outcome.is_error) throw corvane::ToolFailure(outcome.text);
    return std::move(outcome.text);
}

corvane::ToolList make_corvane_tools(const std::vector<std::string>& tool_schemas, ToolDispatch dispatch) {
    corvane::ToolList tools;
    tools.reserve(tool_schemas.size());
    for (const std::string& text : tool_schemas) {
        std::string name;
        std::string description;
        json args_schema;
        if (!read_schema(text, name, description, args_schema)) {
            trace_record(3, "agent.tool_schema.rejected", "reason=invalid_json");
            continue;
        }
        if (name.empty()) continue;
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
