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

// The path that UTF-8 `text` names.
inline std::filesystem::path utf8_path_of(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The name the system keeps for the calling thread (GetThreadDescription,
// looked up where the system has it); empty where it has none.
inline std::string current_thread_description() {
    using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const Get get = reinterpret_cast<Get>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get == nullptr) return {};
    PWSTR text = nullptr;
    if (FAILED(get(::GetCurrentThread(), &text)) || text == nullptr) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string name(length > 0 ? static_cast<std::size_t>(length) : 1u, '\0');
    if (length > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, name.data(), length, nullptr, nullptr);
    name.pop_back();  // the terminating NUL
    ::LocalFree(text);
    return name;
}

// The string SID ("S-1-5-21-...") of the user of this process's token; empty
// when it cannot be read.
inline std::string token_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::string sid;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        using ToText = BOOL(WINAPI*)(PSID, LPSTR*);
        const auto to_text = reinterpret_cast<ToText>(reinterpret_cast<void*>(
            ::GetProcAddress(::LoadLibraryW(L"advapi32.dll"), "ConvertSidToStringSidA")));
        LPSTR text = nullptr;
        if (to_text != nullptr && to_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            sid = text;
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return sid;
}

// The path of this program, as the system reports it (GetModuleFileNameW).
inline std::filesystem::path own_program_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return std::filesystem::path(buffer);
}

}  // namespace vesko::testing

#endif
