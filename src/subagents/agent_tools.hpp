// The six agent tools: `agent` (a child agent in the foreground or the
// background), `agent_status`, `agent_list`, `agent_kill`, `agent_join` and
// `agent_batch`. A child agent is a second turn-engine session with its own
// tool dispatcher, built from an agent definition and a task envelope that
// may only narrow the parent's authority.
//
// register_agent_tools puts the six handlers into a dispatcher's handler
// table; the front end calls it once for the session's dispatcher and sets
// the dispatcher's agent_tools_enabled. Child dispatchers share the table but
// have the agent tools switched off. The handlers run on the thread that
// dispatches the tool call (a blocking-pool thread of the engine): the
// foreground child, agent_status with block, agent_join and agent_batch
// block it; background workers run as coroutines on the async runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "agent_defs/agent_definition.hpp"
#include "hooks/hook_config.hpp"
#include "platform/tool_result.hpp"
#include "query/task_contract.hpp"

namespace vesko_agent {

// What the agent tools need beyond the dispatcher's own fields (its root,
// session_dir, capabilities, run budget, cancellation token, run mode, model
// connection fields agent_api_key / agent_base_url / primary_model /
// agent_model / transport and default_agent_max_turns).
struct AgentToolSetup {
    std::vector<vesko::agent_defs::AgentDefinition> definitions;  // the active registry, in order
    std::vector<vesko::hooks::MatcherGroup> subagent_start_hooks;
    std::vector<vesko::hooks::MatcherGroup> subagent_stop_hooks;
    std::vector<std::string> plugin_dirs;  // where plugin skills are looked up for a child's preloaded skills
    std::string agent_path;  // empty for the top-level dispatcher; the owner scope of its agents
};

void register_agent_tools(ToolHandlerTable& table, std::shared_ptr<const AgentToolSetup> setup);

// The agent tool. `force_background` is agent_batch's per-call request to
// honour run_in_background whatever the dispatcher's foreground flag says.
vesko::query::ToolResult run_sub_agent(ToolDispatcher& parent, const AgentToolSetup& setup, std::string_view input,
                                       bool force_background = false);
vesko::query::ToolResult run_agent_status(ToolDispatcher& d, const AgentToolSetup& setup, std::string_view input);
vesko::query::ToolResult run_agent_list(ToolDispatcher& d, const AgentToolSetup& setup, std::string_view input);
vesko::query::ToolResult run_agent_kill(ToolDispatcher& d, const AgentToolSetup& setup, std::string_view input);
vesko::query::ToolResult run_agent_join(ToolDispatcher& d, const AgentToolSetup& setup, std::string_view input);
vesko::query::ToolResult run_agent_batch(ToolDispatcher& d, const AgentToolSetup& setup, std::string_view input);

// The child dispatcher's tool-usage summary: {"tool_calls", "total", "mcp_calls"}.
nlohmann::json call_counts_json(ToolDispatcher& d);

// agent_list's preview: at most 160 bytes (UTF-8 kept whole), line breaks
// and tabs as spaces, "…" when cut.
std::string one_line_preview(std::string_view text);

// "{{key}}" placeholders of `vars` (in key order) replaced in `text`.
std::string render_template(std::string text, const nlohmann::json& vars);

// `name` joined to `folder` when it stays inside it after resolving links;
// nothing for names that climb out, absolute paths elsewhere, or links that
// lead outside.
std::optional<std::filesystem::path> path_inside(const std::filesystem::path& folder, const std::string& name);

// Whole regular file (not a link, FIFO or device), at most `cap` bytes; empty otherwise.
std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t cap);

// Writes `text` to `relative` under `root` atomically (temporary file, then
// rename), creating folders; false, writing nothing, when the target leaves
// the root (also through links), is itself a link, is a file this user may
// not write (as write_file leaves it), or the write fails.
bool write_inside_root(const std::filesystem::path& root, const std::string& relative, const std::string& text);

// What agent_join and agent_batch reply, under "combined_refused", when
// write_inside_root wrote nothing, so a combined file not written is never
// taken for one that was.
std::string combined_write_failure(const std::string& relative);

// A combined file of agent_join or agent_batch is a write into the project,
// judged like a write_file call of its path: a read-only run, a deny rule or a
// refused question leave the project as it is. Nothing when the write may go
// ahead, else the refusal's text.
std::optional<std::string> combined_write_refusal(ToolDispatcher& d, const std::string& relative);

// agent_batch's task records from its three input forms (tasks, then
// prompt_template + items, then tasks_file under `root`, nested at most 3 deep).
nlohmann::json collect_task_specs(const nlohmann::json& input, const std::filesystem::path& root, int depth);
// A batch acceptance entry as a criterion object ("acc-<i>", "contains" by default).
nlohmann::json normalize_batch_criterion(const nlohmann::json& entry, std::int64_t index);
// The MCP pre-flight; empty when every requirement is met.
std::string check_required_mcp(const ToolDispatcher& d, const std::vector<std::string>& capabilities,
                               const std::vector<std::string>& servers);

}  // namespace vesko_agent
