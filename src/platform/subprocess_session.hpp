// Interactive child sessions: a child process that stays alive while its owner
// talks to it (MCP stdio servers, language servers, background shells).
//
// spawn starts the child either on pipes (the default) or on a pseudo
// terminal. The owner writes to its standard input, takes its standard output
// line by line (read_stdout) or as raw bytes (read_stdout_raw) with a time-out,
// looks at the captured standard error, asks whether it runs, and finally
// closes the session, which ends the child and its descendants in bounded
// steps.
//
// Pipe mode costs no thread: both output streams are read by completion
// handlers on the process-wide asynchronous runtime, serialised per session on
// one strand. Pseudo-terminal mode has a reader thread "subprocess.pty_reader"
// and a waiter thread "subprocess.pty_waiter" per session; everything the
// child prints (standard error too) lands in the raw buffer.
//
// Buffered standard output is bounded (SessionOptions::max_buffered_stdout_bytes):
// in line mode the oldest lines are dropped and one marker line tells how many
// went; raw output is never dropped, reading pauses instead until the owner
// has taken the buffer (the child then waits in its write, as on a terminal
// with flow control).
//
// All operations may be called from any thread. close never waits for the
// stream handlers when it runs on an io thread of the runtime, but it does
// wait for the child (several seconds at most); destroying a session closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"
#include "platform/subprocess.hpp"

namespace vesko::subprocess {

struct SessionOptions {
    std::vector<std::string> argv;  // must not be empty; argv[0] names the program
    std::string cwd;                // empty: the parent's
    std::uint64_t max_stderr_bytes = 65536;
    // Non-empty: overrides merged into the parent's environment.
    std::unordered_map<std::string, std::string> env;
    // Names removed from the child's environment (after `env` is applied).
    std::vector<std::string> env_remove;
    bool raw_stdout = false;  // pipe mode: keep stdout as raw bytes
    // With use_job: address-space limit of each process in bytes; 0: none.
    std::uint64_t process_memory_limit = 0;
    // With use_job: most live processes in the job; 0: none. Not enforced on
    // this platform (there is no per-tree process limit without cgroups).
    std::uint32_t active_process_limit = 0;
    // Pipe mode: whatever of the child's tree is still alive when the session
    // closes is killed.
    bool use_job = false;
    bool pseudo_console = false;
    std::uint16_t columns = 80;  // 0 also means 80
    std::uint16_t rows = 24;     // 0 also means 24
    std::string exe;           // the program to execute; empty: argv[0]
    std::string command_line;  // non-empty: run instead of argv; requires exe
    // Most bytes of standard output kept unread (line queue or raw buffer).
    std::uint64_t max_buffered_stdout_bytes = 8u << 20;
    // As Options::isolate_processes; pipe mode only (a session on a pseudo
    // terminal is never isolated).
    bool isolate_processes = false;
};

enum class ReadStatus : std::uint8_t { data = 0, timeout = 1, closed = 2 };

struct ReadResult {
    ReadStatus status = ReadStatus::timeout;
    std::string text;  // empty unless status is data
};

class Session {
public:
    struct Impl;

    explicit Session(std::shared_ptr<Impl> impl) noexcept;
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Writes all bytes to the child's standard input. io_failure when the
    // session is closed or the write fails; empty bytes succeed while open.
    Expected<void, Error> write(std::string_view bytes);
    // The text, then "\n" as a second write.
    Expected<void, Error> write_line(std::string_view text);

    // The next complete stdout line (line mode), waiting up to timeout_ms.
    ReadResult read_stdout(std::uint32_t timeout_ms);
    // Everything buffered in raw mode (and in pseudo-terminal mode), waiting
    // up to timeout_ms for something to arrive.
    ReadResult read_stdout_raw(std::uint32_t timeout_ms);

    // A copy of the captured standard error (at most max_stderr_bytes).
    std::string stderr_text() const;

    // True while the session is open and the child has not exited.
    bool running();

    // Ends the session: the child's input is closed, then the child (and its
    // tree) is ended if it does not exit by itself. Returns the exit code (a
    // signal ends as 128 + its number), -1 when unknown. Later calls return
    // the same code at once.
    std::int32_t close();

    // The child's process id.
    std::uint32_t pid() const noexcept;

    // Bytes of standard output held unread right now (in line mode each
    // queued line also counts a small fixed overhead, so the figure tracks the
    // memory held and never passes max_buffered_stdout_bytes), and the total
    // of output bytes dropped because the owner did not read in time (line
    // mode only).
    std::uint64_t buffered_stdout_bytes() const;
    std::uint64_t dropped_stdout_bytes() const;

private:
    std::shared_ptr<Impl> impl_;
};

Expected<std::unique_ptr<Session>, Error> spawn(const SessionOptions& options);

// The text of the marker line queued in place of dropped output lines; it
// always begins with kDroppedLinesMarkerPrefix.
inline constexpr std::string_view kDroppedLinesMarkerPrefix = "[output dropped: ";
std::string dropped_lines_marker(std::uint64_t lines, std::uint64_t bytes);

}  // namespace vesko::subprocess
