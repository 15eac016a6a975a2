/*
 * Picks shell programs: a POSIX shell that runs `-c` command lines, and a PowerShell found on a
 * PATH list.
 */
#include "os/shell.hpp"

#include "os/process.hpp"

namespace vesko::os {
const std::string& posix_shell_path() {
    // Chosen once per process, on the first call: bash when it is executable, otherwise /bin/sh.
    static const std::string path = is_executable_file("/bin/bash") ? "/bin/bash" : "/bin/sh";
    return path;
}

std::vector<std::string> shell_command_argv(std::string_view command) {
    return {posix_shell_path(), "-c", std::string(command)};
}

std::string powershell_path(std::string_view path_list) {
    std::string found = find_program_on_path("pwsh", path_list);
    // pwsh wins; powershell is searched only when pwsh is not found.
    if (found.empty()) found = find_program_on_path("powershell", path_list);
    return found;
}

std::string powershell_path() {
    std::string path;
    get_env("PATH", path);
    return powershell_path(path);
}

}  // namespace vesko::os
