/*
 * Console and signal plumbing for POSIX terminals: repairing closed standard streams, taking over
 * standard input, terminal queries, and an interrupt path. install_interrupt_handler stores a flag
 * pointer and sets up a non-blocking self-pipe, which the SIGINT and SIGQUIT handler sets and
 * writes to. wait_for_input polls the input stream together with that pipe and returns interrupted
 * once the flag is set. The calls that exist for other platforms do nothing here.
 */
#include "os/console.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace vesko::os {

// Ignoring SIGPIPE makes a write to a closed pipe or socket fail with EPIPE instead of ending the
// process.
void ignore_sigpipe() noexcept {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void open_missing_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that fcntl reports as EBADF counts as closed; any other answer leaves
        // it alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, and the lower streams are open by
        // now, so the null device lands on `fd` itself.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// Moves the real standard input to a close-on-exec copy numbered 3 or higher, so the copy never
// takes a standard number, and puts the null device on descriptor 0 so children no longer read it.
// On any failure an empty handle is returned.
FileHandle take_standard_input() noexcept {
    const int copy = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return FileHandle();
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) {
        ::close(copy);
        return FileHandle();
    }
    // dup2 leaves descriptor 0 inheritable, as standard input must be.
    const bool moved = ::dup2(null_fd, 0) == 0;
    ::close(null_fd);
    if (!moved) {
        ::close(copy);
        return FileHandle();
    }
    return FileHandle(copy);
}

bool is_terminal(int stream) noexcept { return ::isatty(stream) == 1; }

bool is_console(int stream) noexcept {
    struct termios t {};
    return ::isatty(stream) == 1 && ::tcgetattr(stream, &t) == 0;
}

// Returns 0 unless the stream is a terminal in canonical (line-editing) mode, where lines are held
// to a fixed length.
std::size_t terminal_line_limit(int stream) noexcept {
    struct termios t {};
    if (::isatty(stream) != 1 || ::tcgetattr(stream, &t) != 0 || (t.c_lflag & ICANON) == 0) return 0;
    return 4095;
}

bool input_ready(int stream) noexcept {
    pollfd p{stream, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A hang-up also counts as ready, so the next read sees the end of input.
    return ready > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

void discard_typed_input(int stream) noexcept {
    if (::isatty(stream) == 1) ::tcflush(stream, TCIFLUSH);
}

namespace {

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
// The pipe the handler writes to; both ends non-blocking, -1 before installation.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

void on_interrupt_signal(int) {
    const int saved_errno = errno;
    if (std::atomic<bool>* flag = g_interrupt_flag.load(std::memory_order_relaxed)) {
        flag->store(true, std::memory_order_relaxed);
    }
    if (const int fd = g_wake_write.load(std::memory_order_relaxed); fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe is already awake
    }
    errno = saved_errno;
}

void drain(int fd) noexcept {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

// If the wake pipe could not be made, only the stream is polled; an interrupt then shows up as
// EINTR, and the flag check at the top of the loop returns interrupted.
InputWait wait_for_input(int stream, const std::atomic<bool>& flag) noexcept {
    const int wake = g_wake_read.load();
    for (;;) {
        if (flag.load()) return InputWait::interrupted;
        pollfd fds[2] = {{stream, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, wake >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return InputWait::error;
        }
        if (wake >= 0 && (fds[1].revents & POLLIN) != 0) {
            drain(wake);
            continue;  // the flag decides: a cleared one means an old interrupt
        }
        if (fds[0].revents != 0) return InputWait::ready;
    }
}

void install_interrupt_handler(std::atomic<bool>* flag) noexcept {
    g_interrupt_flag.store(flag);
    if (g_wake_write.load() < 0) {
        int ends[2];
        // The pipe is made only once. If that fails there is no wake pipe, and waits rely on EINTR
        // alone.
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_wake_read.store(ends[0]);
            g_wake_write.store(ends[1]);
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking console reads see EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

void use_utf8_standard_streams() noexcept {}

bool oem_text_to_utf8(std::string_view, std::string&) { return false; }

}  // namespace vesko::os
