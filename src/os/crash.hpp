// The crash layer on this platform: fatal-signal handlers on an alternate
// signal stack, the register state of a signal or of a capture, and output
// primitives that are safe inside a signal handler.
//
// Everything marked "signal-safe" uses only async-signal-safe system calls: no
// heap, no locks, no stdio. The diagnostics crash module composes the dump
// from these pieces; nothing here knows the dump's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesko::os {

// Bytes of alternate signal stack reserved per thread.
inline constexpr std::size_t kSignalStackBytes = 65536;

// The exception code given to a context captured on purpose (not by a fault).
inline constexpr std::uint32_t kCapturedContextCode = 0xE0000001u;

struct RegisterValue {
    const char* name;  // static text, e.g. "rip"
    std::uint64_t value;
};

// The state of one thread at a fault or at a capture. A plain record (no
// constructors) so that it can live in thread-local storage and on a signal
// stack without any initialisation code.
struct CrashContext {
    int signal;                    // 0 for a capture
    int code;                      // si_code of the signal; 0 for a capture
    std::uint32_t exception_code;  // kCapturedContextCode for a capture, 0 for a signal
    std::uintptr_t fault_address;  // si_addr, or the instruction pointer of a capture
    std::uintptr_t instruction_pointer;
    int register_count;  // 0 when this machine's registers are not known
    RegisterValue registers[40];
};

// Receives every fatal signal (on the faulting thread, on its alternate stack
// when one is reserved). It must use signal-safe calls until its evidence is
// written, and normally ends with restore_default_and_reraise.
using FatalSignalHandler = void (*)(const CrashContext& context);

// Installs `handler` for SIGABRT, SIGSEGV, SIGILL, SIGFPE and SIGBUS, in that
// order, with SA_SIGINFO | SA_ONSTACK. Returns false when any sigaction fails.
bool install_fatal_signal_handlers(FatalSignalHandler handler) noexcept;

// Restores the default action of `signal`, unblocks it and raises it again on
// the calling thread, so the process ends as the signal would have ended it.
// Signal-safe.
void restore_default_and_reraise(int signal) noexcept;

// "SIGABRT", "SIGSEGV", "SIGFPE", "SIGILL", "SIGBUS", or nullptr for any other
// signal. Signal-safe.
const char* fatal_signal_name(int signal) noexcept;

// The number of SIGABRT on this platform.
int abort_signal_number() noexcept;

// Fills `out` with the calling thread's registers (getcontext). Signal-safe.
void capture_context(CrashContext& out) noexcept;

// Gives the calling thread an alternate signal stack of kSignalStackBytes
// (plus a guard page), released when the thread exits. A thread that already
// has one keeps it. Returns false when none could be set.
bool reserve_signal_stack() noexcept;

// Walks the stack once, so that the first walk's one-time work (binding the
// unwinder's symbols, reading its tables) is done before any crash.
void preload_backtrace() noexcept;

// Lets the kernel write a core file: core size limit raised to the hard
// limit, process marked dumpable.
void enable_kernel_core_dumps() noexcept;

// Ends the process with `signal` (default action) if it is still alive
// `seconds` from now. Guards the part of crash handling that is not
// signal-safe against a deadlock. Signal-safe.
void arm_crash_watchdog(int signal, unsigned seconds) noexcept;

// Sleeps for about `ms` milliseconds. Signal-safe.
void sleep_ms(unsigned ms) noexcept;

// Wall-clock time in milliseconds since 1970 (UTC). Signal-safe.
std::int64_t realtime_ms() noexcept;

// Offset of local time from UTC, in seconds, at this moment. Not signal-safe
// (reads the time-zone database); the crash module caches it.
long local_utc_offset_seconds() noexcept;

// ---- Signal-safe file output ----

enum class CreateStatus { created, exists, failed };

// Creates `path` for writing with mode 0600. With `exclusive`, an existing
// file is left alone and `exists` is returned; without, it is truncated.
// On `created`, `fd` holds the open descriptor. Signal-safe.
CreateStatus create_file(const char* path, bool exclusive, int& fd) noexcept;

// Writes all of `data`, retrying short writes and EINTR. Signal-safe.
bool write_all_signal_safe(int fd, const char* data, std::size_t size) noexcept;

// Closes `fd`; false when the close reported an error. Signal-safe.
bool close_file(int fd) noexcept;

// Removes a file; false when it could not be removed. Signal-safe.
bool remove_file(const char* path) noexcept;

// Creates `path` and its missing parents with mode 0700; errors are ignored.
// Signal-safe (works on a copy of the path in a fixed buffer).
void make_directories(const char* path) noexcept;

// Writes one line per frame of the calling thread's stack ("module(symbol+off)
// [address]"). Signal-safe after preload_backtrace.
bool write_backtrace(int fd) noexcept;

// Appends the whole content of `path` (e.g. /proc/self/maps) to `fd`.
// Signal-safe.
bool copy_file_contents(const char* path, int fd) noexcept;

// A small fixed buffer over a descriptor: text is collected and written with
// write_all_signal_safe when the buffer fills or on flush. Signal-safe; never allocates.
class SafeWriter {
public:
    explicit SafeWriter(int fd) noexcept : fd_(fd) {}
    ~SafeWriter() { flush(); }
    SafeWriter(const SafeWriter&) = delete;
    SafeWriter& operator=(const SafeWriter&) = delete;

    SafeWriter& put(std::string_view text) noexcept;
    SafeWriter& put_char(char c) noexcept;
    SafeWriter& put_dec(std::uint64_t value) noexcept;
    SafeWriter& put_signed(std::int64_t value) noexcept;
    // "0x" followed by at least `min_digits` lower-case hexadecimal digits.
    SafeWriter& put_hex(std::uint64_t value, int min_digits = 1) noexcept;
    bool flush() noexcept;
    bool ok() const noexcept { return ok_; }
    int fd() const noexcept { return fd_; }

private:
    int fd_;
    bool ok_ = true;
    std::size_t used_ = 0;
    char buffer_[1024];
};

}  // namespace vesko::os
