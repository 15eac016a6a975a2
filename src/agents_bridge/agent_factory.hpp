// The two agent factories of a host turn: build_react_agent compiles the
// graph runtime's prebuilt ReAct agent, build_deep_agent the deep-agent
// assembly. Both pick the graph's checkpointer by one rule: a key-value
// store checkpointer when a database path is given, an in-memory one when
// asked for, none otherwise. Each graph gets its own checkpointer object,
// which lives as long as the graph.
#pragma once

#include <memory>
#include <string>

#include "corvane/chat_model.hpp"
#include "corvane/tools.hpp"

namespace trellis {
class CompiledGraph;
}
namespace trellis::checkpoint {
class BaseCheckpointSaver;
}
namespace delve::backends {
class BackendProtocol;
}

namespace vesko::agents_bridge {

struct AgentBuildOptions {
    std::string system_prompt;
    bool interrupt_before_tools = false;  // interrupt before the "tools" node
    bool use_memory_saver = false;        // in-memory checkpoints when checkpoint_db is empty
    std::string checkpoint_db;            // key-value store path of the checkpoints; empty: none
    bool filesystem_tools = false;        // deep engine: the file-system middleware over the backend
    // Deep engine: the folder whose conversation_history/ keeps what the
    // summaries drop, written directly; empty: kept in memory.
    std::string history_root;
};

// The checkpointer the rule above gives (null for none).
std::shared_ptr<trellis::checkpoint::BaseCheckpointSaver> make_checkpointer(const AgentBuildOptions& options);

// Null for a null model.
std::shared_ptr<trellis::CompiledGraph> build_react_agent(corvane::ChatModelPtr model, corvane::ToolList tools,
                                                          const AgentBuildOptions& options);

// Null for a null model. The deep agent gets no "general-purpose" sub-agent
// and no sub-agent list; the rest of the default middleware stays.
std::shared_ptr<trellis::CompiledGraph> build_deep_agent(corvane::ChatModelPtr model, corvane::ToolList tools,
                                                         std::shared_ptr<delve::backends::BackendProtocol> backend,
                                                         const AgentBuildOptions& options);

}  // namespace vesko::agents_bridge
