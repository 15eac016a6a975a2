// Thread identity on this platform: names and ids. Linux keeps at most 15
// bytes of a thread name, so the full name is also kept per thread for logs
// and crash reports. Windows keeps the whole name (SetThreadDescription, where
// the system has it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesko::os {

// Names the calling thread (the OS name is cut to 15 bytes on Linux).
void set_current_thread_name(std::string_view name) noexcept;

// The full name given with set_current_thread_name, or "" when none was.
const std::string& current_thread_name() noexcept;

// The kernel's id of the calling thread.
std::uint64_t current_thread_id() noexcept;

// The process id.
std::uint64_t current_process_id() noexcept;

}  // namespace vesko::os
