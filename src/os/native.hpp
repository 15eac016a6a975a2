// The types every header of the platform layer shares, the same names on
// each platform: the handle of an open file, pipe or terminal, the error
// numbers the layer returns, and what a caller asks of a child process in
// place of a POSIX signal.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vesko::os {

// An open file, pipe or terminal as the system names it: a descriptor on
// POSIX, a HANDLE (a pointer-sized value) on Windows. The layer's objects
// own them (FileHandle); a bare NativeHandle is borrowed.
#if defined(_WIN32)
using NativeHandle = void*;
inline NativeHandle invalid_handle() noexcept { return reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)); }
#else
using NativeHandle = int;
constexpr NativeHandle invalid_handle() noexcept { return -1; }
#endif

// The handle of standard input (0), output (1) or error (2) of this process.
#if defined(_WIN32)
NativeHandle standard_handle(int stream) noexcept;
#else
constexpr NativeHandle standard_handle(int stream) noexcept { return stream; }
#endif

// A socket as the system names it: a descriptor on POSIX, a SOCKET (an
// unsigned pointer-sized value) on Windows; the same type libcurl calls
// curl_socket_t.
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kInvalidSocket = ~static_cast<NativeSocket>(0);
#else
using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;
#endif

// Errors. Every function of the layer that can fail returns 0 or an error
// number of the C library's <cerrno> space (ENOENT, EEXIST, EACCES, EAGAIN,
// EPIPE, ...) on both platforms: the POSIX side passes errno on, the Windows
// side translates what GetLastError() said into the same numbers, so a
// caller's comparisons mean one thing everywhere. The numbers carry as a
// std::error_code in the generic category.
inline std::error_code error_code(int error) noexcept { return {error, std::generic_category()}; }

// The text of an error number ("No such file or directory").
std::string error_text(int error);

// What a caller asks of a running child. POSIX sends the matching signal
// (SIGINT, SIGTERM, SIGKILL, SIGHUP); Windows has no signals, and ends the
// child (and its job) with TerminateProcess for terminate, kill and hang_up,
// and sends a console Ctrl-Break event for interrupt.
enum class Intent : std::uint8_t {
    interrupt,  // stop what you are doing (Ctrl-C)
    terminate,  // end, with a chance to clean up
    kill,       // end now
    hang_up,    // the terminal went away
};

}  // namespace vesko::os
