// Programs on a pseudo terminal: the stand-in for a pseudo console. The child
// runs in a new session whose controlling terminal is the slave side, with the
// slave on its standard input, output and error; the parent keeps the master,
// which carries both directions (what the child prints is read from it, what
// is written to it is the child's keyboard input).
//
// The terminal size is set before the child starts (0 columns means 80, 0
// rows means 24). Closing the master hangs the terminal up: the kernel sends
// SIGHUP to the session, and reads of the slave see end of input.
#pragma once

#include <cstdint>

#include "os/files.hpp"
#include "os/process.hpp"

namespace vesko::os {

struct PtyChild {
    FileHandle master;     // close-on-exec; non-blocking when asked for
    ChildProcess process;  // session leader; its group id equals its pid
};

// Opens a pseudo terminal of the given size and starts `request` on it. The
// request's controlling terminal and standard streams are set here (any
// stdin/stdout/stderr descriptors in it are ignored); the parent's copy of
// the slave is closed before this returns, so end of input on the master
// means that every process on the terminal has let go of it. With
// `nonblocking_master`, reads and writes of the master never block.
// Returns 0 or the errno of the step that failed (`failure` tells which).
int spawn_on_pty(SpawnRequest request, std::uint16_t columns, std::uint16_t rows,
                 bool nonblocking_master, PtyChild& out, SpawnFailure* failure = nullptr);

// The byte that ends the input of a terminal in canonical mode (Ctrl-D): a
// program reading the slave sees end of input, as if its input were closed.
inline constexpr char kTerminalEndOfInput = '\x04';

// SIGHUP: what a program on a terminal gets when the terminal goes away.
int hang_up_signal() noexcept;

// Sends `signal` to every process of the process group `group` (> 0).
// Returns 0 or the errno (ESRCH when the group is empty).
int signal_process_group(int group, int signal) noexcept;

}  // namespace vesko::os
