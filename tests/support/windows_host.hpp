// Facts about the Windows host a test runs on, and the text of its paths. Wine runs most of the
// platform faithfully enough to test, but not all of it (access lists read
// back, PowerShell, TLS trust, reparse points): a test of those skips under
// Wine and says why, rather than passing on evidence that is none.
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max stay usable beside this header
#endif
#include <windows.h>

#include <filesystem>
#include <string>

namespace vesko::testing {

// True when the program runs under Wine: its ntdll exports wine_get_version,
// which Windows' ntdll has not.
inline bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The UTF-8 text of a path, as the platform layer takes paths here.
// path::string() converts through the ANSI code page and does not give
// the bytes of a name beyond it back.
inline std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace vesko::testing

#endif
