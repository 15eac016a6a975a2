#include "os/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vesko::os {
namespace {
// Keeps the full name per thread, since the kernel name set below is cut short.
std::string& name_slot() noexcept {
    thread_local std::string name;
    return name;
}
}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
    // If the copy fails to allocate, the stored name stays as it was, but the kernel name is still
    // set.
    try {
        name_slot().assign(name.data(), name.size());
    } catch (...) {
    }
    char buf[16];
    // pthread_setname_np takes at most 16 bytes including the terminator, so the name is cut to 15
    // characters.
    std::size_t n = name.size() < 15 ? name.size() : 15;
    for (std::size_t i = 0; i < n; ++i) buf[i] = name[i];
    buf[n] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

const std::string& current_thread_name() noexcept { return name_slot(); }

std::uint64_t current_thread_id() noexcept {
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

std::uint64_t current_process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace vesko::os
