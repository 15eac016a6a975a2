/*
 * Builds the compiled agent graphs for a host turn and the checkpointer each one uses.
 * make_checkpointer turns the build options into a saver, and both builders call it, so a graph
 * gets its own saver. build_react_agent hands the prompt, the interrupt flag and the saver to the
 * prebuilt ReAct agent. build_deep_agent also sets the agent's backend, a separate history
 * backend, the file-system switch and an empty sub-agent set.
 */
#include "agents_bridge/agent_factory.hpp"

#include "agents_bridge/kv_checkpoint_saver.hpp"
#include "agents_bridge/repo_backend.hpp"
#include "delve/backends/memory_backend.hpp"
#include "delve/deep_agent.hpp"
#include "trellis/checkpoint/saver.hpp"
#include "trellis/prebuilt/react.hpp"

namespace vesko::agents_bridge {

// checkpoint_db wins: when it is set, use_memory_saver is ignored.
std::shared_ptr<trellis::checkpoint::BaseCheckpointSaver> make_checkpointer(const AgentBuildOptions& options) {
    if (!options.checkpoint_db.empty()) return std::make_shared<ZrFileCheckpointSaver>(options.checkpoint_db);
    if (options.use_memory_saver) return std::make_shared<trellis::checkpoint::MemorySaver>();
    return nullptr;
}

std::shared_ptr<trellis::CompiledGraph> build_react_agent(corvane::ChatModelPtr model, corvane::ToolList tools,
                                                          const AgentBuildOptions& options) {
    if (!model) return nullptr;
    trellis::prebuilt::ReactAgentOptions react;
    react.system_prompt = options.system_prompt;
    react.interrupt_before_tools = options.interrupt_before_tools;
    react.checkpointer = make_checkpointer(options);
    return trellis::prebuilt::create_react_agent(std::move(model), std::move(tools), std::move(react));
}

std::shared_ptr<trellis::CompiledGraph> build_deep_agent(corvane::ChatModelPtr model, corvane::ToolList tools,
                                                         std::shared_ptr<delve::backends::BackendProtocol> backend,
                                                         const AgentBuildOptions& options) {
    if (!model) return nullptr;
    delve::DeepAgentOptions deep;
    deep.model = std::move(model);
    deep.tools = std::move(tools);
    deep.system_prompt = options.system_prompt;
    deep.backend = std::move(backend);
    // The dropped messages are the session's, not the project's: they never
    // go through the agent's backend into the user's tree.
    if (options.history_root.empty()) {
        deep.history_backend = std::make_shared<delve::backends::MemoryBackend>();
    } else {
        // History is written under history_root through a repository backend of its own, separate
        // from the backend the agent's tools use.
        deep.history_backend = std::make_shared<ZrRepoBackend>(options.history_root, RepoToolCall{});
    }
    deep.interrupt_before_tools = options.interrupt_before_tools;
    deep.enable_filesystem = options.filesystem_tools;
    // Both are turned off, so the deep agent cannot hand work to any sub-agent.
    deep.include_general_purpose = false;
    deep.subagents.clear();
    // Assigned only when a saver exists; with neither option set, deep.checkpointer keeps whatever
    // the options held by default.
    if (auto saver = make_checkpointer(options)) deep.checkpointer = std::move(saver);
    return delve::create_deep_agent(std::move(deep));
}

}  // namespace vesko::agents_bridge
