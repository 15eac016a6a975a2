// The console on this platform: terminal detection and process-wide signal
// dispositions for the console.
#pragma once

namespace vesko::os {

// Writes to a closed pipe or socket must fail with EPIPE, not end the process.
void ignore_sigpipe() noexcept;

// True when the standard stream (0, 1 or 2) is a terminal.
bool is_terminal(int stream) noexcept;

}  // namespace vesko::os
