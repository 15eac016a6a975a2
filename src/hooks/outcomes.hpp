// What hooks answer and how their answers are read. A hook speaks through
// its exit code and a JSON object on standard output (counted only when the
// trimmed output begins with "{"); event-specific keys sit in
// "hookSpecificOutput", ignored whole when its "hookEventName" names another
// event. Every record has `ran`, set when a hook produced it, so a caller
// tells an event without hooks from hooks that answered nothing. The parsers
// are pure and never throw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::hooks {

enum class HookDecision : std::uint8_t { none = 0, allow = 1, deny = 2, ask = 3 };

struct PreToolUseHookOutcome {
    HookDecision decision = HookDecision::none;
    std::string reason;
    std::string updated_input;  // compact JSON; empty when none
    bool ran = false;
};

struct PostToolUseHookOutcome {
    std::string additional_context;
    std::string updated_mcp_tool_output;
    std::string block_reason;  // non-empty exactly when a hook blocks
    bool ran = false;
};

struct PromptHookOutcome {
    std::string additional_context;
    std::string block_reason;
    std::string stop_reason;
    bool stop_requested = false;
    bool ran = false;
};

struct SessionStartHookOutcome {
    std::string additional_context;
    std::string initial_user_message;
    std::vector<std::string> watch_paths;
    bool ran = false;
};

struct SetupHookOutcome {
    std::string additional_context;
    bool ran = false;
};

struct EnvHookOutcome {
    bool ran = false;
    std::vector<std::string> watch_paths;
    std::vector<std::string> system_messages;
    std::vector<std::string> failures;
};

struct ContextHookOutcome {
    bool ran = false;
    std::string text;
};

struct SessionEndHookOutcome {
    bool ran = false;
    std::vector<std::string> failures;
};

inline constexpr std::string_view kBlockedByHook = "Blocked by hook";

PreToolUseHookOutcome parse_pre_tool_use_output(std::string_view out);
PostToolUseHookOutcome parse_post_tool_use_output(std::string_view out);
PostToolUseHookOutcome parse_post_tool_use_failure_output(std::string_view out);
// Exit code 2 blocks, with standard error (else trimmed standard output) as
// the reason; any other code reads the JSON.
PromptHookOutcome parse_prompt_hook_output(std::string_view out, std::string_view event_name, std::int32_t exit_code,
                                           std::string_view err);
SessionStartHookOutcome parse_session_start_output(std::string_view out);
SetupHookOutcome parse_setup_output(std::string_view out);
// CwdChanged and FileChanged: a non-zero exit code is a failure.
EnvHookOutcome parse_env_hook_output(std::string_view out, std::int32_t exit_code, std::string_view err);
// SubagentStart: the "additionalContext" of a hook that exited with 0.
std::string parse_subagent_start_context(std::string_view out, std::int32_t exit_code);

}  // namespace vesko::hooks
