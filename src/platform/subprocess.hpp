// Running one external program to completion (vesko::subprocess::run), and
// what the interactive child sessions share with it: the error enumeration,
// argument quoting, the child's environment, the shell paths, the tree kill
// and the decoding of captured output.
//
// run starts the child in its own process group with its standard output and
// standard error on pipes (and standard input on a pipe when there is input
// text), writes the input, collects both outputs up to a cap per stream,
// waits under a time limit and a cancel flag, ends the whole process tree when
// the time runs out or the caller cancels, and returns the exit status, both
// outputs as UTF-8, truncation flags and the elapsed time. The child sees only
// descriptors 0, 1 and 2. Everything happens on the calling thread (one poll
// loop over the pipes and the child's exit), so runs never wait for pool
// workers and any thread, a pool worker included, may call run.
//
// Platform rules: on POSIX the POSIX shell stands in for cmd.exe
// (cmd_exe_path, cmd_command_line); environment names are case-sensitive; a
// program name is split only on "/" ("\" is a legal file-name byte); the exit
// status of a child ended by a signal is 128 + the signal number. On Windows
// the shell is cmd.exe of the system folder, environment names are compared
// without regard to case, a program name is split on "/" and "\", and an
// exit status is the child's 32-bit exit code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"

namespace vesko::subprocess {

// What to run.
struct Options {
    // Program and arguments; must not be empty. argv[0] is the program (found
    // on PATH when it holds no "/") unless `executable` is set; it also names
    // the program in log lines.
    std::vector<std::string> argv;
    // Working directory of the child; empty: the parent's.
    std::string cwd;
    // Time limit in milliseconds; 0 ends the child at once as timed out.
    std::uint32_t timeout_ms = 30000;
    // Cap on the captured bytes of each stream separately; 0: no cap. Bytes
    // past the cap are read and thrown away, so the child never blocks.
    std::uint64_t max_output_bytes = 32768;
    // Written to the child's standard input, which is then closed. Empty: the
    // child inherits the parent's standard input.
    std::string stdin_data;
    // On time-out or cancel, end the child's whole tree (its group, its
    // descendants, and those that left the group) rather than the child alone.
    bool kill_tree = true;
    // When set to true by another thread, the run stops and ends the child.
    std::shared_ptr<std::atomic<bool>> cancel;
    // Overrides merged into the parent's environment (names case-sensitive,
    // except on Windows); empty: the environment is inherited unchanged.
    std::unordered_map<std::string, std::string> env;
    // Names removed from the child's environment (after `env` is applied), for
    // variables that would change what a shell runs, such as BASH_ENV.
    std::vector<std::string> env_remove;
    // With use_job: address-space limit (RLIMIT_AS) of each process, in
    // bytes; 0: none.
    std::uint64_t process_memory_limit = 0;
    // With use_job: largest number of live processes. Not enforced on this
    // platform (see run); a warning is traced when it is set.
    std::uint32_t active_process_limit = 0;
    // Treat the child's tree as one job: the limits above apply, and whatever
    // of the tree is still alive when the run returns is ended.
    bool use_job = false;
    // Program to execute instead of argv[0].
    std::string executable;
    // A command text for `executable`, which must then be a shell: the child
    // runs `executable -c command_line`, or `executable /d /s /c
    // command_line` on Windows (see cmd_command_line). Requires
    // `executable`; empty: argv is used.
    std::string command_line;
    // Run the child where it sees no other process (see command_isolation):
    // for the commands the model runs, which must not read the environment
    // of whatever started this program.
    bool isolate_processes = false;
};

// What happened.
struct RunResult {
    std::int32_t exit_code = -1;   // -1 after a time-out or a cancel
    bool timed_out = false;        // the time limit ended the child (not a cancel)
    bool stdout_truncated = false; // standard output reached the cap
    bool stderr_truncated = false;
    std::int64_t elapsed_ms = 0;   // from the start of the child to the end of collection
    std::string out;               // captured standard output, as UTF-8
    std::string err;               // captured standard error, as UTF-8
    std::uint64_t stdout_replaced = 0;  // bytes of standard output repaired to U+FFFD
    std::uint64_t stderr_replaced = 0;
};

enum class Error : std::uint8_t {
    ok = 0,
    invalid_argument = 1,  // argv is empty
    spawn_failure = 2,     // command_line without executable; the child could not be started
    pipe_failure = 3,      // a pipe could not be created
    out_of_memory = 4,     // never from run
    internal_error = 5,    // an exception escaped the run
    io_failure = 6,        // only from an interactive session's write
};

// "ok", "invalid_argument", "spawn_failure", "pipe_failure", "out_of_memory",
// "internal_error"; any other value (io_failure included) is "unknown".
const char* error_name(Error error) noexcept;

// Runs the child to completion; blocks the calling thread. Any thread may
// call it.
Expected<RunResult, Error> run(const Options& options);

// ---- Isolation ----

// Whether children started with isolate_processes run in namespaces of their
// own here (os::SpawnRequest::isolate_processes tells what that means), and
// one line that says how or why not, for the start-up notice and the
// self-check. VESKO_ISOLATE_COMMANDS=0 turns isolation off; read once. On
// Windows always active: the job object each child runs in is the isolation.
struct CommandIsolation {
    bool active = false;
    std::string text;
};
const CommandIsolation& command_isolation();

// "" while isolation is active; otherwise the warning that the commands the
// model runs are not isolated, why, and what they can therefore read.
std::string command_isolation_warning();

// Whether command_isolation() is known without starting a throwaway child to
// probe the system: isolation turned off, or Windows.
bool command_isolation_known_without_probe();

// `notice` gets command_isolation_warning(), once, just before the first
// child that asks for isolation starts without it. A run that never starts
// such a child never probes the system for it.
void warn_before_first_unisolated_command(std::function<void(const std::string&)> notice);

// isolate_processes of a spawn: asked for and active. Delivers the notice
// above when asked for and not active.
bool isolation_for_command(bool asked);

// ---- Command lines ----

// Appends `arg` to `out` quoted so that the POSIX shell reads it back as the
// same single word: unchanged when it is non-empty and made only of letters,
// digits and "_@%+=:,./-"; otherwise in single quotes, with each "'" written
// as '\'' (so "" becomes '').
void quote_arg(std::string_view arg, std::string& out);

// The arguments quoted by quote_arg, joined by single spaces.
std::string build_command_line(const std::vector<std::string>& args);

// The text that the POSIX shell runs for `command` (`cmd_exe_path() -c
// <text>`): the command itself, unchanged. Callers pass cmd_exe_path() as
// Options::executable and this as Options::command_line.
std::string cmd_command_line(std::string_view command);

// The POSIX shell: /bin/bash where present, else /bin/sh (cmd.exe of the
// system folder on Windows).
std::string cmd_exe_path();

// `pwsh`, else `powershell`, found on PATH; empty when neither exists.
std::string powershell_path();

// The directory of the system's programs: "/usr/bin" (the system folder,
// where cmd.exe lies, on Windows).
std::string system_dir();

// system_dir() + "/" + `relative` ("\" on Windows); empty for an empty
// `relative`.
std::string system_dir_path(std::string_view relative);

// ---- Environment ----

// The child's environment: the parent's entries with `overrides` applied
// (an empty value sets the variable to ""; nothing is removed), as
// "NAME=VALUE" entries sorted by name. Names are case-sensitive (on Windows
// they are not: an override replaces the parent's variable of that name in
// any case, and the block is sorted without regard to case); an override
// whose name is empty or holds "=" or a NUL is skipped.
std::vector<std::string> build_environment_block(
    const std::unordered_map<std::string, std::string>& overrides);

// As above, then without the variables named in `removed`.
std::vector<std::string> build_environment_block(
    const std::unordered_map<std::string, std::string>& overrides, const std::vector<std::string>& removed);

// ---- Process trees ----

// Ends the process `pid` and its descendants: SIGTERM, then after a short
// grace SIGKILL, to its process group, its descendants by parent links, and
// the descendants of a child spawned here that left the group (found by the
// tree marker in their environment). Returns when they have been signalled
// and (briefly) waited for.
void tree_kill(std::uint32_t pid);

// Grace between SIGTERM and SIGKILL in the tree kills of this module.
inline constexpr int kTreeKillGraceMs = 200;

// ---- Output ----

// Captured bytes as UTF-8: unchanged when they are valid UTF-8, otherwise
// repaired with U+FFFD (there are no console code pages here).
std::string console_output_to_utf8(std::string_view bytes);

// Appends `bytes`, the next piece of one output stream, to `buffer` within
// `cap` (0: no cap). The piece that crosses the cap is cut at the last UTF-8
// character boundary at or before it and sets the flag; later pieces are
// dropped.
void append_capped(std::string& buffer, bool& truncated, std::uint64_t cap, std::string_view bytes);

// UTF-8 <-> UTF-16, strict; empty for empty input or when the input is not
// well-formed.
std::u16string to_wide(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);

// ---- Logging ----

// The part of argv[0] after its last "/" (or "\" on Windows), cut to 128
// bytes (at a character boundary); "<missing>" when argv is empty.
std::string program_name(const std::vector<std::string>& argv);

// The error record of a run whose exit code is not 0 or that timed out (or
// was cancelled): level error, area "subprocess", message
// "abnormal exit program=<name> pid=<pid> exit_code=<n> exit_hex=0x%08x
// timed_out=<0|1> elapsed_ms=<n> stdout_bytes=<n> stderr_bytes=<n>
// stdout_truncated=<0|1> stderr_truncated=<0|1>". Never throws.
void log_abnormal_exit(const Options& options, std::uint32_t pid, const RunResult& result) noexcept;

}  // namespace vesko::subprocess
