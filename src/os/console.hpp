// The console on this platform: terminal detection and process-wide signal
// dispositions for the console.
#pragma once

#include <atomic>

namespace vesko::os {

// Writes to a closed pipe or socket must fail with EPIPE, not end the process.
void ignore_sigpipe() noexcept;

// True when the standard stream (0, 1 or 2) is a terminal.
bool is_terminal(int stream) noexcept;

// True when the standard stream is a terminal whose mode can be read.
bool is_console(int stream) noexcept;

// Ctrl-C (SIGINT) and Ctrl-\ (SIGQUIT, in place of Ctrl-Break) set `*flag`
// and nothing else: the handler only stores to the lock-free atomic, which is
// safe in a signal handler; the run loops poll the flag. Installed without
// SA_RESTART, so a blocking read of the console returns EINTR. `flag` must
// outlive the process.
void install_interrupt_handler(std::atomic<bool>* flag) noexcept;

}  // namespace vesko::os
