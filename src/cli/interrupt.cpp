/*
 * Holds the process-wide interrupt flag and active-session slot as statics created on first use,
 * and installs the handler that sets the flag.
 */
#include "cli/interrupt.hpp"

#include "os/console.hpp"

namespace vesko::cli {

std::atomic<bool>& interrupt_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<vesko::query::Session*>& active_session_slot() {
    static std::atomic<vesko::query::Session*> slot{nullptr};
    return slot;
}

void install_console_control_handler() {
    // The static's initializer runs once, even when several threads make the first call together.
    static const bool installed = [] {
        vesko::os::install_interrupt_handler(&interrupt_flag());
        return true;
    }();
    (void)installed;
}

}  // namespace vesko::cli
