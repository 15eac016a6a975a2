// The prebuilt ReAct agent: a compiled graph in which a model node calls a
// chat model on the "messages" channel, tools_condition looks at the last
// reply, and while that reply asks for tools the tool node runs them and
// appends their results, after which the model is called again.
//
// Shape with default options: entry "agent"; "agent" -> "tools" when the last
// AI message has tool calls, else -> "__end__"; "tools" -> "agent". Optional
// pre and post nodes ("__pre_<name>", "__post_<name>") wrap the loop.
//
// The model node writes the folded reply with its tool-call arguments as JSON
// objects (streamed argument text is parsed; empty text becomes {}), so the
// next request sends them in the provider's own form. The tool node runs the
// calls of one reply one after another, awaiting a tool whose body is
// asynchronous (so a tool that runs blocking work on a pool never holds the
// runtime's thread) and running any other inline; an unknown tool or a tool that throws
// becomes a tool message with status "error", so the model learns of the
// failure, and the loop goes on (corvane::ToolFailure keeps its text as the
// tool gave it; any other exception becomes "(tool error: <message>)").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/callbacks.hpp"
#include "corvane/chat_model.hpp"
#include "corvane/tools.hpp"
#include "trellis/compiled_graph.hpp"
#include "trellis/task_context.hpp"

namespace trellis::checkpoint {
class BaseCheckpointSaver;
}

namespace trellis::prebuilt {

struct ReactAgentOptions {
    std::string system_prompt;
    bool interrupt_before_tools = false;
    bool interrupt_after_tools = false;
    std::shared_ptr<checkpoint::BaseCheckpointSaver> checkpointer;
    std::shared_ptr<void> node_context;
    std::function<json(const json& state, const corvane::RunnableConfig& config)> pre_hook;
    std::function<json(const json& state)> post_hook;
    json post_hook_data;
    std::string name = "agent";
};

// A tool that wants the running node invocation's runtime record.
class RuntimeAwareTool : public corvane::BaseTool {
public:
    using corvane::BaseTool::BaseTool;
    virtual std::string invoke_with_runtime(const json& args, const ToolRuntime& runtime) = 0;
};

class ToolNode {
public:
    // Null entries are skipped; a later tool of the same name replaces an earlier one.
    explicit ToolNode(const corvane::ToolList& tools);
    std::shared_ptr<corvane::Runnable<json, json>> as_runnable() const;

    std::map<std::string, corvane::ToolPtr> tools_by_name;
};

// "tools" when the last AI message has a non-empty "tool_calls" array, else "end".
std::string tools_condition(const json& state);

std::string invoke_tool_with_runtime(const corvane::ToolPtr& tool, const json& args,
                                     const corvane::RunnableConfig& config);

// Appends streamed tokens and final replies to the current task's stream buffer.
class MessagesStreamCallbackHandler : public corvane::BaseCallbackHandler {
public:
    void on_llm_new_token(const std::string& token, const std::string& run_id) override;
    void on_llm_end(const corvane::MessagePtr& reply, const std::string& run_id) override;
};

// One model turn of an agent graph: the system prompt (when not empty) and
// the state's "messages" go to `model` as a stream; the folded reply comes
// back as {"messages": [reply]}, tool-call arguments as JSON objects.
corvane::Awaitable<json> call_chat_model(corvane::ChatModelPtr model, std::string system_prompt, json state,
                                         corvane::RunnableConfig config);

// Throws std::invalid_argument "create_react_agent: model is null".
std::shared_ptr<CompiledGraph> create_react_agent(corvane::ChatModelPtr model, corvane::ToolList tools,
                                                  ReactAgentOptions options);

// Runs `graph` as a child of the running graph: under thread id
// "<parent>|<name>" (or "|subgraph" for an empty name) when the config has one.
// A null graph gives {} without running anything.
corvane::Awaitable<json> invoke_subgraph_async(std::shared_ptr<CompiledGraph> graph, json input,
                                               corvane::RunnableConfig config, std::string name);

}  // namespace trellis::prebuilt
