// The interrupt state of the process: the flag that Ctrl-C sets and the slot
// of the engine session that is running. The console control handler only
// sets the flag (it runs in signal context); the run loops poll the flag at
// least every 500 ms and stop the session in the slot themselves.
#pragma once

#include <atomic>

namespace vesko::query {
class Session;
}

namespace vesko::cli {

std::atomic<bool>& interrupt_flag();
std::atomic<vesko::query::Session*>& active_session_slot();

// Installs the handler for Ctrl-C and Ctrl-\ (once; later calls do nothing).
void install_console_control_handler();

}  // namespace vesko::cli
