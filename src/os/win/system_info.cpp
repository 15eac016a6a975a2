#include "os/system_info.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "os/environment.hpp"
#include "os/win/error.hpp"

namespace vesko::os {

// RtlGetVersion tells the release the system really is; GetVersionExW
// answers what the program's manifest claims to support. It is looked up at
// run time, as ntdll's import library does not list it everywhere.
std::string os_version() {
    using GetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto get_version =
        ntdll != nullptr ? reinterpret_cast<GetVersionFunction>(
                               reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                         : nullptr;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (get_version == nullptr || get_version(&version) != 0) return "Windows";
    return "Windows " + std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) + "." +
           std::to_string(version.dwBuildNumber);
}

// The user's profile folder: USERPROFILE, then HOMEDRIVE + HOMEPATH, then the
// folder the shell knows as the profile.
std::string password_home_dir() {
    std::string home;
    if (get_env("USERPROFILE", home) && !home.empty()) return home;
    std::string drive;
    std::string path;
    if (get_env("HOMEDRIVE", drive) && get_env("HOMEPATH", path) && !drive.empty() && !path.empty())
        return drive + path;
    wchar_t* profile = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &profile) == S_OK) home = win::narrow(profile);
    ::CoTaskMemFree(profile);
    return home;
}

std::size_t available_cpus() {
    const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

std::size_t idle_cpus() { return available_cpus(); }

}  // namespace vesko::os
