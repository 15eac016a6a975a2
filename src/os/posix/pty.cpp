/*
 * Starts a program on a fresh pseudo terminal and signals whole process groups. spawn_on_pty opens
 * the pty, can make the master non-blocking, and hands the slave to spawn_process as the
 * controlling terminal. On success the caller gets the master and the ChildProcess in `out`; on
 * failure `failure` also records the step.
 */
#include "os/pty.hpp"
#include "os/posix/intent.hpp"

#include <cerrno>
#include <csignal>
#include <utility>


namespace vesko::os {

int spawn_on_pty(SpawnRequest request, std::uint16_t columns, std::uint16_t rows,
                 bool nonblocking_master, PtyChild& out, SpawnFailure* failure) {
    PtyPair pty;
    if (int rc = open_pty(columns, rows, pty)) {
        if (failure) *failure = SpawnFailure{rc, SpawnStage::setup};
        return rc;
    }
    if (nonblocking_master) {
        if (int rc = set_nonblocking(pty.master.fd(), true)) {
            if (failure) *failure = SpawnFailure{rc, SpawnStage::setup};
            return rc;
        }
    }
    request.controlling_terminal_fd = pty.slave.fd();
    // Invalid standard streams make the child use the controlling terminal for all three.
    request.stdin_fd = -1;
    request.stdout_fd = -1;
    request.stderr_fd = -1;
    ChildProcess child;
    int rc = spawn_process(request, child, failure);
    // The child has its own copies of the slave (or never started); the parent
    // holds only the master from here on.
    pty.slave.close();
    if (rc != 0) return rc;
    out.master = std::move(pty.master);
    out.process = std::move(child);
    return 0;
}

int signal_process_group(int group, Intent intent) noexcept {
    if (group <= 0) return EINVAL;
    // A negative pid makes kill signal every member of that process group.
    return ::kill(-group, signal_of(intent)) == 0 ? 0 : errno;
}

}  // namespace vesko::os
