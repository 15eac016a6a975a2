/*
 * Applies hook chains at the dispatcher's tool-call points: each entry point runs one chain with
 * the session data held in ToolHookCall and maps its outcome onto the call. PreToolUse may rewrite
 * the input in place, then either lets the call go on or returns a denial result after recording
 * it. PostToolUse and PostToolUseFailure edit the result's content or error flag. Every callback
 * in ToolHookCall is optional, and a missing one is skipped.
 */
#include "hooks/tool_hooks.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/trace.hpp"
#include "hooks/chains.hpp"
#include "perm/call_summary.hpp"
#include "platform/tool_dispatch.hpp"

namespace vesko::hooks {
namespace {

using nlohmann::json;

// Wraps the name in double quotes as it stands, for the denial messages.
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A missing confirmer, or one that throws, yields a default AskReply, so no exception from the
// confirmer reaches the dispatcher.
perm::AskReply ask_safely(const ToolHookCall& call, const perm::PermissionRequest& request) {
    if (!call.ask) return {};
    try {
        return call.ask(request);
    } catch (...) {
        return {};
    }
}

void record(const ToolHookCall& call, std::string_view tool, std::string_view id, const std::string& input,
            std::string reason) {
    if (call.record_denial) call.record_denial(tool, id, input, std::move(reason));
}

bool is_mcp_tool(std::string_view name) { return name.size() >= 5 && name.starts_with("mcp__"); }

}  // namespace

std::optional<query::ToolResult> apply_pre_tool_use_hooks(const std::vector<MatcherGroup>& groups,
                                                          const ToolHookCall& call, std::string_view tool_name,
                                                          std::string& input, std::string_view tool_use_id) {
    if (groups.empty()) return std::nullopt;
    const PreToolUseHookOutcome outcome = run_pre_tool_use_chain(groups, call.session_id, call.cwd, call.run_mode_name,
                                                                 tool_name, tool_use_id, input, call.cancel);
    // A chain that ran no command leaves the input untouched and emits no event.
    if (!outcome.ran) return std::nullopt;
    // The event's success flag is false only for a deny; an ask reports success even if the user
    // later refuses.
    if (call.emit_event) {
        call.emit_event("hook_completed",
                        json{{"hook", "PreToolUse"},
                             {"tool", std::string(tool_name)},
                             {"modified_input", !outcome.updated_input.empty()}},
                        outcome.decision != HookDecision::deny);
    }
    // The rewrite lands before the decision is handled, so the denial record and the confirmation
    // question both carry the rewritten input; an empty updated_input means no rewrite.
    if (!outcome.updated_input.empty()) input = outcome.updated_input;

    if (outcome.decision == HookDecision::deny) {
        if (trace::enabled(3)) {
            trace::log(3, "hook",
                       "PreToolUse DENY " + std::string(tool_name) + ": " +
                           (outcome.reason.empty() ? std::string("(no reason)") : outcome.reason));
        }
        const std::string reason = outcome.reason.empty() ? "Hook PreToolUse denied this tool." : outcome.reason;
        record(call, tool_name, tool_use_id, input, reason);
        return vesko_agent::tool_error("Permission to use tool " + quoted(tool_name) +
                                       " has been denied (PreToolUse hook: " + reason +
                                       "). Do not retry this tool; continue without it or explain what you would "
                                       "have done.");
    }
    if (outcome.decision == HookDecision::ask) {
        perm::PermissionRequest request;
        request.tool_name = std::string(tool_name);
        request.input = input;
        request.tool_use_id = std::string(tool_use_id);
        // Parsed without exceptions; input that is not a JSON object is summarised as an empty
        // object.
        json parsed = json::parse(input, nullptr, false, false);
        if (!parsed.is_object()) parsed = json::object();
        request.summary = perm::summarize_call(tool_name, parsed);
        request.reason = "PreToolUse hook asks: " +
                         (outcome.reason.empty() ? std::string("confirmation required") : outcome.reason);
        request.agent_label = call.agent_label;
        // Approval returns empty, so the call goes on with the possibly rewritten input.
        if (ask_safely(call, request).approved) return std::nullopt;
        if (trace::enabled(3)) {
            trace::log(3, "hook", "PreToolUse ASK denied " + std::string(tool_name) + " (no/again confirmer)");
        }
        const std::string reason = outcome.reason.empty() ? "Hook PreToolUse requires confirmation." : outcome.reason;
        record(call, tool_name, tool_use_id, input, reason);
        return vesko_agent::tool_error("Permission to use tool " + quoted(tool_name) +
                                       " has been denied (PreToolUse hook ask: " + reason +
                                       "). Do not retry this tool; continue without it or explain what you would "
                                       "have done.");
    }
    // Any other decision lets the call go on.
    return std::nullopt;
}

void apply_post_tool_use_hooks(const std::vector<MatcherGroup>& groups, const ToolHookCall& call,
                               std::string_view tool_name, std::string_view input, std::string_view tool_use_id,
                               query::ToolResult& result) {
    // Error results are left to the failure hooks.
    if (groups.empty() || result.is_error) return;
    const PostToolUseHookOutcome outcome = run_post_tool_use_chain(
        groups, call.session_id, call.cwd, call.run_mode_name, tool_name, tool_use_id, input, result.content, false,
        call.cancel);
    if (!outcome.ran) return;
    // Only one change applies, in this order: a block wins over an MCP output replacement, which
    // wins over added context.
    if (!outcome.block_reason.empty()) {
        result.is_error = true;
        result.content = "PostToolUse hook blocked: " + outcome.block_reason;
        return;
    }
    // A replacement offered for a tool whose name lacks the mcp__ prefix is ignored and falls
    // through to added context.
    if (!outcome.updated_mcp_tool_output.empty() && is_mcp_tool(tool_name)) {
        result.content = outcome.updated_mcp_tool_output;
        return;
    }
    if (!outcome.additional_context.empty()) {
        // The blank-line separator comes only after existing content: "out" with context "ctx"
        // gives "out\n\nctx", while empty content gives "ctx".
        if (!result.content.empty()) result.content += "\n\n";
        result.content += outcome.additional_context;
    }
}

void apply_post_tool_use_failure_hooks(const std::vector<MatcherGroup>& groups, const ToolHookCall& call,
                                       std::string_view tool_name, std::string_view input,
                                       std::string_view tool_use_id, query::ToolResult& result) {
    // The result stays an error; its text is only extended, never replaced.
    if (groups.empty() || !result.is_error) return;
    const PostToolUseHookOutcome outcome =
        run_post_tool_use_failure_chain(groups, call.session_id, call.cwd, call.run_mode_name, tool_name, tool_use_id,
                                        input, result.content, false, call.cancel);
    if (!outcome.ran) return;
    if (!outcome.block_reason.empty()) {
        // A block reason suppresses the added context.
        result.content += "\n\nPostToolUseFailure hook blocked: " + outcome.block_reason;
        return;
    }
    if (!outcome.additional_context.empty()) result.content += "\n\n" + outcome.additional_context;
}

void apply_permission_prompt_hooks(const std::vector<MatcherGroup>& groups, const ToolHookCall& call,
                                   std::string_view tool_name) {
    if (groups.empty()) return;
    // The chain's outcome is discarded, so these hooks cannot change the permission question.
    run_notification_chain(groups, call.session_id, call.cwd, call.run_mode_name,
                           "Vesko needs your permission to use " + std::string(tool_name), "", "permission_prompt");
}

}  // namespace vesko::hooks
