// Crash handling: every fatal failure of the process (a fatal signal or an
// unhandled structured exception, std::terminate, a pure virtual call, an
// invalid parameter to a C runtime function) leaves a dump, a crash note and a
// JSON triage report in the dump folder, and an error line in the trace log.
// Worker threads call reserve_thread_stack first so the handler has stack
// left after an overflow.
//
// `main` calls install_crash_handlers once, after tracing is set up. All of a
// crash's handlers end in handle_crash, which runs at most once per process:
// when several threads fail at once, the first writes the evidence and the
// others wait for it (bounded) before ending the process their own way.
//
// The fatal path writes its evidence first, with async-signal-safe calls only
// (no heap, no locks; on Windows no heap where the system allows): the ".dmp"
// file and the ".crash" note. Only then does
// it log, rotate the dump folder and write the triage report, which may
// allocate; a watchdog ends the process if that second part hangs. Nothing on
// the crash path throws.
//
// Artefacts: "agent-<pid>-<reason>-<YYYYmmdd-HHMMSS>[-<n>].dmp" (local time;
// "-<n>" only when that name is taken), its note "<same stem>.crash" and its
// report "<dump path>.json". The ".dmp" file is the platform's own dump where
// it has one (a minidump on Windows); otherwise, and whenever that cannot be
// written, this system's own format: one JSON header line, then the sections
// "[backtrace]", "[registers]" and "[modules]" (a copy of /proc/self/maps, or
// the loaded modules' address ranges and paths), then "[end]". A structured
// exception is named as the system names it ("EXCEPTION_ACCESS_VIOLATION").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesko::os {
struct CrashContext;
}

namespace vesko::crash {

struct HandlerOptions {
    std::string dump_dir;  // empty: derived from the environment
    int dump_detail = 0;   // 0 triage, 1 full (also lets the kernel write a core)
    bool install_terminate = true;
    bool install_seh = true;      // unhandled structured exceptions (Windows; signals elsewhere)
    bool install_signals = true;  // SIGABRT, SIGSEGV, SIGILL, SIGFPE, SIGBUS (Windows: SIGABRT)
    bool install_purecall = true;
    bool install_invalid_parameter = true;  // the C runtime's hook (Windows; none elsewhere)
    bool stack_guarantee = true;            // crash-handling stack for the installing thread
};

// Records the dump folder and detail, and installs the handlers once per
// process. Does nothing at all while VESKO_DUMP_OFF is on. A repeated call
// only updates the folder and the detail.
void install_crash_handlers(const HandlerOptions& options);

// True once install_crash_handlers has installed the handlers.
bool handlers_installed() noexcept;

// Reserves crash-handling stack (an alternate signal stack of 64 KiB, or a
// stack guarantee of as much on Windows) for the calling thread once handlers
// are installed; otherwise does nothing.
void reserve_thread_stack() noexcept;

// A dump of the running process from a catch block; returns its path or "".
// Does not end the process and never throws.
std::string write_on_demand_dump(const char* reason) noexcept;

// The common path of every handler: evidence, log lines, report. Returns the
// dump path, or "" when no dump was written or another failure already owns
// the crash path. `reason` and `context` may be null.
std::string handle_crash(const char* reason, const std::string& detail,
                         const os::CrashContext* context) noexcept;

// Writes a dump of `context` (may be null) for `reason` and rotates the dump
// folder. Returns the dump path, or "" when none was written.
std::string write_minidump(const os::CrashContext* context, const char* reason) noexcept;

// The calling thread's registers at this point, in its thread-local capture
// area (overwritten by the thread's next capture). Never allocates.
os::CrashContext* capture_current_context() noexcept;

// Describes the exception being handled (for the terminate handler).
std::string describe_current_exception() noexcept;

// The dump folder in use: the configured one, else resolve_dump_dir().
std::string current_dump_dir();

// 0 (triage) or 1 (full), as last configured.
int current_dump_detail() noexcept;

// The dump folder derived from the environment: VESKO_DUMP_DIR; the folder of
// VESKO_TRACE_LOG; VESKO_HOME/trace; USERPROFILE/.vesko/trace;
// HOME/.vesko/trace; the working folder's .vesko/trace.
std::string resolve_dump_dir();

// Keeps the newest VESKO_DUMP_MAX_FILES (1-10000, else 8) crash artefacts of
// `dir` and deletes the others with their reports. Only this system's own
// artefact names are counted or deleted; a dump and its crash note count as
// one. Never throws.
void rotate_dump_files(const std::string& dir) noexcept;

// True when `file_name` is one of this system's crash artefacts: a ".dmp" or
// ".crash" file named as above.
bool is_own_artifact_name(std::string_view file_name) noexcept;

// dump folder / "agent-<pid>-<sanitized reason>-<local time><extension>"
// (the base name; a dump takes "-<n>" before the extension when it is taken).
std::filesystem::path make_artifact_path(const char* reason, const char* extension);

// A reason made safe for a file name: [A-Za-z0-9_-] kept, runs of anything
// else become one "-", at most 40 characters, "crash" when null or empty.
std::string sanitize_reason(const char* reason);

// " trace=.. run=.. span=.. tool=.. agent=.. mcp=.." for the non-empty ids of
// the calling thread's trace context; "" when all six are empty.
std::string format_correlation_context();

// The handlers, installed by install_crash_handlers and never called directly.
[[noreturn]] void on_terminate() noexcept;
[[noreturn]] void on_pure_call() noexcept;
[[noreturn]] void on_invalid_parameter() noexcept;
void on_signal(const os::CrashContext& context) noexcept;

}  // namespace vesko::crash
