// The host's tool catalogue as framework tools. Each tool schema text (a JSON
// object with "name", "description" and "input_schema", the form in which the
// dispatcher publishes its catalogue) becomes a corvane tool whose body hands
// the call, by name, compact argument JSON and the model's tool-call id, to
// the spec's dispatch function, so every call still passes the host's tool layer (permissions,
// hooks, idempotency, tracing).
//
// The dispatcher blocks (a shell command, a permission question at the
// console), so the tools are corvane's asynchronous function tools whose body
// runs the dispatch on corvane's blocking pool: the graph's tool nodes await
// them and never block an I/O thread of the runtime. The dispatcher's result
// text is returned unchanged; a failed call (its error flag set) raises it as
// corvane::ToolFailure, which the tool nodes pass to the model unchanged as
// an error result. Tools are immutable and
// may be called from several threads at once; the dispatch function must be
// safe for that.
#pragma once

#include <string>
#include <vector>

#include "agents_bridge/host_turn.hpp"
#include "corvane/tools.hpp"

namespace vesko::agents_bridge {

// One tool per accepted schema, in order. A text that is not a JSON object is
// left out with a warning record ("agent.tool_schema.rejected"); a schema
// without a non-empty string name is left out silently.
corvane::ToolList make_corvane_tools(const std::vector<std::string>& tool_schemas, ToolDispatch dispatch);

// The blocking body of one tool: the dispatcher's text for (name, arguments,
// call id); a result with its error flag set is thrown as corvane::ToolFailure. Without a dispatch function: "error: no tool dispatcher bound for
// '<name>'". A throwing dispatch function is traced and its exception rethrown.
std::string dispatch_tool_call(const ToolDispatch& dispatch, const std::string& name, const nlohmann::json& args,
                               const std::string& call_id);

}  // namespace vesko::agents_bridge
