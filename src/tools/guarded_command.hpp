// Model-run commands under the configuration guard (config_guard.hpp): the
// bash and PowerShell tools, their background shells, and the shell steps of
// workers and cluster jobs run on the model's behalf all go through here.
// Before the command the guard notes vesko's own configuration; after it,
// what the command changed there is put back, the model is told in the tool
// result (which becomes an error) and the user on the dispatcher's warning
// line. A command that was allowed to write there keeps its change, as the
// file tools would have: under the run mode everything (with the warning,
// unless the permission check already gave it), or after the user approved
// this very call at a prompt.
//
// One guard per session: a dispatcher makes it on first use and hands it to
// its child agents, so commands that overlap share one snapshot.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "perm/decision.hpp"
#include "platform/tool_result.hpp"
#include "tools/config_guard.hpp"

namespace vesko_agent {

class ToolDispatcher;

// The project's .vesko (and the main checkout's in a worktree), the user's
// configuration folder, .mcp.json, .env.local and the files hooks name.
vesko::tool::ConfigPlaces config_places(const ToolDispatcher& d);

// The dispatcher's guard, made on first use; the pointer can be given to a
// child dispatcher so both share it.
std::shared_ptr<vesko::tool::ConfigGuard> shared_config_guard(ToolDispatcher& d);

// The call may change vesko's configuration: the run mode everything, or
// the user approved it at a prompt (an approved question leaves the verdict
// "ask" in the decision).
bool may_change_config(const ToolDispatcher& d, const vesko::perm::Decision& decision);

// Adds what a check found to `result` (when not null) and to the user's
// warning line. `earlier`: found before the command ran (a background
// command's doing).
void report_config_changes(ToolDispatcher& d, std::string_view tool, const vesko::perm::Decision& decision,
                           const vesko::tool::GuardReport& report, bool earlier, vesko::query::ToolResult* result);

// Runs a foreground command between the guard's two looks.
vesko::query::ToolResult run_guarded_command(ToolDispatcher& d, std::string_view tool,
                                             const vesko::perm::Decision& decision,
                                             const std::function<vesko::query::ToolResult()>& run);

// Starts a background command under the guard: `start` starts it and sets
// the shell's id (empty when it did not start); the guard then checks again
// at every later check point while the shell runs.
vesko::query::ToolResult start_guarded_background(
    ToolDispatcher& d, std::string_view tool, const vesko::perm::Decision& decision,
    const std::function<vesko::query::ToolResult(std::string& shell_id)>& start);

// After a shell call moved the persistent working directory: runs the
// dispatcher's after_shell (the CwdChanged hooks and the file-change
// watcher), when set, outside the command's guard window. What the user's
// own hooks write (a log under .vesko, a file a hook names) is theirs, not
// the command's, and is neither put back nor blamed on the command. While
// background commands are watched, what they did so far is checked first
// (into `result`), and the snapshot then takes the hooks' writes as they are.
void after_shell_directory_change(ToolDispatcher& d, std::string_view tool, vesko::query::ToolResult& result);

// A check point for background commands (their output polled, one killed, a
// file tool about to write): what they changed is reported into `result`.
void check_background_commands(ToolDispatcher& d, std::string_view tool, vesko::query::ToolResult& result);

}  // namespace vesko_agent
