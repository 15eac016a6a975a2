// The tools that change the session itself rather than files: plan mode
// (EnterPlanMode, ExitPlanMode), questions to the user (AskUserQuestion) and
// session worktrees (EnterWorktree, ExitWorktree), plus the registration of
// every tool of this second group (these, PowerShell, WebSearch and LSP).
//
// Plan mode switches the dispatcher to the readonly run mode and the plan
// workflow, where its permission check refuses writes, edits and commands;
// the approved plan is saved under .vesko/plans of the root and the earlier
// run mode and workflow come back. The questions and the approval go to the
// front end's callables (`ask_user`, `approve_plan`), which block while the
// user decides. A worktree session creates a git worktree on a new branch
// under .vesko/worktrees of the root and moves `root` and `shell_cwd` into it;
// leaving moves them back and leaves worktree and branch for the user.
//
// All run on the dispatcher's calling thread under its exclusive tool lock.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/tool_result.hpp"

namespace vesko_agent {

class ToolDispatcher;
class ToolHandlerTable;

vesko::query::ToolResult handle_enter_plan_mode(ToolDispatcher& d);
vesko::query::ToolResult handle_exit_plan_mode(ToolDispatcher& d, std::string_view input_text);
vesko::query::ToolResult handle_ask_user_question(ToolDispatcher& d, std::string_view input_text);
vesko::query::ToolResult handle_enter_worktree(ToolDispatcher& d, const nlohmann::json& input);
vesko::query::ToolResult handle_exit_worktree(ToolDispatcher& d);

// The title and the file-name slug of a plan, from its first content line.
struct PlanTitle {
    std::string title = "Plan";
    std::string slug;  // "plan" when no usable character is found
};
PlanTitle plan_title_and_slug(std::string_view plan);

// 1 to 64 bytes of ASCII letters, digits, '.', '_', '-' and '/'; no leading or
// trailing '/'; no empty, "." or ".." segment.
bool is_valid_worktree_name(std::string_view name);

// Adds EnterPlanMode, ExitPlanMode, AskUserQuestion, EnterWorktree,
// ExitWorktree, PowerShell, WebSearch and LSP.
void register_session_tools(ToolHandlerTable& table);

}  // namespace vesko_agent
