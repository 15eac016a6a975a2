// The POSIX signal that carries each intent of the platform layer's face.
#pragma once

#include <csignal>

#include "os/native.hpp"

namespace vesko::os {

constexpr int signal_of(Intent intent) noexcept {
    switch (intent) {
        case Intent::interrupt: return SIGINT;
        case Intent::terminate: return SIGTERM;
        case Intent::kill: return SIGKILL;
        case Intent::hang_up: return SIGHUP;
    }
    return SIGTERM;
}

}  // namespace vesko::os
