#include "os/thread.hpp"

#include <windows.h>

#include "os/win/error.hpp"

namespace vesko::os {
namespace {

std::string& name_slot() noexcept {
    thread_local std::string name;
    return name;
}

// SetThreadDescription exists from Windows 10 1607 on; looked up at run time
// so the program still starts where it is missing (the name is then only
// kept here, for logs and crash reports).
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription set_description() noexcept {
    static const SetDescription function = [] {
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        return kernel != nullptr ? reinterpret_cast<SetDescription>(
                                       reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                                 : nullptr;
    }();
    return function;
}

}  // namespace

// Windows keeps the whole name, so it is given whole.
void set_current_thread_name(std::string_view name) noexcept {
    try {
        name_slot().assign(name.data(), name.size());
        if (SetDescription set = set_description()) set(::GetCurrentThread(), win::widen(name).c_str());
    } catch (...) {
    }
}

const std::string& current_thread_name() noexcept { return name_slot(); }

std::uint64_t current_thread_id() noexcept { return ::GetCurrentThreadId(); }

std::uint64_t current_process_id() noexcept { return ::GetCurrentProcessId(); }

}  // namespace vesko::os
