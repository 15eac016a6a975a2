/*
 * Sets console signal dispositions and tells whether a standard stream is a terminal.
 * install_interrupt_handler publishes the caller's flag through an atomic pointer, which its
 * SIGINT and SIGQUIT handler reads.
 */
#include "os/console.hpp"

#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace vesko::os {

void ignore_sigpipe() noexcept {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

bool is_terminal(int stream) noexcept { return ::isatty(stream) == 1; }

bool is_console(int stream) noexcept {
    struct termios t {};
    return ::isatty(stream) == 1 && ::tcgetattr(stream, &t) == 0;
}

namespace {

// Null until a handler is installed; a signal that finds it null sets nothing.
std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

void on_interrupt_signal(int) {
    if (std::atomic<bool>* flag = g_interrupt_flag.load(std::memory_order_relaxed)) {
        flag->store(true, std::memory_order_relaxed);
    }
}

}  // namespace

void install_interrupt_handler(std::atomic<bool>* flag) noexcept {
    // Stored before the handler is installed, so the first signal already finds the flag.
    g_interrupt_flag.store(flag);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking console reads see EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
}

}  // namespace vesko::os
