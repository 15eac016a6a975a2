// Facts about the machine and the current user that text shown to a model or
// a user describes: the operating system's name and release, and the home
// directory from the password database.
#pragma once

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

}  // namespace vesko::os
