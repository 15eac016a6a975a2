// The shells of this platform. On POSIX the POSIX shell stands where cmd.exe
// stands on Windows: command texts run as `<shell> -c <text>`, with /bin/bash
// where it exists, else /bin/sh. On Windows they run through cmd.exe from the
// system folder, as `cmd.exe /d /s /c <text>`. PowerShell is `pwsh`, then
// `powershell`, looked up on PATH on POSIX, where most machines have neither;
// on Windows it is the system's Windows PowerShell, else pwsh.exe on PATH. The
// null device is /dev/null, NUL on Windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesko::os {

// "/bin/bash" when it is an executable file, else "/bin/sh". On Windows the
// full path of cmd.exe in the system folder (GetSystemDirectoryW), never one
// found in the current folder or on PATH. Decided once.
const std::string& posix_shell_path();

// {posix_shell_path(), "-c", command}: the argument vector that runs the
// command text through the POSIX shell. On Windows {cmd.exe, "/d", "/s",
// "/c", command}.
std::vector<std::string> shell_command_argv(std::string_view command);

// The full path of `pwsh`, else of `powershell`, on `path_list` (a ":" list;
// only absolute entries are searched); empty when neither is found. On
// Windows: <system folder>\WindowsPowerShell\v1.0\powershell.exe when it
// exists, else pwsh.exe on `path_list` (a ";" list; only absolute entries).
// The overload without a list reads PATH now.
std::string powershell_path(std::string_view path_list);
std::string powershell_path();

// The null device: "/dev/null", or "NUL" on Windows.
#if defined(_WIN32)
inline constexpr const char* kNullDevice = "NUL";
#else
inline constexpr const char* kNullDevice = "/dev/null";
#endif

}  // namespace vesko::os
