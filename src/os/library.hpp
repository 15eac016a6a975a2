// Shared libraries opened at run time: a library the program is not linked
// against (libcurl, libcrypto, libsimdjson), opened by its file name at the
// first call that needs it, and the addresses of its exported C symbols.
//
// A library once opened stays loaded until the process ends, so every
// address handed out stays valid; there is no close. Nothing here throws or
// prompts: a library that is missing, or whose own dependencies are, simply
// does not load, and the caller falls back as it would without it.
#pragma once

#include <string>
#include <string_view>

namespace vesko::os {

// An opened library. Copies name the same library.
class SharedLibrary {
public:
    SharedLibrary() = default;

    // False when the library could not be loaded.
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // The address of the exported symbol `name`, or null (also when the
    // library is not loaded). Look up C names only: a C++ name is mangled
    // differently on each platform's ABI.
    void* address(const char* name) const noexcept;

    // The symbol as a function pointer of type Function, or null.
    template <typename Function>
    Function function(const char* name) const noexcept {
        return reinterpret_cast<Function>(address(name));
    }

private:
    friend SharedLibrary load_library(std::string_view, std::string*) noexcept;
    friend SharedLibrary loaded_library(std::string_view) noexcept;
    explicit SharedLibrary(void* handle) noexcept : handle_(handle) {}

    void* handle_ = nullptr;  // the system's handle (dlopen's, or an HMODULE)
};

// Opens the library `file_name` (UTF-8). A bare file name is searched for
// where the system keeps libraries: POSIX uses the dynamic loader's path
// (dlopen with RTLD_LAZY | RTLD_LOCAL: its functions are bound at their first
// call, and its symbols serve only look-ups through this handle); Windows looks in the program's folder and the system
// folder, never in the current directory or on PATH, where a planted DLL
// could stand. On failure returns an empty handle and, when `why` is given,
// puts the system's reason there.
SharedLibrary load_library(std::string_view file_name, std::string* why = nullptr) noexcept;

// The library `file_name` when the process has it loaded already (for
// instance as what another library needs), else an empty handle: nothing is
// loaded by this call.
SharedLibrary loaded_library(std::string_view file_name) noexcept;

}  // namespace vesko::os
