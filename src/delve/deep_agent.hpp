#pragma once
// create_deep_agent: a chat model, tools and switches in, a compiled deep agent
// out. It applies the model's profile, prepares the sub-agents (each defined
// one gets the parent's model and the default sub-agent stack; a built-in
// "general-purpose" sub-agent is added), stacks the middleware in a fixed
// order, drops the middleware a profile excludes (never the file system,
// sub-agent or permission middleware), puts the base prompt after the caller's
// and builds the graph. One backend (a fresh in-memory one by default) serves
// the agent and all its sub-agents.
#include <cstdint>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "corvane/chat_model.hpp"
#include "delve/backends/protocol.hpp"
#include "delve/middleware.hpp"
#include "delve/middleware/permissions.hpp"
#include "delve/middleware/subagents.hpp"
#include "trellis/compiled_graph.hpp"

namespace delve {

extern const char* const BASE_AGENT_PROMPT;

struct DeepAgentOptions {
    corvane::ChatModelPtr model;
    corvane::ToolList tools;
    std::string system_prompt;
    MiddlewareList middleware;
    std::vector<SubAgentSpec> subagents;
    std::vector<middleware::FilesystemPermission> permissions;
    std::shared_ptr<backends::BackendProtocol> backend;
    // Where the summaries keep the messages they drop; null: `backend`.
    std::shared_ptr<backends::BackendProtocol> history_backend;
    std::vector<std::string> memory_sources;
    std::vector<std::string> skill_sources;
    bool interrupt_before_tools = false;
    bool interrupt_after_tools = false;
    std::shared_ptr<trellis::checkpoint::BaseCheckpointSaver> checkpointer;
    std::shared_ptr<void> runtime_service;
    std::shared_ptr<trellis::BaseCache> cache;
    std::int32_t checkpoint_write_mode = 0;
    trellis::StepCallback on_step_start;
    trellis::StepCallback on_step_end;
    std::string name = "agent";
    bool enable_prompt_caching = false;
    bool enable_patch_tool_calls = true;
    bool enable_memory = true;
    bool enable_skills = true;
    bool enable_filesystem = true;
    std::string task_description;
    SubAgentRefreshHook subagent_refresh_hook;
    bool append_base_prompt = true;
    bool include_general_purpose = true;
    bool subagent_default_middleware = true;
    json extras = json::object();
    std::string model_id;  // "provider:model", for the model profile
};

// Throws std::invalid_argument for a null model or an exclusion of required middleware.
std::shared_ptr<trellis::CompiledGraph> create_deep_agent(DeepAgentOptions options);

// The steps of the assembly, exposed for tests.
void apply_model_profile(DeepAgentOptions& options);
// `history_backend` keeps what the summaries drop; null: `backend`.
MiddlewareList make_default_subagent_middleware(
    const corvane::ChatModelPtr& model, const std::shared_ptr<backends::BackendProtocol>& backend,
    const std::vector<std::string>& skill_sources,
    const std::shared_ptr<backends::BackendProtocol>& history_backend = nullptr);
MiddlewareList drop_excluded_middleware(const MiddlewareList& stack, const std::set<std::string>& names);
std::string with_base_prompt(const std::string& system_prompt);
// The middleware stack create_deep_agent builds, in order (after the profile and sub-agent steps).
MiddlewareList assemble_middleware(DeepAgentOptions& options);

}  // namespace delve
