// Programs on a pseudo terminal: the stand-in for a pseudo console. The child
// runs in a new session whose controlling terminal is the slave side, with the
// slave on its standard input, output and error; the parent keeps the master,
// which carries both directions (what the child prints is read from it, what
// is written to it is the child's keyboard input).
//
// The terminal size is set before the child starts (0 columns means 80, 0
// rows means 24). Closing the master hangs the terminal up: the kernel sends
// SIGHUP to the session, and reads of the slave see end of input.
//
// On Windows a pseudo console (ConPTY) stands behind the master, a duplex
// pipe: what the programs on the console write arrives as VT sequences, and
// what is written to the master is their keyboard input. Closing the master
// closes the console, which ends the programs still on it; once every
// program started on the console has ended and its output has gone quiet,
// the console closes by itself and reads of the master see the end of input
// (0). Systems without pseudo consoles give ENOSYS.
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
// On Windows Ctrl-Z, which a console program reading a line takes as the end
// of its input once the line ends.
#if defined(_WIN32)
inline constexpr char kTerminalEndOfInput = '\x1a';
#else
inline constexpr char kTerminalEndOfInput = '\x04';
#endif

// Asks every process of the process group `group` (> 0) for `intent`; a
// terminal's programs get Intent::hang_up when it goes away. Returns 0 or
// the error number (ESRCH when the group is empty). On Windows the group is
// a child's pid: interrupt types Ctrl-C on its pseudo console (or sends
// Ctrl-Break to its group), the other intents end its job.
int signal_process_group(int group, Intent intent) noexcept;

}  // namespace vesko::os
