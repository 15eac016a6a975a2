#pragma once
// The deep-agent graph: a hook node "__pre_<name>" before every model call, the
// streaming model node <name>, the concurrent tool node "tools" and, when there
// is middleware, "__post_<name>" after the final answer. State channels:
// "messages" (merged by id), "files" and "todos" (last value).
//
// The tool list, the binding of the tools to the model and the system prompt
// are fixed when the graph is built. A chat model of the two provider kinds is
// copied for each graph before its tools are bound, so graphs built over one
// shared model (an agent and its sub-agents) never re-bind each other's tools.
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/chat_model.hpp"
#include "delve/middleware.hpp"
#include "trellis/compiled_graph.hpp"

namespace delve {

struct DeepReactAgentOptions {
    corvane::ChatModelPtr model;
    corvane::ToolList tools;
    MiddlewareList middleware;
    std::string system_prompt;
    bool interrupt_before_tools = false;
    bool interrupt_after_tools = false;
    std::shared_ptr<trellis::checkpoint::BaseCheckpointSaver> checkpointer;
    std::shared_ptr<void> runtime_service;
    std::shared_ptr<trellis::BaseCache> cache;
    std::int32_t checkpoint_write_mode = 0;
    trellis::StepCallback on_step_start;
    trellis::StepCallback on_step_end;
    std::string name = "agent";
};

// Throws std::invalid_argument "create_deep_react_agent: model is null".
std::shared_ptr<trellis::CompiledGraph> create_deep_react_agent(DeepReactAgentOptions options);

// The model a graph binds its tools to: the model's own copy with `tools`
// bound, or the given model itself when it cannot offer other tools.
corvane::ChatModelPtr bind_tools_to_copy(const corvane::ChatModelPtr& model, const corvane::ToolList& tools);

}  // namespace delve
