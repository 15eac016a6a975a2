#include "os/console.hpp"

#include <csignal>
#include <unistd.h>

namespace vesko::os {

void ignore_sigpipe() noexcept {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

bool is_terminal(int stream) noexcept { return ::isatty(stream) == 1; }

}  // namespace vesko::os
