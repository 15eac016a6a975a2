/*
 * Runs the configured hook commands for each session event and folds their outputs into one
 * outcome per event. Every chain goes through for_each_command. It skips groups whose matcher does
 * not match the event's subject (tool name, trigger, source, reason, agent type or file name), and
 * it stops all groups once the callback returns false. Payloads are passed as builders and built
 * per command. Chains differ in what ends them early (deny or ask, a block, a stop request,
 * cancellation) and in how results merge: context paragraphs are appended in run order, while
 * single values come from the last hook that gave one.
 */
#include "hooks/chains.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/path_text.hpp"
#include "hooks/file_watcher.hpp"
#include "hooks/payloads.hpp"
#include "hooks/runner.hpp"
#include "os/environment.hpp"
#include "settings/text_file.hpp"

namespace vesko::hooks {
namespace {

// Calls `each(command)` for every command of every group that applies to
// `subject` (every group when there is no subject) until it returns false.
template <typename Fn>
void for_each_command(const Groups& groups, const std::string_view* subject, Fn&& each) {
    // A null subject means every group applies; matching is left to matcher_matches.
    for (const MatcherGroup& group : groups) {
        if (subject && !matcher_matches(*subject, group.matcher)) continue;
        for (const HookCommand& command : group.hooks) {
            // Returning false ends the walk over all remaining groups, not only the current one.
            if (!each(command)) return;
        }
    }
}

// Runs every applying command with the payload, ignoring the results.
bool run_all(const Groups& groups, Sv subject, Sv cwd, const PayloadBuilder& payload) {
    // The payload is rebuilt for every command, and each run's output and exit code are ignored;
    // the result only tells whether any command applied.
    bool ran = false;
    for_each_command(groups, &subject, [&](const HookCommand& command) {
        run_hook_command(command, payload(), cwd);
        ran = true;
        return true;
    });
    return ran;
}

std::string file_name_of(Sv path) { return vesko::path_utf8(vesko::utf8_path(path).filename()); }

bool interrupted(const CancelFlag& cancel) { return cancel && cancel->load(); }

}  // namespace

PreToolUseHookOutcome run_pre_tool_use_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                             Sv tool_name, Sv tool_use_id, Sv tool_input, const CancelFlag& cancel) {
    PreToolUseHookOutcome outcome;
    // Each command sees the tool input as rewritten by the commands before it.
    std::string current(tool_input);
    for_each_command(groups, &tool_name, [&](const HookCommand& command) {
        // Cancellation is checked before running, so a cancelled chain runs nothing more. It is
        // checked again after, because the run itself may have been cut short.
        const bool interrupted_before = interrupted(cancel);
        HookRunResult result;
        if (!interrupted_before) {
            const std::string payload =
                build_pre_tool_use_payload(session_id, cwd, permission_mode, tool_name, tool_use_id, current);
            result = run_hook_command(command, payload, cwd, cancel);
        }
        // Set even when the command was skipped, so an interrupted chain still reports that hooks
        // applied.
        outcome.ran = true;
        if (interrupted_before || interrupted(cancel)) {
            // An interruption denies the tool with reason "interrupted", whatever earlier hooks
            // allowed.
            outcome.decision = HookDecision::deny;
            outcome.reason = "interrupted";
            return false;
        }
        const PreToolUseHookOutcome one = parse_pre_tool_use_output(result.out);
        if (!one.updated_input.empty()) {
            current = one.updated_input;
            outcome.updated_input = one.updated_input;
        }
        // A reason counts only alongside a decision, and a later reason replaces an earlier one.
        if (!one.reason.empty() && one.decision != HookDecision::none) outcome.reason = one.reason;
        // Deny or ask is final and stops the chain. Allow is recorded but the walk goes on, so if
        // hook A allows and hook B denies, the result is deny with B's reason.
        if (one.decision == HookDecision::deny || one.decision == HookDecision::ask) {
            outcome.decision = one.decision;
            return false;
        }
        if (one.decision == HookDecision::allow) outcome.decision = HookDecision::allow;
        return true;
    });
    return outcome;
}

namespace {

// Shared by the success and failure post-tool chains; parse is the output parser for the event.
// Cancellation stops the walk quietly and keeps what earlier hooks gave, with no block reason set.
PostToolUseHookOutcome run_post_chain(const Groups& groups, Sv cwd, Sv tool_name, const PayloadBuilder& payload,
                                      PostToolUseHookOutcome (*parse)(std::string_view), const CancelFlag& cancel) {
    PostToolUseHookOutcome outcome;
    for_each_command(groups, &tool_name, [&](const HookCommand& command) {
        if (interrupted(cancel)) return false;
        const HookRunResult result = run_hook_command(command, payload(), cwd, cancel);
        outcome.ran = true;
        if (interrupted(cancel)) return false;
        const PostToolUseHookOutcome one = parse(result.out);
        // A block reason ends the chain, and the context already gathered is kept with it.
        if (!one.block_reason.empty()) {
            outcome.block_reason = one.block_reason;
            return false;
        }
        append_paragraph(outcome.additional_context, one.additional_context);
        // The last hook giving a non-empty replacement output wins.
        if (!one.updated_mcp_tool_output.empty()) outcome.updated_mcp_tool_output = one.updated_mcp_tool_output;
        return true;
    });
    return outcome;
}

}  // namespace

PostToolUseHookOutcome run_post_tool_use_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                               Sv tool_name, Sv tool_use_id, Sv tool_input, Sv result,
                                               bool is_error, const CancelFlag& cancel) {
    return run_post_chain(
        groups, cwd, tool_name,
        [&] {
            return build_post_tool_use_payload(session_id, cwd, permission_mode, tool_name, tool_use_id, tool_input,
                                               result, is_error);
        },
        &parse_post_tool_use_output, cancel);
}

PostToolUseHookOutcome run_post_tool_use_failure_chain(const Groups& groups, Sv session_id, Sv cwd,
                                                       Sv permission_mode, Sv tool_name, Sv tool_use_id,
                                                       Sv tool_input, Sv error, bool is_interrupt,
                                                       const CancelFlag& cancel) {
    return run_post_chain(
        groups, cwd, tool_name,
        [&] {
            return build_post_tool_use_failure_payload(session_id, cwd, permission_mode, tool_name, tool_use_id,
                                                       tool_input, error, is_interrupt);
        },
        &parse_post_tool_use_failure_output, cancel);
}

bool run_notification_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv message, Sv title,
                            Sv notification_type) {
    // Groups are matched against the notification type.
    return run_all(groups, notification_type, cwd, [&] {
        return build_notification_payload(session_id, cwd, permission_mode, message, title, notification_type);
    });
}

// Shared by UserPromptSubmit and Stop. No subject is given, so every command of every group is
// considered. The event name, exit code and stderr go to the parser, which decides blocks and stop
// requests.
PromptHookOutcome run_prompt_chain(const Groups& groups, Sv cwd, const PayloadBuilder& payload, Sv event_name,
                                   const CancelFlag& cancel) {
    PromptHookOutcome outcome;
    for_each_command(groups, nullptr, [&](const HookCommand& command) {
        HookRunResult result;
        if (!interrupted(cancel)) result = run_hook_command(command, payload(), cwd, cancel);
        outcome.ran = true;
        // An interruption drops the gathered context and becomes a stop request with reason
        // "interrupted".
        if (interrupted(cancel)) {
            outcome.additional_context.clear();
            outcome.stop_requested = true;
            outcome.stop_reason = "interrupted";
            return false;
        }
        PromptHookOutcome one = parse_prompt_hook_output(result.out, event_name, result.exit_code, result.err);
        if (!one.block_reason.empty()) {
            // A block replaces the whole outcome with that hook's parsed outcome, clears its
            // context and keeps ran true.
            outcome = std::move(one);
            outcome.additional_context.clear();
            outcome.ran = true;
            return false;
        }
        // A stop request ends the chain but keeps the context gathered so far.
        if (one.stop_requested) {
            outcome.stop_requested = true;
            if (!one.stop_reason.empty()) outcome.stop_reason = one.stop_reason;
            return false;
        }
        append_paragraph(outcome.additional_context, one.additional_context);
        return true;
    });
    return outcome;
}

PromptHookOutcome run_user_prompt_submit_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                               Sv prompt, const CancelFlag& cancel) {
    return run_prompt_chain(
        groups, cwd, [&] { return build_user_prompt_submit_payload(session_id, cwd, permission_mode, prompt); },
        "UserPromptSubmit", cancel);
}

PromptHookOutcome run_stop_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                 bool stop_hook_active, Sv last_assistant_message, const CancelFlag& cancel) {
    return run_prompt_chain(
        groups, cwd,
        [&] { return build_stop_payload(session_id, cwd, permission_mode, stop_hook_active, last_assistant_message); },
        "Stop", cancel);
}

ContextHookOutcome run_pre_compact_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv trigger,
                                         Sv custom_instructions) {
    ContextHookOutcome outcome;
    // There is no cancellation and no early stop, so every matching command runs. Only output from
    // a zero exit is kept, trimmed, as a paragraph.
    for_each_command(groups, &trigger, [&](const HookCommand& command) {
        const HookRunResult result = run_hook_command(
            command, build_pre_compact_payload(session_id, cwd, permission_mode, trigger, custom_instructions), cwd);
        outcome.ran = true;
        if (result.exit_code == 0) append_paragraph(outcome.text, trim_whitespace(result.out));
        return true;
    });
    return outcome;
}

bool run_post_compact_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv trigger,
                            Sv compact_summary) {
    return run_all(groups, trigger, cwd, [&] {
        return build_post_compact_payload(session_id, cwd, permission_mode, trigger, compact_summary);
    });
}

SessionStartHookOutcome run_session_start_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                                Sv source, Sv agent_type, Sv model, const CancelFlag& cancel) {
    SessionStartHookOutcome outcome;
    for_each_command(groups, &source, [&](const HookCommand& command) {
        // A cancellation before or after a run ends the chain quietly with what was gathered.
        if (interrupted(cancel)) return false;
        const HookRunResult result = run_hook_command(
            command, build_session_start_payload(session_id, cwd, permission_mode, source, agent_type, model), cwd,
            cancel);
        outcome.ran = true;
        if (interrupted(cancel)) return false;
        const SessionStartHookOutcome one = parse_session_start_output(result.out);
        append_paragraph(outcome.additional_context, one.additional_context);
        // The last non-empty initial message wins, while watch paths from every hook are
        // concatenated in run order.
        if (!one.initial_user_message.empty()) outcome.initial_user_message = one.initial_user_message;
        outcome.watch_paths.insert(outcome.watch_paths.end(), one.watch_paths.begin(), one.watch_paths.end());
        return true;
    });
    return outcome;
}

SetupHookOutcome run_setup_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv trigger) {
    SetupHookOutcome outcome;
    for_each_command(groups, &trigger, [&](const HookCommand& command) {
        const HookRunResult result =
            run_hook_command(command, build_setup_payload(session_id, cwd, permission_mode, trigger), cwd);
        outcome.ran = true;
        // Exit codes are ignored; only each output's parsed context is appended.
        append_paragraph(outcome.additional_context, parse_setup_output(result.out).additional_context);
        return true;
    });
    return outcome;
}

std::int32_t session_end_timeout_ms() {
    // Read once per process and cached in a function-local static, so later changes to the
    // variable have no effect. A missing, non-numeric, zero or negative value gives 1500 ms, and
    // large values clamp to INT32_MAX: "250" gives 250 and "abc" gives 1500.
    static const std::int32_t value = [] {
        std::string text;
        if (!os::get_env("VESKO_SESSIONEND_HOOKS_TIMEOUT_MS", text)) return 1500;
        const long long n = std::strtoll(text.c_str(), nullptr, 10);
        if (n <= 0) return 1500;
        return static_cast<std::int32_t>(std::min<long long>(n, INT32_MAX));
    }();
    return value;
}

SessionEndHookOutcome run_session_end_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                            Sv reason) {
    SessionEndHookOutcome outcome;
    const std::int32_t timeout = session_end_timeout_ms();
    for_each_command(groups, &reason, [&](const HookCommand& command) {
        // Each command runs on a copy whose own timeout is replaced by the shared bound, so every
        // command at session end is limited whatever its configuration.
        HookCommand bounded = command;
        bounded.timeout_ms = timeout;
        const HookRunResult result =
            run_hook_command(bounded, build_session_end_payload(session_id, cwd, permission_mode, reason), cwd);
        outcome.ran = true;
        if (result.exit_code != 0) {
            // A failure is reported as the configured command text plus its trimmed stderr, or its
            // stdout when stderr is empty.
            outcome.failures.push_back(command.command + ": " +
                                       trim_whitespace(!result.err.empty() ? result.err : result.out));
        }
        return true;
    });
    return outcome;
}

ContextHookOutcome run_subagent_start_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode,
                                            Sv agent_id, Sv agent_type) {
    ContextHookOutcome outcome;
    for_each_command(groups, &agent_type, [&](const HookCommand& command) {
        const HookRunResult result = run_hook_command(
            command, build_subagent_start_payload(session_id, cwd, permission_mode, agent_id, agent_type), cwd);
        outcome.ran = true;
        // The exit code goes to the parser, which decides what, if anything, a run adds.
        append_paragraph(outcome.text, parse_subagent_start_context(result.out, result.exit_code));
        return true;
    });
    return outcome;
}

bool run_subagent_stop_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv agent_id,
                             Sv agent_type, Sv last_assistant_message) {
    return run_all(groups, agent_type, cwd, [&] {
        return build_subagent_stop_payload(session_id, cwd, permission_mode, agent_id, agent_type,
                                           last_assistant_message);
    });
}

namespace {

// Appends one hook's failures, messages and watch paths after those already gathered.
void fold_env(EnvHookOutcome& outcome, const EnvHookOutcome& one) {
    outcome.failures.insert(outcome.failures.end(), one.failures.begin(), one.failures.end());
    outcome.system_messages.insert(outcome.system_messages.end(), one.system_messages.begin(),
                                   one.system_messages.end());
    outcome.watch_paths.insert(outcome.watch_paths.end(), one.watch_paths.begin(), one.watch_paths.end());
}

// Every applying command runs and its output is folded in; there is no cancellation and no early
// stop.
EnvHookOutcome run_env(const Groups& groups, const std::string_view* subject, Sv cwd, const PayloadBuilder& payload) {
    EnvHookOutcome outcome;
    for_each_command(groups, subject, [&](const HookCommand& command) {
        const HookRunResult result = run_hook_command(command, payload(), cwd);
        outcome.ran = true;
        fold_env(outcome, parse_env_hook_output(result.out, result.exit_code, result.err));
        return true;
    });
    return outcome;
}

}  // namespace

EnvHookOutcome run_env_chain(const Groups& groups, Sv cwd, const PayloadBuilder& payload) {
    // With no subject, every group applies.
    return run_env(groups, nullptr, cwd, payload);
}

EnvHookOutcome run_cwd_changed_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv old_cwd,
                                     Sv new_cwd) {
    // Runs through run_env_chain, so matchers are not consulted for a directory change.
    return run_env_chain(groups, cwd,
                         [&] { return build_cwd_changed_payload(session_id, cwd, permission_mode, old_cwd, new_cwd); });
}

EnvHookOutcome run_file_changed_chain(const Groups& groups, Sv session_id, Sv cwd, Sv permission_mode, Sv file_path,
                                      Sv change_kind) {
    // Matchers see only the changed file's final name, so "/repo/config/.env" is matched as
    // ".env". subject views name, which lives until the chain returns.
    const std::string name = file_name_of(file_path);
    const std::string_view subject = name;
    return run_env(groups, &subject, cwd, [&] {
        return build_file_changed_payload(session_id, cwd, permission_mode, file_path, change_kind);
    });
}

std::vector<std::string> file_changed_watch_names(const Groups& groups, Sv cwd) {
    std::vector<std::string> names;
    for (const MatcherGroup& group : groups) {
        // Groups with no matcher name nothing to watch. Each matcher is split into names, and the
        // names are then resolved against cwd.
        if (group.matcher.empty()) continue;
        for (std::string& piece : split_name_list(group.matcher)) names.push_back(std::move(piece));
    }
    return resolve_watch_paths(names, cwd);
}

}  // namespace vesko::hooks
