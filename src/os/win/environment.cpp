#include "os/environment.hpp"

#include <windows.h>

#include <cstdlib>

#include "os/win/wide_text.hpp"

namespace vesko::os {

namespace {

bool valid_name(const std::wstring& name) noexcept { return !name.empty() && name.find(L'=') == std::wstring::npos; }

}  // namespace

// Through the C runtime, which updates its own copy (what getenv reads) and
// the process's block (what GetEnvironmentVariableW reads and a child gets)
// together. The runtime keeps no empty values: an empty `value` removes the
// variable, so a later get_env finds it unset.
bool set_env(const std::string& name, const std::string& value) noexcept {
    try {
        const std::wstring wide_name = win::wide_from_utf8(name);
        if (!valid_name(wide_name)) return false;
        return ::_wputenv_s(wide_name.c_str(), win::wide_from_utf8(value).c_str()) == 0;
    } catch (...) {
        return false;
    }
}

void unset_env(const std::string& name) noexcept {
    try {
        const std::wstring wide_name = win::wide_from_utf8(name);
        if (valid_name(wide_name)) ::_wputenv_s(wide_name.c_str(), L"");
    } catch (...) {
    }
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return out;
    // "NAME=VALUE\0NAME=VALUE\0\0". Entries that start with '=' are the
    // system's own (the current folder of each drive); the C runtime leaves
    // them out of its environment too.
    for (const wchar_t* entry = block; *entry != L'\0';) {
        const std::wstring_view text(entry);
        if (text.front() != L'=') out.push_back(win::utf8_from_wide(text));
        entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

bool get_env(const std::string& name, std::string& value) {
    const std::wstring wide_name = win::wide_from_utf8(name);
    if (!valid_name(wide_name)) return false;
    std::wstring wide(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), wide.data(), static_cast<DWORD>(wide.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
            value.clear();
            return true;
        }
        if (length < wide.size()) {  // the value, without its terminating NUL
            wide.resize(length);
            value = win::utf8_from_wide(wide);
            return true;
        }
        wide.resize(length);  // the size it needs, with the NUL
    }
}

// Nothing to hide. On Linux the block a process starts with stays readable
// by every process of the same user (/proc/<pid>/environ) beside the values
// the process goes on using, so that copy can be blanked. Windows keeps a
// process's environment in one block, the live one: a reader has to open
// the process for memory reads, and it finds there the values the process
// still needs, which cannot be blanked without losing them.
void hide_initial_environment_values(const std::vector<std::string>&) {}

}  // namespace vesko::os
