/*
 * Runs one foreground shell or PowerShell command for a session and folds its outcome into a tool
 * result. run_foreground_shell first resets a vanished working directory through
 * refuse_missing_shell_cwd. It can append a trailer that writes the final directory into a freshly
 * created temporary file, then runs the command with credentials removed, a time limit, tree kill
 * and a stop flag tied to the cancellation token. Afterwards the captured directory is read back
 * into shell_cwd, clamped to the root, and stdout, stderr and status are joined into the reply
 * text.
 */
#include "tools/shell_run.hpp"

#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>

#include "agent/handler_callbacks.hpp"
#include "agent/tool_paths.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "model_access/credential_env.hpp"
#include "os/files.hpp"
#include "platform/subprocess.hpp"
#include "platform/tool_dispatch.hpp"
#include "query/cancellation_token.hpp"

namespace vesko::tool {
namespace {

// Eight names are tried before giving up, after which the command runs without cwd tracking.
constexpr int kCaptureAttempts = 8;

// Creates the capture file "vesko_cwd_<n>.txt" in the temporary directory,
// owner-only and exclusively (an existing file or link of that name is never
// reused). Empty when none could be made.
std::string make_capture_file() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    // /tmp is the fallback when no temporary directory can be determined.
    if (ec) dir = "/tmp";
    for (int attempt = 0; attempt < kCaptureAttempts; ++attempt) {
        // Each attempt draws a fresh random name, so a name taken by an existing file or link
        // costs only one try.
        std::mt19937_64 engine{std::random_device{}()};
        std::string path = path_utf8(dir / ("vesko_cwd_" + std::to_string(engine()) + ".txt"));
        os::FileHandle handle;
        // create_exclusive returns 0 on success; the file is created with mode 0600.
        if (os::create_exclusive(path, 0600, handle) == 0) return path;
    }
    return {};
}

// Removes the capture file when the call ends, however it ends.
struct TempFileGuard {
    // A reference, so the guard, declared before the path is assigned, still removes the file made
    // later; an empty path removes nothing.
    const std::string& path;
    ~TempFileGuard() {
        if (!path.empty()) os::remove_file(path);
    }
};

// The directory the capture file names. cmd.exe writes one line: its first
// line with trailing CR, LF and blanks removed. `pwd -P` writes the path and
// one line feed (PowerShell's WriteAllText the path alone), and a POSIX
// directory name may itself hold blanks or line feeds: the whole content
// without that last line feed.
std::string read_captured_cwd(const std::string& path) {
    os::FileHandle handle;
    // Any open or read failure gives an empty string, which the caller treats as no change.
    if (os::open_for_reading(path, handle) != 0) return {};
    std::string content;
    if (os::read_to_end(handle.fd(), 0, content) != 0) return {};
#if defined(_WIN32)
    // With no LF, find gives npos and substr keeps the whole content.
    std::string line = content.substr(0, content.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
#else
    // Only one final LF is dropped: "/a/b c\n" gives "/a/b c".
    if (!content.empty() && content.back() == '\n') content.pop_back();
    return content;
#endif
}

}  // namespace

std::optional<query::ToolResult> refuse_missing_shell_cwd(
    std::string_view tool_name, const std::string& root, std::string& shell_cwd,
    const std::function<void(std::string_view, std::string_view)>& on_change) {
    // An empty cwd or the root itself is accepted without a check.
    if (shell_cwd.empty() || shell_cwd == root) return std::nullopt;
    std::error_code ec;
    if (std::filesystem::is_directory(utf8_path(shell_cwd), ec)) return std::nullopt;
    const std::string old = shell_cwd;
    // Reset before the observer is called, so on_change sees both the old and the new value.
    shell_cwd = root;
    if (on_change) on_change(old, shell_cwd);
    return vesko_agent::tool_error(std::string(tool_name) + ": the working directory " + old +
                                   " no longer exists; the command did not run. Shell commands start in the "
                                   "project root " + root + " again; run the command again if it is still wanted.");
}

std::string cwd_capture_trailer(std::string_view capture_path) {
#if defined(_WIN32)
    // A Windows path holds no double quote, so the plain quotes are enough.
    return " & call set __vesko_ec=%^errorlevel% & cd > \"" + std::string(capture_path) +
           "\" 2>nul & call exit %^__vesko_ec%";
#else
    std::string quoted;
    subprocess::quote_arg(capture_path, quoted);
    // $? is saved first because pwd would otherwise replace it as the shell's exit status.
    return "\n__vesko_ec=$?; pwd -P > " + quoted + " 2>/dev/null; exit $__vesko_ec";
#endif
}

std::string with_cwd_capture(std::string_view command, std::string_view capture_path) {
#if defined(_WIN32)
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r' || command.back() == ' ' ||
                                command.back() == '\t'))
        command.remove_suffix(1);
#endif
    return std::string(command) + cwd_capture_trailer(capture_path);
}

std::string powershell_capture_trailer(std::string_view capture_path) {
    std::string quoted;
    for (char c : capture_path) {
        // Apostrophes are doubled for PowerShell's single-quoted literal: C:\it's becomes
        // C:\it''s.
        if (c == '\'') quoted.push_back('\'');
        quoted.push_back(c);
    }
    return "\n\n$__vesko_ok = $?; Set-StrictMode -Off; $__vesko_ec = $LASTEXITCODE; try { "
           "[System.IO.File]::WriteAllText('" +
           quoted +
           "', (Get-Location).Path) } catch { }; $global:LASTEXITCODE = $__vesko_ec; if (-not $__vesko_ok) { exit 1 }";
}

std::vector<std::string> powershell_argv(const std::string& executable, const std::string& script) {
    return {executable, "-NoProfile", "-NonInteractive", "-Command", script};
}

query::ToolResult run_foreground_shell(const ForegroundShell& call) {
    const std::string tool_name = call.powershell ? "PowerShell" : "bash";
    std::string& shell_cwd = *call.shell_cwd;
    // An empty cwd means the root and is written back as the root.
    if (shell_cwd.empty()) shell_cwd = call.root;
    if (auto refused = refuse_missing_shell_cwd(tool_name, call.root, shell_cwd, call.on_shell_cwd_change)) {
        return *refused;
    }

    std::string capture_path;
    TempFileGuard guard{capture_path};
    std::string command_line = call.command;
    if (call.track_shell_cwd) {
        // When no capture file can be made, the command runs unmodified and shell_cwd keeps its
        // value.
        capture_path = make_capture_file();
        if (!capture_path.empty()) {
            command_line = call.powershell ? command_line + powershell_capture_trailer(capture_path)
                                           : with_cwd_capture(command_line, capture_path);
        }
    }

    subprocess::Options options;
    if (call.powershell) {
        const std::string exe = subprocess::powershell_path();
        if (exe.empty()) return vesko_agent::tool_error("PowerShell: cannot locate the system powershell.exe");
        options.argv = powershell_argv(exe, command_line);
        options.env = call.env;
    } else {
        options.executable = subprocess::cmd_exe_path();
        if (options.executable.empty()) return vesko_agent::tool_error("bash: cannot locate the system cmd.exe");
        options.command_line = subprocess::cmd_command_line(command_line);
        options.argv = {options.executable, "-c", command_line};
        options.env = call.env;
        // The analogue of cmd.exe's /d: no start-up file runs for a non-interactive shell.
        options.env["BASH_ENV"] = "";
        options.env["ENV"] = "";
    }
    // Credential variables are removed on both paths, after the call's env was copied in.
    options.env_remove = credentials::credential_variables();
    options.cwd = shell_cwd;
    options.timeout_ms = call.timeout_ms;
    options.max_output_bytes = kShellOutputCap;
    options.kill_tree = true;
    // The command sees no process but its own: not this program's parent,
    // whose environment may hold the credentials this program was given.
    options.isolate_processes = true;

    // A shared flag handed to run through options.cancel and registered with the session's token,
    // so a cancel can set it.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    options.cancel = stop;
    vesko_agent::register_shell_stop(call.cancel_token.get(), stop);

    auto run = subprocess::run(options);
    // Both local references are dropped after the run, so the flag is not held on this side beyond
    // the call.
    options.cancel.reset();
    stop.reset();
    // Only a failure to run at all lands here; a non-zero exit is a normal result.
    if (!run) {
        return vesko_agent::tool_error(tool_name + ": vesko::subprocess::run failed (rc=" +
                                       std::to_string(static_cast<int>(run.error())) + ")");
    }
    const subprocess::RunResult& result = *run;

    if (!capture_path.empty()) {
        std::string line = read_captured_cwd(capture_path);
        // An empty or unchanged directory causes no update and no callback.
        if (!line.empty() && line != shell_cwd) {
            std::string old = shell_cwd;
            // A directory outside the root sends shell_cwd back to the root: with root /p,
            // "/p/src" is kept and "/etc" becomes /p.
            shell_cwd = vesko_agent::path_is_within(utf8_path(line), utf8_path(call.root)) ? line : call.root;
            if (call.on_shell_cwd_change) call.on_shell_cwd_change(old, shell_cwd);
        }
    }

    std::string body = result.out;
    if (!result.err.empty()) {
        // A newline is added before the [stderr] marker when stdout did not end with one.
        if (!body.empty() && body.back() != '\n') body.push_back('\n');
        body += "[stderr]\n";
        body += result.err;
    }
    std::string status = result.timed_out ? "timed out after " + std::to_string(call.timeout_ms) + " ms"
                                          : "exit " + std::to_string(result.exit_code);
    // The header echoes call.command, not command_line, so the capture trailer never shows in the
    // reply.
    std::string text = (call.powershell ? "PS> " : "$ ") + call.command + "\n[" + status + ", " + std::to_string(result.elapsed_ms) + " ms";
    if (result.stdout_truncated || result.stderr_truncated) text += ", output truncated";
    text += "]\n";
    text += body;

    // Success needs both no time-out and exit code 0; everything else returns the same text as an
    // error.
    if (!result.timed_out && result.exit_code == 0) return vesko_agent::tool_ok(text);
    // Only failed POSIX-shell runs are traced, with the command cut to 100 bytes.
    if (!call.powershell && trace::enabled(3)) {
        trace::Tracer::instance().emit(3, "spawn",
                                       "bash " + status + " (" + std::to_string(result.elapsed_ms) +
                                           " ms): " + std::string(text::utf8_prefix(call.command, 100)));
    }
    return vesko_agent::tool_error(text);
}

}  // namespace vesko::tool
