/*
 * Reports facts about the host and the current user: kernel name and release, the home directory
 * from the password database, and CPU counts. idle_cpus reads /proc/stat whole and leaves the
 * parsing to idle_cpus_of. It falls back to the available count when the file cannot be opened.
 */
#include "os/system_info.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace vesko::os {

std::string os_version() {
    struct utsname name {};
    // When uname fails a fixed name is returned.
    if (uname(&name) != 0) return "Linux";
    std::string text = name.sysname;
    if (name.release[0] != '\0') {
        text += ' ';
        text += name.release;
    }
    return text;
}

std::string password_home_dir() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no size hint; 16384 bytes are used then.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (true) {
        int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles (16384, 32768, …) up to 1 MiB.
        // Past that the error ends the loop with an empty result.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
        return found->pw_dir;
    }
}

std::size_t available_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the CPUs this process may run on, which can be fewer than the
    // machine has. hardware_concurrency is the fallback, and 1 when it reports 0.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

std::size_t idle_cpus() {
    const std::size_t available = available_cpus();
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return available;
    // At most 16384 bytes are read; a longer file is cut off there.
    std::string text(16384, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(used);
    return idle_cpus_of(text, available);
}

}  // namespace vesko::os
