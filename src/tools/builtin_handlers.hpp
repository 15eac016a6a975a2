// The handlers of the built-in tools and their registration in the
// dispatcher's handler table. Each handler reads the call's input keys (a
// required text key must be a JSON string; optional keys use value-or-default,
// so a wrongly typed value throws and the dispatcher reports "dispatch
// threw: ..."), resolves paths against the dispatcher's roots (messages show
// the path as the model wrote it), does the work through the tool library and
// replies through tool_ok / tool_error. Only the dispatcher calls them, on its
// calling thread, under its tool lock.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_paths.hpp"
#include "platform/tool_result.hpp"

namespace vesko::runtime {
class CancellationToken;
}

namespace vesko::fileindex {
class Index;
}

namespace vesko_agent {

class ToolHandlerTable;

using Dirs = std::vector<std::filesystem::path>;

// Besides the roots, reads the files of the session's artifact folder
// (`session_dir` empty: none), which offload notices name.
vesko::query::ToolResult handle_read_file(const nlohmann::json& input, const std::filesystem::path& root,
                                          const Dirs& added_dirs, bool reads_anywhere, ReadStateMap& read_state,
                                          const std::filesystem::path& session_dir = {});
vesko::query::ToolResult handle_list_dir(const nlohmann::json& input, const std::filesystem::path& root,
                                         const Dirs& added_dirs, bool reads_anywhere);
vesko::query::ToolResult handle_write_file(const nlohmann::json& input, const std::filesystem::path& root,
                                           const Dirs& added_dirs, ReadStateMap& read_state);
vesko::query::ToolResult handle_edit_file(const nlohmann::json& input, const std::filesystem::path& root,
                                          const Dirs& added_dirs, ReadStateMap& read_state);
vesko::query::ToolResult handle_notebook_edit(const nlohmann::json& input, const std::filesystem::path& root);
vesko::query::ToolResult handle_glob_search(const nlohmann::json& input, const std::filesystem::path& root,
                                            const Dirs& added_dirs, bool reads_anywhere);
vesko::query::ToolResult handle_grep(const nlohmann::json& input, const std::filesystem::path& root,
                                     const Dirs& added_dirs, bool reads_anywhere);
vesko::query::ToolResult handle_find_files(const nlohmann::json& input, const std::filesystem::path& root,
                                           std::shared_ptr<vesko::fileindex::Index>& file_index,
                                           std::filesystem::path& file_index_root, const Dirs& added_dirs,
                                           bool reads_anywhere);
// `cancel_token` (may be null): its cancellation ends a fetch still running.
vesko::query::ToolResult handle_web_fetch(const nlohmann::json& input,
                                          vesko::runtime::CancellationToken* cancel_token = nullptr);

// Adds every built-in tool this library implements: read_file, list_dir,
// write_file, edit_file, NotebookEdit, glob_search, grep, find_files,
// web_fetch, bash (foreground and run_in_background), BashOutput, KillShell,
// TodoWrite, TaskCreate, TaskGet, TaskList, TaskUpdate, document_generate,
// render_canvas, document_to_pdf, Skill, SlashCommand,
// and the session tools of register_session_tools (plan mode, AskUserQuestion,
// worktrees, PowerShell, WebSearch, LSP).
void register_builtin_tools(ToolHandlerTable& table);

}  // namespace vesko_agent
