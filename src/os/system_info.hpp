// Facts about the machine and the current user that text shown to a model or
// a user describes: the operating system's name and release, and the home
// directory from the password database; and the processors this process may
// run on, which sizes its worker pools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesko::os {

// The system's name and release as `uname -sr` prints them
// ("Linux 6.1.0-18-amd64"); "Linux" when uname fails. On Windows the release
// from RtlGetVersion ("Windows 10.0.19045"), or "Windows".
std::string os_version();

// The home directory of the effective user from the password database; ""
// when there is no entry. On Windows the user's profile folder: USERPROFILE,
// else HOMEDRIVE + HOMEPATH, else the shell's known profile folder.
std::string password_home_dir();

// The processors the calling thread may run on (Linux: its affinity mask, so
// a process confined by taskset or a container's CPU set counts only those;
// Windows: the active processors); at least 1.
std::size_t available_cpus();

// Of `available` processors, those that no other runnable thread of the
// machine wants at the moment, going by the "procs_running" line of a
// /proc/stat text (which counts the caller's own thread too); at least 1, at
// most `available`; `available` when the text has no such line.
inline std::size_t idle_cpus_of(std::string_view proc_stat, std::size_t available) {
    constexpr std::string_view kKey = "procs_running ";
    std::size_t at = 0;
    if (!proc_stat.starts_with(kKey)) {
        at = proc_stat.find("\nprocs_running ");
        if (at == std::string_view::npos) return available;
        at += 1;
    }
    std::size_t running = 0;
    bool digits = false;
    for (std::size_t i = at + kKey.size(); i < proc_stat.size() && proc_stat[i] >= '0' && proc_stat[i] <= '9'; ++i) {
        running = running * 10 + static_cast<std::size_t>(proc_stat[i] - '0');
        digits = true;
        if (running > (std::size_t{1} << 32)) break;
    }
    if (!digits) return available;
    const std::size_t others = running > 0 ? running - 1 : 0;
    if (others >= available) return 1;
    return available - others;
}

// available_cpus() less those that other runnable threads want now (on Linux
// from /proc/stat; on Windows, where no such count is kept, all available
// ones); at least 1. Sizes work that is split across threads when it starts,
// so that a busy machine gets no more threads than it has room for.
std::size_t idle_cpus();

}  // namespace vesko::os
