// The shells of this platform. The POSIX shell stands where cmd.exe stands on
// other platforms: command texts run as `<shell> -c <text>`, with /bin/bash
// where it exists, else /bin/sh. PowerShell is `pwsh`, then `powershell`,
// looked up on PATH; most machines have neither. The null device is
// /dev/null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesko::os {

// "/bin/bash" when it is an executable file, else "/bin/sh". Decided once.
const std::string& posix_shell_path();

// {posix_shell_path(), "-c", command}: the argument vector that runs the
// command text through the POSIX shell.
std::vector<std::string> shell_command_argv(std::string_view command);

// The full path of `pwsh`, else of `powershell`, on `path_list` (a ":" list;
// only absolute entries are searched); empty when neither is found. The
// overload without a list reads PATH now.
std::string powershell_path(std::string_view path_list);
std::string powershell_path();

// "/dev/null".
inline constexpr const char* kNullDevice = "/dev/null";

}  // namespace vesko::os
