// Facts about the machine and the current user that text shown to a model or
// a user describes: the operating system's name and release, and the home
// directory from the password database; and the processors this process may
// run on, which sizes its worker pools.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace vesko::os
