#include "os/library.hpp"

#include <windows.h>

#include "os/win/wide_text.hpp"

namespace vesko::os {

void* SharedLibrary::address(const char* name) const noexcept {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

namespace {

// The search of a bare name: the program's folder and System32 (for the
// library and for the libraries it needs in turn), never the current
// directory or PATH. A name with a folder opens that file, whose folder is
// searched for what it needs.
HMODULE load_searched(const std::wstring& name) noexcept {
    if (name.find_first_of(L"\\/") == std::wstring::npos)
        return ::LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    wchar_t full[MAX_PATH * 4];
    const DWORD length = ::GetFullPathNameW(name.c_str(), MAX_PATH * 4, full, nullptr);
    if (length == 0 || length >= MAX_PATH * 4) return nullptr;
    return ::LoadLibraryExW(full, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

}  // namespace

SharedLibrary load_library(std::string_view file_name, std::string* why) noexcept {
    try {
        const std::wstring name = win::wide_from_utf8(file_name);
        // A library that cannot be mapped must fail the call, not raise a
        // dialog box on the user's desktop.
        DWORD previous_mode = 0;
        const bool mode_set = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
        HMODULE handle = name.empty() ? nullptr : load_searched(name);
        const DWORD error = name.empty() ? ERROR_INVALID_NAME : ::GetLastError();
        if (mode_set) ::SetThreadErrorMode(previous_mode, nullptr);
        if (handle == nullptr && why != nullptr) *why = win::error_message(error);
        return SharedLibrary(handle);
    } catch (...) {  // out of memory for the name or the reason
        return SharedLibrary();
    }
}

SharedLibrary loaded_library(std::string_view file_name) noexcept {
    try {
        const std::wstring name = win::wide_from_utf8(file_name);
        return SharedLibrary(name.empty() ? nullptr : ::GetModuleHandleW(name.c_str()));
    } catch (...) {
        return SharedLibrary();
    }
}

}  // namespace vesko::os
