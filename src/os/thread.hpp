// Thread identity on this platform: names and ids. Linux keeps at most 15
// bytes of a thread name, so the full name is also kept per thread for logs
// and crash reports. Windows keeps the whole name (SetThreadDescription, where
// the system has it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace vesko::os {

namespace detail {
// Windows: deletes `object` with `destroy` when the calling thread ends,
// through a fiber-local slot's callback (objects a thread registered go in the
// reverse order of registration).
void delete_at_thread_exit(void* object, void (*destroy)(void*));
}  // namespace detail

// The calling thread's own object of type T, made on first use and destroyed
// when the thread ends; `Tag` tells apart two objects of one type.
//
// A `thread_local` whose type has a destructor is read after it is freed on
// Windows: there the compiler keeps thread storage in blocks its runtime frees
// when the thread ends, before the C++ runtime runs the destructors of the
// objects in them. So on Windows the object lives on the heap, reached through
// a thread_local pointer (which has no destructor), and is deleted by the
// thread-exit callback. A trivially destructible type is a plain thread_local
// on both systems. The destructor of T must not reach other per-thread state.
template <class T, class Tag = T>
T& thread_object() {
#if defined(_WIN32)
    if constexpr (std::is_trivially_destructible_v<T>) {
        thread_local T value{};
        return value;
    } else {
        thread_local T* value = nullptr;
        if (value == nullptr) {
            auto made = std::make_unique<T>();
            detail::delete_at_thread_exit(made.get(), [](void* p) { delete static_cast<T*>(p); });
            value = made.release();
        }
        return *value;
    }
#else
    thread_local T value{};
    return value;
#endif
}

// Names the calling thread (the OS name is cut to 15 bytes on Linux).
void set_current_thread_name(std::string_view name) noexcept;

// The full name given with set_current_thread_name, or "" when none was.
const std::string& current_thread_name() noexcept;

// The kernel's id of the calling thread.
std::uint64_t current_thread_id() noexcept;

// The process id.
std::uint64_t current_process_id() noexcept;

}  // namespace vesko::os
