#include "subagents/agent_tools.hpp"
#include "platform/tool_dispatch.hpp"

namespace vesko_agent {

vesko::query::ToolResult run_agent_batch(ToolDispatcher&, const AgentToolSetup&, std::string_view) {
    return tool_error("agent_batch: not available yet");
}

}  // namespace vesko_agent
