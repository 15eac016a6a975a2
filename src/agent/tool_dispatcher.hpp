// vesko_agent::ToolDispatcher: the whole tool layer of one agent (the main
// session, a worker task or a child agent). It offers the model its tool
// catalogue, receives every tool call through `dispatch` (usually wrapped in a
// ToolExecutor by `executor()`), and runs each call through one pipeline:
// stop checks, the tool lock, truncated-argument refusal, permission
// resolution (resource policy, task capabilities, the legacy deny list, the
// permission evaluator, the confirmer), pre-tool hooks, idempotent replay, the
// registered handler, post-tool hooks, UTF-8 repair, output offloading, the
// idempotency receipt, tracing and the runaway guard.
//
// A plain record: built empty by the default constructor, then filled field
// by field by its creator before the first call; after that set-up it is used
// from several threads under the locks below and is never copied or moved.
// Fields set during set-up are read without a lock afterwards.
//
// Locks: `tool_lock` is held by every call for its whole length (shared for
// the concurrency-safe tools, none for "agent_join", exclusive otherwise) and
// protects read_state, todos_json, tasks_json, shell_cwd, file_index, the
// plan-mode and worktree fields. `guard_mutex` guards runaway_guard,
// `counters_mutex` tool_success_counts, `denials_mutex` permission_denials,
// `rules_mutex` the compiled-rules cache and exact_deny_names. None of the
// last four is held while a tool runs or while the confirmer is asked.
//
// Seams left for the layers that are not part of the dispatcher itself, each
// empty by default (empty means the feature is absent, never simulated):
// `handlers` (built-in and agent tools), `hooks` (settings and hooks),
// `call_mcp_tool` (MCP client), `offload_output` (artifact offloading),
// `record_trajectory_step` (trajectories).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/runaway_guard.hpp"
#include "platform/tool_dispatch.hpp"
#include "agent/tool_handlers.hpp"
#include "agent/tool_paths.hpp"
#include "agent/tool_policy.hpp"
#include "query/task_contract.hpp"
#include "perm/decision.hpp"
#include "perm/permission_request.hpp"
#include "perm/rule.hpp"
#include "query/recovery_policy.hpp"
#include "platform/tool_result.hpp"
#include "perm/run_mode.hpp"

namespace vesko::idempotency {
class Ledger;
}
namespace vesko::resources {
class Ledger;
}
namespace vesko::runtime {
class RunBudget;
class CancellationToken;
}  // namespace vesko::runtime
namespace vesko::bgshell {
class Registry;
}

namespace vesko_agent {

// Asks the user (or the controlling program) about one call. Called with the
// tool lock held and no other dispatcher lock; may block. An exception counts
// as a refusal.
using Confirmer = std::function<vesko::perm::AskReply(const vesko::perm::PermissionRequest&)>;

// One denial of the session, as the front ends report it.
struct PermissionDenial {
    std::string tool_name;
    std::string tool_use_id;
    std::string input;  // the input text at the time of the denial
    std::string reason;
};

// The hooks around tool calls. Filled by the settings and hooks layer when
// hooks are on; each empty member means no hook of that kind.
struct ToolHooks {
    // PreToolUse. Returns a ready result (a denial) to end the call, or
    // nothing to let it go on. May replace `input` with a rewritten input; the
    // dispatcher then checks the permission again on the new input.
    std::function<std::optional<vesko::query::ToolResult>(ToolDispatcher&, std::string_view name,
                                                          std::string& input, std::string_view tool_use_id)>
        pre_tool_use;
    // PostToolUse, for a result without is_error; may change the result.
    std::function<void(ToolDispatcher&, std::string_view name, std::string_view input,
                       std::string_view tool_use_id, vesko::query::ToolResult& result)>
        post_tool_use;
    // PostToolUseFailure, for a result with is_error; may change the result.
    std::function<void(ToolDispatcher&, std::string_view name, std::string_view input,
                       std::string_view tool_use_id, vesko::query::ToolResult& result)>
        post_tool_use_failure;
    // Notification hooks of a permission prompt; the result is not used.
    std::function<void(ToolDispatcher&, std::string_view tool)> permission_prompt;
};

// The result a trajectory recorder receives for one call (the handler's
// output before any runaway-guard change).
// One MCP server a dispatcher is connected to, as the MCP layer reports it:
// the server's configured name.
struct McpClientRef {
    std::string name;
};

struct TrajectoryObservation {
    std::int64_t latency_ms = 0;
    bool success = false;
    std::uint64_t output_bytes = 0;
    std::string artifact_ref;
    std::string text;  // at most 8192 bytes, cut at a UTF-8 boundary
    bool truncated = false;
};

class ToolDispatcher {
public:
    // Rules added while the session runs (an "always" answer of the
    // confirmer); shared with child dispatchers. Writers lock `mutex`, append
    // and increase `generation` before unlocking.
    struct LiveRuleStore {
        std::mutex mutex;
        std::vector<vesko::perm::Rule> rules;
        std::uint64_t generation = 0;
    };

    ToolDispatcher();
    ~ToolDispatcher();
    ToolDispatcher(const ToolDispatcher&) = delete;
    ToolDispatcher& operator=(const ToolDispatcher&) = delete;

    // ---- Roots and shell settings
    std::filesystem::path root;
    std::filesystem::path session_dir;
    std::vector<std::filesystem::path> added_dirs;
    bool read_anywhere = false;
    bool shell_tools_enabled = true;
    std::vector<std::string> bash_whitelist;
    std::uint32_t shell_timeout_ms = 30000;
    std::string trajectory_id;
    // A ledger without a file unless the creator gives it one.
    std::shared_ptr<vesko::idempotency::Ledger> idempotency;

    // ---- Runaway guard and read state
    bool runaway_guard_enabled = true;
    RunawayGuard runaway_guard;
    ReadStateMap read_state;
    std::shared_ptr<void> file_index;  // the find_files index, owned by its handler
    std::filesystem::path file_index_dir;

    // ---- Run mode and plan mode
    vesko::settings::RunMode run_mode = vesko::settings::RunMode::ask;
    std::int32_t workflow = 0;  // 0 agent, 1 ask, 2 plan, 3 debug
    std::uint32_t multitask = 0;
    bool in_plan_mode = false;
    vesko::settings::RunMode saved_run_mode = vesko::settings::RunMode::ask;
    std::int32_t saved_workflow = 0;
    std::string plan_path;

    // ---- Permission inputs
    std::vector<std::string> allow_tool_values;  // raw --allow-tool values
    std::vector<std::string> deny_tool_values;   // raw --deny-tool values
    ToolPolicy tool_policy;
    std::vector<vesko::perm::Rule> base_rules;
    Confirmer confirmer;
    std::string agent_label;  // empty in the main session
    // Files of the program's own configuration besides the configuration
    // directory and the project's ".vesko" (the scripts hooks run): writes to
    // them are asked whatever the allow rules say (ShellCtx::own_config_files).
    std::vector<std::filesystem::path> own_config_files;

    // ---- Front-end callbacks and hooks
    std::function<std::string(const std::string& question_json)> ask_user;
    std::function<bool(const std::string& plan)> approve_plan;
    std::function<std::string(const std::string& request_json)> elicitation_handler;
    // Shows the warning of a call that the run mode everything runs unasked
    // (a write of agent configuration, a dangerous command). Empty: not shown.
    std::function<void(std::string_view tool, const std::string& warning)> show_warning;
    std::vector<PermissionDenial> permission_denials;  // guarded by denials_mutex
    bool hooks_enabled = true;
    ToolHooks hooks;  // consulted only while hooks_enabled

    // ---- Tool gates
    bool agent_tools_enabled = false;
    bool foreground_agents = false;
    bool web_search_enabled = false;
    bool ask_user_enabled = false;
    bool plan_mode_tools_enabled = false;
    bool worktree_tools_enabled = false;
    bool lsp_enabled = false;
    bool skill_enabled = false;
    bool slash_command_enabled = false;
    bool canvas_enabled = false;
    bool task_tools_enabled = false;
    // PowerShell is offered only where a PowerShell is installed ("pwsh" or
    // "powershell" on PATH); the constructor looks once.
    bool powershell_available = false;

    // ---- Canvas, resources, worktree and model connection
    std::string canvas_render_mode;
    std::function<void(const std::string& body, const std::string& title)> show_canvas;
    std::function<void(const std::string& body, const std::string& title, const std::string& ref)> show_canvas_ref;
    // What the session uses (tool calls, background agents), shared with
    // child dispatchers; empty: nothing is recorded.
    std::shared_ptr<vesko::resources::Ledger> resources;
    vesko::recovery::RecoveryPolicy recovery;
    bool in_worktree = false;
    std::filesystem::path main_root;
    std::string worktree_name;
    // Connection fields may hold secrets: never logged or written by the dispatcher.
    std::string agent_api_key;
    std::string agent_base_url;
    std::string agent_model;
    std::string profile_id;
    std::string primary_model;
    std::string fast_model;
    std::string strong_model;
    std::string fallback_model;
    std::string secondary_secret;
    bool use_secondary_secret = false;
    std::string transport;
    std::uint32_t default_agent_max_turns = 8;

    // ---- Run control, agents and MCP
    std::shared_ptr<vesko::runtime::RunBudget> run_budget;
    std::shared_ptr<vesko::runtime::CancellationToken> cancel_token;
    vesko::contract::Capabilities capabilities;
    std::string agent_owner_id;
    std::string session_id = "native";
    std::string run_mode_name;
    std::string shell_cwd;
    bool shell_hooks_flag = false;
    std::function<void()> after_shell;
    std::function<void(const std::string& path)> pre_edit;
    bool mcp_enabled = true;
    // The MCP servers this dispatcher reaches, one entry per connected
    // client in connect order. The MCP layer fills it beside the call route
    // (a child gets the entries of the servers shared with it).
    std::vector<McpClientRef> mcp_clients;
    std::vector<std::string> plugin_dirs;
    std::string todos_json = "[]";
    std::string tasks_json = "[]";
    bool plugins_enabled = false;

    // ---- Seams of other layers
    std::shared_ptr<const ToolHandlerTable> handlers;
    // Routes an "mcp__" call to its server; empty: no MCP servers.
    std::function<std::optional<vesko::query::ToolResult>(std::string_view name, std::string_view input)>
        call_mcp_tool;
    // Gives a child dispatcher this one's MCP tools of the named servers (all
    // when `servers` is empty) over the same connections: their schemas and a
    // route that never connects or refreshes anything. Returns how many
    // servers were shared. Empty: no MCP servers to share.
    std::function<std::size_t(ToolDispatcher& child, const std::vector<std::string>& servers)> share_mcp_tools;
    // Starts, for `d`, the MCP servers that the session's plugins declare,
    // as the session's own are started: only those d's tool policy allows,
    // and only while d.mcp_enabled; their tools are offered through d, whose
    // close_mcp_servers then stops them. A child agent gets its own this way
    // when its parent holds no MCP connection to share. Blocks up to the
    // connect time-out; returns how many servers connected. Empty: no MCP layer.
    std::function<std::size_t(ToolDispatcher& d)> load_plugin_mcp_servers;
    // Closes the MCP connections this dispatcher opened itself (a shared
    // parent's connections are never its own); stdio servers are stopped.
    // Blocks while they end: never call it on an io thread. Empty: none.
    std::function<void()> close_mcp_servers;
    // Stores long output and returns the preview text with its artifact
    // reference; given (state root, tool, content, inline threshold, preview
    // bytes). Empty: output is kept inline whole.
    std::function<std::optional<std::string>(const std::filesystem::path& state_root, std::string_view tool,
                                             std::string_view content, std::size_t inline_threshold,
                                             std::size_t preview_bytes)>
        offload_output;
    // Records one tool step of the open trajectory (trajectory_id not empty).
    std::function<void(std::string_view trajectory_id, std::string_view tool, const std::string& input_json,
                       const TrajectoryObservation& observation)>
        record_trajectory_step;

    // ---- Locks and caches
    std::unique_ptr<std::shared_mutex> tool_lock;
    std::unique_ptr<std::mutex> denials_mutex;
    std::shared_ptr<LiveRuleStore> live_rules;
    std::unique_ptr<std::mutex> rules_mutex;
    std::shared_ptr<const vesko::perm::CompiledRules> compiled_rules_cache;
    std::uint64_t compiled_rules_fingerprint = 0;
    std::vector<std::string> exact_deny_names;
    std::unique_ptr<std::mutex> guard_mutex;
    std::unique_ptr<std::mutex> counters_mutex;
    std::unordered_map<std::string, std::int32_t> tool_success_counts;
    std::vector<std::string> mcp_tool_schemas;
    // The guard of vesko's own configuration around model-run commands
    // (tools/guarded_command.hpp), made on first use and shared with child
    // dispatchers. Declared before the background shells so that it goes
    // after them and can take its last look once they have been ended.
    std::shared_ptr<void> config_guard;
    std::shared_ptr<vesko::bgshell::Registry> background_shells;
    // A random id made at construction. Without a session workspace
    // (session_dir empty) it is part of every idempotency key, so a later run
    // sharing the project's ledger file never replays this run's writes.
    std::string idempotency_run_id;

    // ---- Operations
    std::filesystem::path state_root() const;
    vesko::settings::RunModeInfo current_run_mode() const;
    void count_tool_success(std::string_view tool);

    // A ToolExecutor that calls dispatch on this dispatcher (which must outlive it).
    ToolExecutor executor();

    // The pipeline entry: trajectory recording and the runaway guard around
    // dispatch_traced. Empty only when a non-standard exception escaped a handler.
    std::optional<vesko::query::ToolResult> dispatch(std::string_view name, std::string_view input,
                                                     std::string_view tool_use_id);
    // Span, trace lines, telemetry events and resource entry around
    // dispatch_impl; an escaping exception becomes an error result.
    std::optional<vesko::query::ToolResult> dispatch_traced(std::string_view name, std::string_view input,
                                                            std::string_view tool_use_id);
    std::optional<vesko::query::ToolResult> dispatch_impl(std::string_view name, std::string_view input,
                                                          std::string_view tool_use_id);

    // Cancellation and run budget; a refusal, or nothing.
    std::optional<vesko::query::ToolResult> check_run_budget(std::string_view name) const;

    // Permission resolution; nothing when the call may run, else the denial.
    // An allowed call leaves the evaluator's decision in `decision_out`.
    std::optional<vesko::query::ToolResult> check_permission(std::string_view name, std::string_view input,
                                                             std::string_view tool_use_id,
                                                             vesko::perm::Decision* decision_out = nullptr);
    vesko::perm::AskReply ask_confirmer(const vesko::perm::PermissionRequest& request);
    void notify_permission_prompt(std::string_view tool);
    void record_permission_denial(std::string_view tool, std::string_view tool_use_id, std::string input,
                                  std::string reason);
    // A copy of the denial list.
    std::vector<PermissionDenial> denials() const;

    // The session's compiled rules, rebuilt only when a source changed.
    std::shared_ptr<const vesko::perm::CompiledRules> compiled_rules();
    // Appends `rule` to the live store (shared with children) and bumps its generation.
    void add_live_rule(vesko::perm::Rule rule);

    // The schema texts offered to the model, in catalogue order.
    std::vector<std::string> tool_catalog() const;
    // The names of the connected MCP servers, sorted, each once.
    std::vector<std::string> connected_mcp_servers() const;
    // The full names ("mcp__<server>__<tool>") of the offered MCP tools, sorted.
    std::vector<std::string> mcp_tool_names() const;

private:
    // `file_state` (see written_file_state) joins the material of a file write,
    // so a write replays only while its file is as an earlier one left it.
    std::string idempotency_key(std::string_view name, const nlohmann::json& input, std::string_view tool_use_id,
                                std::string_view file_state = {}) const;
    // The state of the file a replace-style write targets ("absent" or the
    // SHA-256 of its content); none for other calls (appends, explicit keys,
    // tools without one file target).
    std::optional<std::string> written_file_state(std::string_view name, const nlohmann::json& input) const;
    void remember_approval(std::string_view name, const nlohmann::json& input);
    void run_post_hooks(std::string_view name, std::string_view input, std::string_view tool_use_id,
                        vesko::query::ToolResult& result);
    void finish_output(std::string_view name, vesko::query::ToolResult& result);
    void finish_tool_resource(const std::string& entry_id, bool ok, std::uint64_t output_bytes,
                              const std::string& detail);
};

// The user's message of a refused approval, made safe for the denial text:
// controls and blanks collapse to single spaces, double quotes become
// apostrophes, at most 500 bytes (cut at a UTF-8 boundary), no trailing blanks.
std::string sanitize_user_reply(std::string_view text);

// The input is an object whose "command" is text with a non-blank character.
bool has_shell_command(const nlohmann::json& input);

// One telemetry event of the tool layer, carrying the calling thread's
// correlation ids. "refs" (an array) or else "artifact_ref" of the attributes
// become the event's artifact references.
void emit_event(std::string name, nlohmann::json attributes, bool ok, double duration_ms, std::string severity);

// The title of a plan file, or nothing when `path` names no plan file.
std::optional<std::string> plan_file_title(std::string_view path);
// The base name of `path` without its last `suffix` characters ("Plan" when empty).
std::string short_path_label(std::string_view path, std::size_t suffix);

}  // namespace vesko_agent
