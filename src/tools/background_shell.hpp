// The background shell tools over the dispatcher's registry of shells:
// starting a command that keeps running between tool calls, polling what it
// printed since the last poll, and ending it. Replies are compact JSON
// objects with their keys in ascending order. The shells start without the
// credential variables of credential_env.hpp.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "platform/bgshell.hpp"
#include "platform/tool_result.hpp"

namespace vesko::tool {

// Starts `command` through the POSIX shell in `cwd` (BASH_ENV and ENV
// emptied, `env` laid over the environment) and replies with its id, or
// "bash: failed to spawn background shell". The caller has checked the
// command and made the registry. `id_out` (may be null) receives the id,
// empty when nothing started.
query::ToolResult start_background_shell(bgshell::Registry& registry, const std::string& command,
                                         const std::string& cwd,
                                         const std::unordered_map<std::string, std::string>& env,
                                         std::string* id_out = nullptr);

// Starts a PowerShell script in the background: PowerShell (powershell_path)
// with -NoProfile -NonInteractive -Command, in `cwd`, `env` laid over the
// environment; "PowerShell: " errors and a "Background PowerShell started."
// message, otherwise as start_background_shell.
query::ToolResult start_background_powershell(bgshell::Registry& registry, const std::string& script,
                                              const std::string& cwd,
                                              const std::unordered_map<std::string, std::string>& env,
                                              std::string* id_out = nullptr);

// BashOutput: the shell's output since the last poll, its whole standard
// error, its status, and its exit code once it ended.
query::ToolResult background_shell_output(const std::shared_ptr<bgshell::Registry>& registry,
                                          const nlohmann::json& input);

// KillShell: ends the shell and marks it killed.
query::ToolResult kill_background_shell(const std::shared_ptr<bgshell::Registry>& registry,
                                        const nlohmann::json& input);

}  // namespace vesko::tool
