#include "os/thread.hpp"

#include <windows.h>

#include <memory>
#include <utility>
#include <vector>

#include "os/win/error.hpp"

namespace vesko::os {
namespace {

struct NameTag;
std::string& name_slot() noexcept { return thread_object<std::string, NameTag>(); }

// What a thread registered to delete when it ends, newest last.
using ExitList = std::vector<std::pair<void*, void (*)(void*)>>;

// The fiber-local slot's callback, called as the thread ends with the list
// the thread stored. An object's destructor may register another object;
// it goes on the same list and is deleted in turn.
void WINAPI run_exit_list(void* data) {
    auto* list = static_cast<ExitList*>(data);
    if (list == nullptr) return;
    while (!list->empty()) {
        const auto [object, destroy] = list->back();
        list->pop_back();
        destroy(object);
    }
    delete list;
}

DWORD exit_slot() noexcept {
    static const DWORD slot = ::FlsAlloc(&run_exit_list);
    return slot;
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

namespace detail {

// Without a slot (the process ran out of them) the object is never deleted:
// it lives as long as the process, which is safe where a thread_local's
// destructor would not be.
void delete_at_thread_exit(void* object, void (*destroy)(void*)) {
    const DWORD slot = exit_slot();
    if (slot == FLS_OUT_OF_INDEXES) return;
    auto* list = static_cast<ExitList*>(::FlsGetValue(slot));
    if (list == nullptr) {
        auto made = std::make_unique<ExitList>();
        if (!::FlsSetValue(slot, made.get())) return;
        list = made.release();
    }
    list->emplace_back(object, destroy);
}

}  // namespace detail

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
