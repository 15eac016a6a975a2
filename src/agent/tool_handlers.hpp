// The handler interface of the tool dispatcher: how the tool implementations
// (the built-in tools library, later the agent tools) plug into the dispatch
// pipeline without the dispatcher including them.
//
// A creator fills one ToolHandlerTable (for the built-in tools the tools
// library offers a registration function that adds every handler it has) and
// gives it to the dispatcher's `handlers` field as a shared pointer; child
// dispatchers share their parent's table. The table is filled before the first
// call and only read afterwards, so lookups take no lock.
//
// The pipeline (ToolDispatcher::dispatch_impl) is the only caller of a
// handler. Before it calls one it has already: checked the stop conditions,
// taken the tool lock (shared for the concurrency-safe tools, exclusive for all
// others, none for "agent_join"), refused truncated arguments, resolved the
// permission (the outcome is `ToolCall::permission`), run the pre-tool hooks,
// handled idempotent replay, refused a tool whose gate flag is off, and called
// the pre-edit callback for write_file/edit_file. After the handler returns it
// runs the post-tool hooks, repairs the text to UTF-8, offloads long output and
// writes the idempotency receipt. A handler therefore only does the tool's own
// work and returns its result through vesko_agent::tool_ok / tool_error.
//
// A handler may throw: a standard exception becomes the error result
// "dispatch threw: <message>", never a crash. A handler that touches state
// guarded by the exclusive side of the tool lock (read_state, todos_json,
// tasks_json, shell_cwd, file_index, plan-mode and worktree fields) must be
// registered only for a tool that takes the exclusive side, which is every
// tool but those of is_parallel_safe_tool and "agent_join".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "perm/decision.hpp"
#include "platform/tool_result.hpp"

namespace vesko_agent {

class ToolDispatcher;

// One tool call as a handler sees it. Every member is borrowed for the call.
struct ToolCall {
    std::string_view name;        // the tool name as the model called it
    std::string_view input_text;  // the input JSON text (after a hook rewrite, if any)
    // The input parsed; an empty object when the text did not parse to an object.
    const nlohmann::json& input;
    std::string_view tool_use_id;
    // The permission outcome of the call: verdict, reason and, for a shell
    // command allowed by the read-only classifier, the environment pairs the
    // command must run with (empty after a user approval).
    const vesko::perm::Decision& permission;
};

// Runs one call of the tool it was registered for. `dispatcher` is the
// session's tool layer: its fields (roots, read state, shell settings,
// cancellation token, callbacks) are the handler's context.
using ToolHandler = std::function<vesko::query::ToolResult(ToolDispatcher& dispatcher, const ToolCall& call)>;

// Tool name (exact, case-sensitive) -> handler.
class ToolHandlerTable {
public:
    // Registers `handler` for `name`, replacing an earlier one. An empty
    // handler removes the name.
    void add(std::string name, ToolHandler handler);
    // The handler of `name`, or null.
    const ToolHandler* find(std::string_view name) const noexcept;
    // The registered names in byte order.
    std::vector<std::string> names() const;
    bool empty() const noexcept { return handlers_.empty(); }

private:
    std::map<std::string, ToolHandler, std::less<>> handlers_;
};

}  // namespace vesko_agent
