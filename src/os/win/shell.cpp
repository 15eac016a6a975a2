#include "os/shell.hpp"

#include <windows.h>

#include "os/environment.hpp"
#include "os/win/error.hpp"

namespace vesko::os {
namespace {

// The system folder (C:\Windows\System32), from the system itself: never
// the current folder, the program's folder or PATH, where anyone could have
// put a program of the same name.
std::string system_folder() {
    wchar_t buffer[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "C:\\Windows\\System32";
    return win::narrow(std::wstring_view(buffer, length));
}

bool is_file(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(win::long_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// "C:\..." or "\\server\share\...": a folder named the same from every
// current folder. "C:folder" and "\folder" depend on the current drive or
// folder and are not.
bool is_absolute(std::string_view folder) noexcept {
    if (folder.size() >= 3 && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) {
        const char drive = folder[0];
        return (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    }
    return folder.size() >= 3 && (folder[0] == '\\' || folder[0] == '/') && (folder[1] == '\\' || folder[1] == '/');
}

}  // namespace

const std::string& posix_shell_path() {
    static const std::string path = system_folder() + "\\cmd.exe";
    return path;
}

// The process layer quotes the whole command line; cmd.exe's /s /c then
// strips the one pair of quotes around what follows /c and runs the rest of
// the line as it is, so the command text reaches cmd.exe unchanged. /d skips
// the AutoRun commands of the registry.
std::vector<std::string> shell_command_argv(std::string_view command) {
    return {posix_shell_path(), "/d", "/s", "/c", std::string(command)};
}

// Windows PowerShell where the system has it, else PowerShell 7 (pwsh.exe)
// from an absolute PATH entry (";"-separated, entries may be quoted).
std::string powershell_path(std::string_view path_list) {
    const std::string system = system_folder() + "\\WindowsPowerShell\\v1.0\\powershell.exe";
    if (is_file(system)) return system;
    while (!path_list.empty()) {
        const std::size_t end = path_list.find(';');
        std::string_view folder = path_list.substr(0, end);
        path_list = end == std::string_view::npos ? std::string_view() : path_list.substr(end + 1);
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
            folder = folder.substr(1, folder.size() - 2);
        while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.remove_suffix(1);
        if (!is_absolute(folder)) continue;
        std::string candidate(folder);
        if (candidate.back() != '\\' && candidate.back() != '/') candidate += '\\';
        candidate += "pwsh.exe";
        if (is_file(candidate)) return candidate;
    }
    return {};
}

std::string powershell_path() {
    std::string path;
    get_env("PATH", path);
    return powershell_path(path);
}

}  // namespace vesko::os
