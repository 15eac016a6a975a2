#include "platform/bgshell.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "os/shell.hpp"
#include "platform/thread_start.hpp"

namespace vesko::bgshell {

const char* status_name(Status status) noexcept {
    switch (status) {
        case Status::running: return "running";
        case Status::completed: return "completed";
        case Status::killed: return "killed";
        case Status::failed: return "failed";
    }
    return "unknown";
}

namespace {

void reap(Shell& shell) {
    shell.exit_code = shell.session->close();
    shell.reaped = true;
}

}  // namespace

// The open shells are closed side by side: each close may wait for its child
// to exit and then end its tree, so one after another the waits would add up
// (a session with several servers running would hold the exit for seconds
// per server).
Registry::~Registry() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::thread> closers;
    for (auto& [id, shell] : shells_) {
        if (shell->reaped) continue;
        Shell* open = shell.get();
        try {
            closers.push_back(spawn_worker_thread("bgshell.close", [open] { reap(*open); }));
        } catch (...) {
            reap(*open);
        }
    }
    for (std::thread& closer : closers) closer.join();
    shells_.clear();
}

subprocess::SessionOptions Registry::shell_options(const std::string& command,
                                                   const std::string& cwd) {
    subprocess::SessionOptions options;
    options.argv = os::shell_command_argv(command);
    options.cwd = cwd;
    return options;
}

std::string Registry::start(const std::string& command, const subprocess::SessionOptions& options) {
    auto spawned = subprocess::spawn(options);
    if (!spawned) return {};
    auto shell = std::make_unique<Shell>();
    shell->command = command;
    shell->session = std::move(*spawned);
    std::lock_guard<std::mutex> lock(mutex_);
    std::string id = "bash_" + std::to_string(next_number_++);
    shells_.emplace(id, std::move(shell));
    return id;
}

namespace {

struct Collected {
    bool ended = false;      // the session reported the end of its output
    bool truncated = false;  // the window filled; lines stay queued
};

// Takes queued lines without waiting, each followed by "\n", until the poll
// window is full (then the note is appended) or nothing is queued.
Collected collect_lines(subprocess::Session& session, std::string& out) {
    Collected c;
    while (out.size() < kPollOutputBytes) {
        subprocess::ReadResult line = session.read_stdout(0);
        if (line.status != subprocess::ReadStatus::data) {
            c.ended = line.status == subprocess::ReadStatus::closed;
            return c;
        }
        out += line.text;
        out += '\n';
    }
    out += kTruncationNote;
    c.truncated = true;
    return c;
}

}  // namespace

ShellOutput Registry::output(const std::string& id) {
    ShellOutput result;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shells_.find(id);
    if (it == shells_.end()) return result;
    result.found = true;
    Shell& shell = *it->second;
    subprocess::Session& session = *shell.session;
    if (!shell.reaped) {
        const Collected c = collect_lines(session, result.out);
        if (!c.truncated && (c.ended || !session.running())) {
            reap(shell);
            if (shell.status == Status::running) {
                shell.status = shell.exit_code == 0 ? Status::completed : Status::failed;
            }
            // Lines that arrived while the session was closing (the child's
            // last words, a descendant's output) are delivered too.
            if (!c.ended) collect_lines(session, result.out);
        }
    } else {
        // The closed session still holds what did not fit into the poll
        // that reaped the shell; nothing new arrives.
        collect_lines(session, result.out);
    }
    result.err = session.stderr_text();
    result.status = shell.status;
    result.exit_code = shell.exit_code;
    return result;
}

bool Registry::kill(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shells_.find(id);
    if (it == shells_.end()) return false;
    Shell& shell = *it->second;
    if (!shell.reaped) reap(shell);
    shell.status = Status::killed;
    return true;
}

bool Registry::running(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shells_.find(id);
    if (it == shells_.end() || it->second->reaped) return false;
    return it->second->session->running();
}

std::uint64_t Registry::buffered_bytes(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shells_.find(id);
    if (it == shells_.end() || it->second->reaped) return 0;
    return it->second->session->buffered_stdout_bytes();
}

}  // namespace vesko::bgshell
