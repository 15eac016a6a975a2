// One foreground shell command for the bash tool: run through the POSIX
// shell (/bin/bash -c, with BASH_ENV and ENV emptied so no start-up file
// runs, and without the credential variables of credential_env.hpp), bounded by a time limit that ends the whole process tree, stopped
// by the session's cancellation, and reported as one text of fixed layout:
//
//   $ <command>
//   [exit <n>, <ms> ms(, output truncated)]      or [timed out after <limit> ms, <ms> ms]
//   <stdout>(\n)[stderr]\n<stderr>
//
// With cwd tracking on, the directory the command ends in is captured
// through a private temporary file (created exclusively, removed within the
// call) by a trailer that keeps the command's own exit status, and carried
// into `shell_cwd` when it lies inside the root (else `shell_cwd` returns to
// the root); the observer hears of every change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tool_result.hpp"

namespace vesko::runtime {
class CancellationToken;
}

namespace vesko::tool {

struct ForegroundShell {
    std::string command;        // as the model wrote it
    std::string root;           // the session's primary working directory
    std::string* shell_cwd = nullptr;  // read and written; empty means root
    bool track_shell_cwd = false;
    std::uint32_t timeout_ms = 30000;
    // Laid over the process environment (the call's extra environment with
    // the whitelist's PATH already applied).
    std::unordered_map<std::string, std::string> env;
    std::shared_ptr<runtime::CancellationToken> cancel_token;  // may be empty
    std::function<void(std::string_view, std::string_view)> on_shell_cwd_change;  // may be empty
    // Run through PowerShell (powershell_path) instead of the POSIX shell:
    // "PowerShell: " errors, a "PS> " reply and PowerShell's capture trailer.
    bool powershell = false;
};

// Bytes kept of each output stream. Long output is not lost to the model: the
// dispatcher stores any result above 64 KiB in the artifact store and hands
// over a notice, so the cap only bounds the memory one command can take.
inline constexpr std::uint64_t kShellOutputCap = 8 * 1024 * 1024;

// Runs the command; the reply is an error for a non-zero exit, a time-out
// or a cancel, and "bash: vesko::subprocess::run failed (rc=<n>)" when the
// shell could not run at all.
query::ToolResult run_foreground_shell(const ForegroundShell& call);

// A persistent working directory other than the root that is no longer a
// directory (a command removed it, or the folder it was in): every shell
// started there would fail to start, for the rest of the session. The call
// is refused without running anything (its command was meant for that
// folder), `shell_cwd` goes back to the root and `on_change` (may be empty)
// hears of it. Nothing when the directory is still there.
std::optional<query::ToolResult> refuse_missing_shell_cwd(
    std::string_view tool_name, const std::string& root, std::string& shell_cwd,
    const std::function<void(std::string_view, std::string_view)>& on_change);

// The trailer appended to the command when the directory is captured: a
// line feed (so a trailing comment or "&" cannot swallow it), then the exit
// status saved, the physical directory written to `capture_path` (single
// quoted), and the saved status returned. On Windows, where cmd.exe runs
// only the first line of its /c text, the trailer joins the same line with
// "&": the errorlevel is saved through `call set` (the caret keeps the
// variable from being expanded when the line is read, so `call` expands it
// after the command ran), `cd` writes the folder to `capture_path` (double
// quoted) and `call exit` ends cmd.exe with the saved errorlevel.
std::string cwd_capture_trailer(std::string_view capture_path);

// The command with the capture trailer for `capture_path` appended. On
// Windows, trailing line breaks and blanks of the command go first, so the
// trailer stays on the command's line.
std::string with_cwd_capture(std::string_view command, std::string_view capture_path);

// PowerShell's trailer: keeps the script's success flag and $LASTEXITCODE,
// writes (Get-Location).Path to `capture_path` (apostrophes doubled inside
// the single-quoted literal) swallowing any error, restores the exit code
// and exits 1 when the script's last statement failed.
std::string powershell_capture_trailer(std::string_view capture_path);

// The argument vector of a PowerShell run of `script` with `executable`.
std::vector<std::string> powershell_argv(const std::string& executable, const std::string& script);

}  // namespace vesko::tool
