// The fifteen hook chains: for one event, pick the groups whose matcher
// applies to the subject, run their commands one after another on the
// caller's thread (each bounded by its own time-out), read each result by
// the event's rules and fold the results into one outcome. Some answers end
// a chain at once (a PreToolUse deny or ask, a PostToolUse block, a prompt
// block or stop request). No chain fails by itself: a hook that cannot run
// is read like any other result. `ran` (or the returned flag) is set when at
// least one command ran.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/hook_config.hpp"
#include "hooks/outcomes.hpp"

namespace vesko::hooks {

using Groups = std::vector<MatcherGroup>;
using PayloadBuilder = std::function<std::string()>;

// The three tool chains take the session's interrupt flag (`cancel`, may be
// empty): once it is set the running command is ended and no further command
// runs; a PreToolUse chain cut short that way denies the call ("interrupted"),
// so an interrupted check never lets the call through.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
PreToolUseHookOutcome run_pre_tool_use_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                             Sv tool_name, Sv tool_use_id, Sv tool_input,
                                             const CancelFlag& cancel = {});
PostToolUseHookOutcome run_post_tool_use_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                               Sv tool_name, Sv tool_use_id, Sv tool_input, Sv result,
                                               bool is_error, const CancelFlag& cancel = {});
PostToolUseHookOutcome run_post_tool_use_failure_chain(const Groups& groups, Sv session_id, Sv cwd,
                                                       Sv permission_mode, Sv tool_name, Sv tool_use_id,
                                                       Sv tool_input, Sv error, bool is_interrupt,
                                                       const CancelFlag& cancel = {});
bool run_notification_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv message, Sv title,
                            Sv notification_type);
// The prompt chains take the process's interrupt flag the same way: once it
// is set the running command is ended, no further command runs, and the
// outcome asks the caller to stop ("interrupted"), so an interrupted prompt
// is not sent and an interrupted Stop check does not run the prompt again.
PromptHookOutcome run_user_prompt_submit_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                               Sv prompt, const CancelFlag& cancel = {});
PromptHookOutcome run_stop_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                 bool stop_hook_active, Sv last_assistant_message, const CancelFlag& cancel = {});
ContextHookOutcome run_pre_compact_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv trigger,
                                         Sv custom_instructions);
bool run_post_compact_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv trigger,
                            Sv compact_summary);
SessionStartHookOutcome run_session_start_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                                Sv source, Sv agent_type, Sv model, const CancelFlag& cancel = {});
SetupHookOutcome run_setup_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv trigger);
// Every command runs with the SessionEnd time-out (VESKO_SESSIONEND_HOOKS_TIMEOUT_MS,
// default 1500 ms) in place of its own.
SessionEndHookOutcome run_session_end_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                            Sv reason);
ContextHookOutcome run_subagent_start_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                            Sv agent_id, Sv agent_type);
bool run_subagent_stop_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv agent_id,
                             Sv agent_type, Sv last_assistant_message);
EnvHookOutcome run_cwd_changed_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv old_cwd,
                                     Sv new_cwd);
EnvHookOutcome run_file_changed_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv file_path,
                                      Sv change_kind);

PromptHookOutcome run_prompt_chain(const Groups& groups, Sv cwd, const PayloadBuilder& payload, Sv event_name,
                                   const CancelFlag& cancel = {});
EnvHookOutcome run_env_chain(const Groups& groups, Sv cwd, const PayloadBuilder& payload);

// The SessionEnd time-out in milliseconds, read once: the leading decimal
// digits of the variable, 1500 when unset, zero or negative.
std::int32_t session_end_timeout_ms();

// The pieces of every non-empty FileChanged matcher (cut at "|", spaces
// trimmed, empty pieces dropped), resolved against `cwd` as watch paths.
std::vector<std::string> file_changed_watch_names(const Groups& groups, Sv cwd);

}  // namespace vesko::hooks
