// The session a command-line run works in: the project root, the system
// prompt, the run-mode name, the workflow, the hook switches, the
// cancellation token and budget shared with the tool layer, and the tool
// layer itself.
//
// `ToolLayer` is the seam over the tool dispatcher: the one-shot run, the
// critic and the result printer reach the tools only through it. A session
// without a tool layer offers the model no tools.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/console_notes.hpp"
#include "platform/tool_result.hpp"

namespace vesko::runtime {
class CancellationToken;
class RunBudget;
}  // namespace vesko::runtime

namespace vesko::cli {

struct RunPolicy;
struct ModelConnection;

class ToolLayer {
public:
    virtual ~ToolLayer() = default;
    // The tool schemas (one JSON object text each), in catalogue order.
    virtual std::vector<std::string> tool_catalog() = 0;
    // The schemas offered for one prompt (default: the whole catalogue).
    virtual std::vector<std::string> select_tools_for_prompt(const std::vector<std::string>& catalog,
                                                             std::string_view prompt, std::int32_t workflow) {
        return catalog;
    }
    // Runs one tool call; may block.
    virtual std::optional<vesko::query::ToolResult> dispatch(std::string_view name, std::string_view input,
                                                             std::string_view tool_use_id) = 0;
    virtual std::vector<PermissionDenial> permission_denials() = 0;
    // The run's cancellation token and budget, shared with the tool layer.
    virtual void set_run_limits(std::shared_ptr<vesko::runtime::CancellationToken> token,
                                std::shared_ptr<vesko::runtime::RunBudget> budget) {}
    // Runs the FileChanged hooks of the changes seen since the last call
    // (nothing without a file-change watcher). Called on the session thread.
    virtual void drain_file_events(bool quiet) {}
    // The paths the SessionStart hooks asked the file watcher to watch
    // (relative ones against the project root); nothing without a watcher.
    virtual void set_watch_paths(const std::vector<std::string>& paths) {}
};

// The outcome of the Stop hooks after a run.
struct StopHookOutcome {
    bool blocked = false;
    bool stop = false;  // a hook asked to end the session (continue false)
    std::string reason;
};

// The outcome of the UserPromptSubmit hooks for a prompt.
struct PromptHookOutcome {
    std::string additional_context;
    std::string block_reason;
    std::string stop_reason;
    bool stop = false;
};

// What the SessionStart hooks gave: context for the system prompt and paths
// for the file watcher.
struct SessionStartResult {
    std::string context;
    std::vector<std::string> watch_paths;
    std::string initial_user_message;
};

// The trajectory a run records its outcome into. The program wires the
// recorder in (it lies beside the command line and the run modes); while it
// is empty a run records nothing. The open trajectory's id is the tool
// dispatcher's `trajectory_id`.
struct RunTrajectory {
    struct Metrics {
        bool success = false;
        std::string verifier;
        double reward = 0.0;
        std::int64_t input_tokens = 0;
        std::int64_t output_tokens = 0;
        std::int64_t tool_calls = 0;
        std::int64_t elapsed_ms = 0;
        bool compensated = false;  // the run's finishing steps were undone
    };
    std::function<void(const std::string& trajectory_id, const Metrics& metrics)> set_metrics;
};

struct CliSession {
    std::string root;
    std::string session_label = "native";  // "cli:<id>" with a saved session
    // The session id the session's hooks (UserPromptSubmit, Stop, SessionStart,
    // SessionEnd) are given: the dispatcher's, so "cli:<id>" once main has
    // chosen a saved session. The hooks are bound before that choice, hence
    // the shared holder.
    std::shared_ptr<std::string> hook_session_id = std::make_shared<std::string>("native");
    std::string run_mode_name = "ask";
    std::int32_t workflow = 0;
    // The conversation was cleared (/clear): the next agent-engine turn drops
    // its thread's checkpoints first, so it carries nothing from before.
    bool fresh_agent_thread = false;
    std::string transport;  // the resolved provider
    bool hooks_enabled = true;
    std::shared_ptr<vesko::runtime::CancellationToken> cancel_token;
    std::shared_ptr<vesko::runtime::RunBudget> run_budget;
    std::unique_ptr<ToolLayer> tools;
    std::string base_system_prompt;  // before the output style

    // Hook chains; empty when no such hooks are configured.
    std::function<StopHookOutcome(bool stop_hook_active, const std::string& last_assistant_message)> stop_hooks;
    std::function<PromptHookOutcome(const std::string& prompt)> user_prompt_submit_hooks;
    // Runs the SessionEnd hooks with the end reason; prints their failures.
    std::function<void(const std::string& reason)> session_end_hooks;
    // Runs the SessionStart hooks ("resume" when an earlier conversation was
    // loaded, else "startup"); returns their joined additional context and
    // the paths they ask to watch.
    std::function<SessionStartResult(bool resumed)> session_start_hooks;
    // Around a compaction of the history: "auto" during a run, "manual" for
    // /compact. PreCompact returns the hooks' joined text (instructions for
    // the summary); PostCompact hears the summary that replaced the turns.
    std::function<std::string(const std::string& trigger, const std::string& custom_instructions)> pre_compact_hooks;
    std::function<void(const std::string& trigger, const std::string& summary)> post_compact_hooks;
    // The first user message a SessionStart hook offered, for a run started
    // without a prompt; empty when none did.
    std::string initial_user_message;
    RunTrajectory trajectory;
    // The agent engine's conversation thread while the run has no saved
    // session: picked fresh by the first engine prompt of the process, so the
    // prompts of one sitting continue it and no other run does. Clearing it
    // starts a new thread.
    std::string engine_thread;
};

// Runs the SessionStart hooks once the session is chosen, adds their context
// to the system prompt (args.system_prompt and the session's base) and hands
// the paths they ask to watch to the tool layer's file watcher; the first user
// message they offer is kept in the session.
void run_session_start_hooks(CliSession& session, Args& args, bool resumed);

// Builds the system prompt (into args.system_prompt) and the session record.
// The tool layer comes from `make_tools` (may return null).
using ToolLayerFactory =
    std::function<std::unique_ptr<ToolLayer>(const Args&, const RunPolicy&, const ModelConnection&, bool interactive)>;
CliSession set_up_session(Args& args, const RunPolicy& policy, const ModelConnection& connection, bool interactive,
                          const ToolLayerFactory& make_tools);

// The names of the schemas of the catalogue ("?" for a schema without a name;
// schemas that are not JSON skipped).
std::vector<std::string> catalog_names(const std::vector<std::string>& catalog);

// The prompt gate's result.
struct GateResult {
    bool proceed = true;
    std::string system_text;
    std::string message;
};

// Runs the UserPromptSubmit hooks once for `prompt`; `base_text` is the
// caller's system text (the --system value when empty).
GateResult gate_user_prompt(const CliSession& session, const Args& args, const std::string& prompt,
                            const std::string& base_text);

// Joins two texts with a blank line; an empty side changes nothing.
std::string append_paragraph(const std::string& text, const std::string& paragraph);

}  // namespace vesko::cli
