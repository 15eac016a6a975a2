// Small pieces of a child agent's context: which tool schemas its task
// capabilities permit, whether a shell remains, its trace ids, the callback
// that carries a parent's cancellation into a background agent, agent ids
// and the agent transcripts on disk.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/trace_context.hpp"
#include "query/task_contract.hpp"
#include "subagents/registry.hpp"

namespace vesko_agent {

// False when the schema is not an object, or the capabilities deny its tool
// (by name, by network for WebSearch/web_fetch/mcp__*, by process for the
// shells and SlashCommand, by subagents for "agent").
bool capabilities_allow_tool_call(const vesko::contract::Capabilities& capabilities, std::string_view schema_text);
bool tools_include_bash(const std::vector<std::string>& schema_texts);
bool mcp_server_selected(const std::vector<std::string>& requested, std::string_view server);

vesko::trace::TraceContext derive_child_trace_context(const vesko::trace::TraceContext& parent,
                                                      const std::string& run_id);

// Moves an active agent to cancelled (once), cancels its token with "parent
// cancelled" and its session, and wakes its waiters.
void propagate_parent_cancel(const std::weak_ptr<BgAgentState>& state);

// "agent-<n>" from one process-wide counter, skipping numbers whose
// transcript exists under `base_dir`.
std::string next_agent_id(const std::filesystem::path& base_dir);


}  // namespace vesko_agent
