#pragma once
// The extension point of a deep agent: an ordered stack of middleware objects.
// Each may add tools, wrap or drop the agent's tools one at a time, add a
// section to the system prompt, and run hooks over the graph state that return
// a state update (a JSON object keyed by channel name; {} changes nothing):
// before_agent once at the start of a run, before_model before every model
// call, after_model after the final answer. The graph calls only the
// asynchronous twins; their defaults run the blocking hooks on the framework's
// blocking pool, so a blocking hook must not rely on the run's thread-locals.
//
// tools, transform_tools and system_prompt_section are called once, when the
// graph is built. Hooks may be called from several runs at once: a middleware
// that keeps state across calls guards it itself.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/runnable.hpp"
#include "corvane/tools.hpp"
#include "trellis/task_context.hpp"

namespace delve {

using json = nlohmann::json;
using corvane::Awaitable;
using Runtime = trellis::Runtime;

class DeepAgentMiddleware {
public:
    virtual ~DeepAgentMiddleware() = default;
    // The class name ("TodoListMiddleware", ...); exclusion lists match it exactly.
    virtual std::string name() const = 0;
    virtual corvane::ToolList tools() const { return {}; }
    // The tool to keep in this tool's place (itself or a wrapper), or null to drop it.
    virtual corvane::ToolPtr transform_tools(corvane::ToolPtr tool) { return tool; }
    virtual std::optional<std::string> system_prompt_section() { return std::nullopt; }
    virtual json before_model(const json& state, const Runtime& runtime) { return json::object(); }
    virtual json after_model(const json& state, const Runtime& runtime) { return json::object(); }
    virtual json before_agent(const json& state, const Runtime& runtime) { return json::object(); }
    virtual Awaitable<json> before_model_async(json state, Runtime runtime);
    virtual Awaitable<json> after_model_async(json state, Runtime runtime);
    virtual Awaitable<json> before_agent_async(json state, Runtime runtime);
};

using MiddlewarePtr = std::shared_ptr<DeepAgentMiddleware>;
using MiddlewareList = std::vector<MiddlewarePtr>;

// "messages" arrays are concatenated in order; any other key: the later value wins.
// A value that is not an object counts as {}. When the next "messages" rewrite
// the whole list (they begin with the "__remove_all__" marker) and the messages
// gathered so far do not, those come after the rewrite, so an earlier
// middleware's additions are not wiped out by a later one's rewrite.
json merge_state_updates(json accumulated, json next);

// 16 lower-case hexadecimal digits of a per-thread MT19937-64 (ids of summaries, sub-agent threads).
std::string random_hex16();

// Each calls one twin on every middleware in stack order (null entries skipped),
// every one with the same input state, and merges the updates.
Awaitable<json> run_before_agent_hooks(MiddlewareList stack, json state, Runtime runtime);
Awaitable<json> run_before_model_hooks(MiddlewareList stack, json state, Runtime runtime);
Awaitable<json> run_after_model_hooks(MiddlewareList stack, json state, Runtime runtime);

// The bodies of the "__pre_" node (before_agent in superstep 0, then
// before_model) and the "__post_" node (after_model).
Awaitable<json> pre_node_body(MiddlewareList stack, json state);
Awaitable<json> post_node_body(MiddlewareList stack, json state);

// The running node's runtime record, or an empty one outside a node.
Runtime current_runtime_copy();

}  // namespace delve
