// Background shells: the shell commands the agent started with
// run_in_background, kept so that later tool calls can poll their output and
// end them. One registry per tool dispatcher; destroying it closes every shell
// still open.
//
// Each shell is a line-mode interactive child session; the registry keeps no
// output of its own. Unread lines wait in the session's bounded line queue
// (see subprocess_session.hpp: past its cap the oldest lines give way to a
// marker line), so a chatty command that nobody polls cannot grow memory
// without bound. One poll returns at most about 64 KiB of output and a note
// when more is waiting.
//
// One mutex guards the registry for the whole of every call, including the
// session closes of output, kill and the destructor, which can take seconds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/subprocess_session.hpp"

namespace vesko::bgshell {

enum class Status : std::uint8_t { running = 0, completed = 1, killed = 2, failed = 3 };

// "running", "completed", "killed", "failed"; "unknown" for any other value.
const char* status_name(Status status) noexcept;

struct Shell {
    std::string command;
    std::unique_ptr<subprocess::Session> session;
    Status status = Status::running;
    std::int32_t exit_code = -1;
    bool reaped = false;
};

struct ShellOutput {
    bool found = false;
    Status status = Status::failed;
    std::int32_t exit_code = -1;
    std::string out;
    std::string err;
};

// The note that ends a poll which left output queued.
inline constexpr std::string_view kTruncationNote =
    "\n[output truncated at 64 KiB \xE2\x80\x94 poll BashOutput again for more]\n";
inline constexpr std::size_t kPollOutputBytes = 65536;

class Registry {
public:
    Registry() = default;
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Starts the child (a line-mode session) and returns its id "bash_<n>";
    // empty when it could not be started (no number is used up then).
    std::string start(const std::string& command, const subprocess::SessionOptions& options);

    // The output since the last poll (at most one 64 KiB window, then the
    // note), the whole captured standard error, and the status. A shell whose
    // child has exited, or whose output has ended, is reaped when the poll
    // was not cut short: its session is closed and its exit code kept. Lines
    // that arrive while it closes are part of that poll; whatever still did
    // not fit is returned by the next polls.
    ShellOutput output(const std::string& id);

    // Closes the shell's session (when not yet reaped) and marks it killed.
    // False for an unknown id.
    bool kill(const std::string& id);

    // True while the shell's child has not exited (false for an unknown id
    // and once the shell was reaped or killed). Never consumes output.
    bool running(const std::string& id);

    // Bytes of standard output the shell's session holds unread (0 for an
    // unknown or reaped shell).
    std::uint64_t buffered_bytes(const std::string& id);

    // The options that run `command` through the shell of this platform
    // (/bin/bash -c, else /bin/sh -c; cmd.exe /d /s /c on Windows) in `cwd`.
    static subprocess::SessionOptions shell_options(const std::string& command,
                                                    const std::string& cwd = {});

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Shell>> shells_;
    std::uint64_t next_number_ = 1;
};

}  // namespace vesko::bgshell
