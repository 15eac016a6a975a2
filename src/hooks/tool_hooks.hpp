// The tool dispatcher's side of the three tool-call hook events and the
// permission-prompt notification: runs the chains with one call's data and
// turns their outcome into dispatcher behaviour (a denial result, a
// confirmation question, a rewritten input, a changed result). Knows nothing
// of the dispatcher's type: the caller hands over what the call needs in a
// ToolHookCall, with callbacks for the confirmer, the denial list and the
// telemetry event.
//
// The dispatcher checks the permission rules before the PreToolUse hooks and
// again whenever a hook rewrote the input, so a hook's "allow" never
// overrides a rule's denial and a rewrite into something the rules deny does
// not run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "hooks/hook_config.hpp"
#include "perm/permission_request.hpp"
#include "platform/tool_result.hpp"

namespace vesko::hooks {

struct ToolHookCall {
    std::string session_id = "native";
    std::string cwd;            // the project root as UTF-8
    std::string run_mode_name;  // "permission_mode" of the payloads
    std::string agent_label;    // copied into a confirmation question
    // Asks the user; a missing or failing confirmer counts as a refusal.
    std::function<perm::AskReply(const perm::PermissionRequest&)> ask;
    // Adds one entry to the session's denial list.
    std::function<void(std::string_view tool, std::string_view tool_use_id, std::string input, std::string reason)>
        record_denial;
    // Set when the session is interrupted: running hook commands end, and a
    // PreToolUse chain cut short denies the call. May be empty.
    std::shared_ptr<std::atomic<bool>> cancel;
    // Publishes one telemetry event (name, attributes, success).
    std::function<void(std::string name, const nlohmann::json& attributes, bool ok)> emit_event;
};

// Empty: the call goes on (with `input` replaced when a hook rewrote it); a
// result: the call ends with it (a denial).
std::optional<query::ToolResult> apply_pre_tool_use_hooks(const std::vector<MatcherGroup>& groups,
                                                          const ToolHookCall& call, std::string_view tool_name,
                                                          std::string& input, std::string_view tool_use_id);

// For a result without is_error: a block turns it into an error, an MCP tool
// may get its output replaced, else added context is appended.
void apply_post_tool_use_hooks(const std::vector<MatcherGroup>& groups, const ToolHookCall& call,
                               std::string_view tool_name, std::string_view input, std::string_view tool_use_id,
                               query::ToolResult& result);

// For a result with is_error: a block reason or added context is appended.
void apply_post_tool_use_failure_hooks(const std::vector<MatcherGroup>& groups, const ToolHookCall& call,
                                       std::string_view tool_name, std::string_view input,
                                       std::string_view tool_use_id, query::ToolResult& result);

// The Notification hooks when a permission question is put.
void apply_permission_prompt_hooks(const std::vector<MatcherGroup>& groups, const ToolHookCall& call,
                                   std::string_view tool_name);

}  // namespace vesko::hooks
