// The PowerShell tool: the twin of the bash tool for PowerShell scripts. It
// shares the dispatcher's shell working directory, command whitelist, extra
// environment, cancellation and reply layout with bash (see shell_run.hpp),
// runs `pwsh` (or `powershell`) found on PATH with -NoProfile
// -NonInteractive -Command, and takes an optional per-call `timeout`. With
// `run_in_background` true the script runs in the dispatcher's registry of
// background shells instead, polled with BashOutput and ended by KillShell.
// Where no PowerShell is installed the catalogue leaves the tool out and a
// call is answered "PowerShell: cannot locate the system powershell.exe".
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "platform/tool_result.hpp"

namespace vesko_agent {

class ToolDispatcher;
struct ToolCall;

// The time limit of a call: `fallback_ms`, replaced by a JSON integer
// `timeout` above 0 (capped at 600000); anything else is ignored.
std::uint32_t powershell_time_limit(const nlohmann::json& input, std::uint32_t fallback_ms);

vesko::query::ToolResult handle_powershell_call(ToolDispatcher& d, const ToolCall& call);

}  // namespace vesko_agent
