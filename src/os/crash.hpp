// The crash layer on this platform: the handlers of fatal failures, the
// register state of a failure or of a capture, the system's own dump format
// where it has one, and output primitives that are safe inside a failure
// handler.
//
// A fatal failure is a signal on POSIX (SIGSEGV, SIGABRT, ...), run on an
// alternate signal stack, and a structured exception or the C runtime's
// SIGABRT on Windows, run on the stack the thread reserved for it. Everything
// marked "signal-safe" uses only async-signal-safe system calls on POSIX (no
// heap, no locks, no stdio) and, on Windows, calls that take no heap or lock
// of the process beyond the system's own. The diagnostics crash module
// composes the dump from these pieces; nothing here knows the dump's layout.
#pragma once

#include "os/native.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesko::os {

// Bytes of crash-handling stack reserved per thread: an alternate signal
// stack on POSIX, the stack guarantee (SetThreadStackGuarantee) on Windows.
inline constexpr std::size_t kSignalStackBytes = 65536;

// The exception code given to a context captured on purpose (not by a fault).
inline constexpr std::uint32_t kCapturedContextCode = 0xE0000001u;

// The platform a crash report names.
#if defined(_WIN32)
inline constexpr std::string_view kReportPlatform = "windows";
#else
inline constexpr std::string_view kReportPlatform = "linux";
#endif

// The separator put between a folder and a file name on this platform, and
// the characters that separate the parts of a path ('/' on POSIX; '/' and
// '\\' on Windows).
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
constexpr bool is_path_separator(char c) noexcept { return c == '/' || c == '\\'; }
#else
inline constexpr char kPathSeparator = '/';
constexpr bool is_path_separator(char c) noexcept { return c == '/'; }
#endif

struct RegisterValue {
    const char* name;  // static text, e.g. "rip"
    std::uint64_t value;
};

// The state of one thread at a fault or at a capture. A plain record (no
// constructors) so that it can live in thread-local storage and on a signal
// stack without any initialisation code.
//
// A signal (POSIX, and SIGABRT on Windows) has its number in `signal` and 0
// in `exception_code`. A structured exception (Windows) has its code in
// `exception_code` and, in `signal`, the C runtime's signal for its kind
// (SIGSEGV for an access violation or a stack overflow, SIGILL, SIGFPE), or 0
// where the runtime has none. A capture has signal 0 and kCapturedContextCode.
struct CrashContext {
    int signal;                    // 0 for a capture
    int code;                      // si_code of the signal; the access kind (0 read, 1 write,
                                   // 8 execute) of an access violation; 0 for a capture
    std::uint32_t exception_code;  // kCapturedContextCode for a capture, 0 for a signal
    std::uintptr_t fault_address;  // si_addr or the address an access violation touched,
                                   // else where the exception arose or the capture was made
    std::uintptr_t instruction_pointer;
    int register_count;  // 0 when this machine's registers are not known
    RegisterValue registers[40];
    // The system's own record of the fault, for its dump writer
    // (EXCEPTION_POINTERS on Windows); nullptr for a capture and on POSIX.
    const void* system_record;
};

// True when `context` records a structured exception rather than a signal or
// a capture (never on POSIX).
constexpr bool records_exception(const CrashContext& context) noexcept {
    return context.exception_code != 0 && context.exception_code != kCapturedContextCode;
}

// Receives every fatal signal and every structured exception no frame handles
// (on the faulting thread, on its reserved stack when one is reserved). It
// must use signal-safe calls until its evidence is written, and normally ends
// with end_as_failure.
using FatalSignalHandler = void (*)(const CrashContext& context);

// Installs `handler` for SIGABRT, SIGSEGV, SIGILL, SIGFPE and SIGBUS, in that
// order, with SA_SIGINFO | SA_ONSTACK. Windows has only SIGABRT of these (the
// C runtime raises it in abort); its faults arrive through
// install_exception_handlers. Returns false when any installation fails.
bool install_fatal_signal_handlers(FatalSignalHandler handler) noexcept;

// Windows: installs `handler` as the unhandled-exception filter (every fault
// no frame handles, on any thread), a vectored handler for a stack overflow
// (which the filter may not have stack left to see), and the error mode that
// keeps the system's fault and critical-error dialogs away, so a console run
// never waits on a window. The C++ runtime's own exceptions pass on to it.
// POSIX: nothing to do (faults are signals there); returns true.
bool install_exception_handlers(FatalSignalHandler handler) noexcept;

// The C runtime's pure-call and invalid-parameter hooks (Windows: the
// handlers a runtime function calls instead of going on with a bad argument,
// and a pure virtual call in code built against that runtime). Nothing on
// POSIX, whose C library has neither; returns false there.
bool install_pure_call_handler(void (*handler)()) noexcept;
bool install_invalid_parameter_handler(void (*handler)()) noexcept;

// Restores the default action of `signal`, unblocks it and raises it again on
// the calling thread, so the process ends as the signal would have ended it.
// Signal-safe.
void restore_default_and_reraise(int signal) noexcept;

// Ends the process as the failure in `context` would have ended it without a
// handler: a signal by restore_default_and_reraise; a structured exception
// with the exception's code as the exit status; a null context or a capture
// as an abort. Signal-safe.
void end_as_failure(const CrashContext* context) noexcept;

// "SIGABRT", "SIGSEGV", "SIGFPE", "SIGILL", "SIGBUS", or nullptr for any other
// signal. Signal-safe.
const char* fatal_signal_name(int signal) noexcept;

// The name of what `context` records: the exception's name for a structured
// exception ("EXCEPTION_ACCESS_VIOLATION"), else fatal_signal_name of its
// signal; nullptr for a capture and for a signal or exception not known by
// name. Signal-safe.
const char* fault_name(const CrashContext& context) noexcept;

// The number of SIGABRT on this platform.
int abort_signal_number() noexcept;

// Fills `out` with the calling thread's registers (getcontext,
// RtlCaptureContext). Signal-safe.
void capture_context(CrashContext& out) noexcept;

// Reserves kSignalStackBytes of crash-handling stack for the calling thread:
// an alternate signal stack (plus a guard page) released when the thread
// exits, or the thread's stack guarantee on Windows. A thread that already
// has as much keeps it. Returns false when none could be set.
bool reserve_signal_stack() noexcept;

// Walks the stack once, so that the first walk's one-time work (binding the
// unwinder's symbols, reading its tables) is done before any crash.
void preload_backtrace() noexcept;

// Loads what write_system_dump needs (DbgHelp on Windows) ahead of any
// crash, so that the crash path loads no library. Nothing on POSIX.
void prepare_system_dumps() noexcept;

// Writes the system's own dump of this process to the start of the empty
// file `file`: a minidump (DbgHelp's MiniDumpWriteDump) on Windows, whose
// exception is the fault of `context` (or the capture it holds), with the
// whole memory when `full`. Returns false when there is no such format (POSIX)
// or it could not be written; the file is then empty again. Signal-safe on
// Windows once prepare_system_dumps has run.
bool write_system_dump(NativeHandle file, const CrashContext* context, bool full) noexcept;

// Lets the kernel write a core file: core size limit raised to the hard
// limit, process marked dumpable. Nothing on Windows (a full dump has the
// whole memory instead).
void enable_kernel_core_dumps() noexcept;

// Ends the process as end_as_failure(context) would, if it is still alive
// `seconds` from now. Guards the part of crash handling that is not
// signal-safe against a deadlock. Returns false when no watchdog could be
// set. Signal-safe.
bool arm_crash_watchdog(const CrashContext* context, unsigned seconds) noexcept;

// Sleeps for about `ms` milliseconds. Signal-safe.
void sleep_ms(unsigned ms) noexcept;

// Wall-clock time in milliseconds since 1970 (UTC). Signal-safe.
std::int64_t realtime_ms() noexcept;

// Offset of local time from UTC, in seconds, at this moment. Not signal-safe
// (reads the time-zone database); the crash module caches it.
long local_utc_offset_seconds() noexcept;

// ---- Signal-safe file output ----
//
// Paths are UTF-8 text; Windows converts them in a fixed buffer, which holds
// 4351 UTF-16 units.

enum class CreateStatus { created, exists, failed };

// Creates `path` for writing with mode 0600 (Windows: an access list of the
// user and SYSTEM alone, once prepare_system_dumps has run; before that, the
// folder's). With `exclusive`, an existing file is left alone and `exists` is
// returned; without, it is truncated. On `created`, `fd` holds the open
// descriptor. Signal-safe.
CreateStatus create_file(const char* path, bool exclusive, NativeHandle& fd) noexcept;

// Writes all of `data`, retrying short writes and EINTR. Signal-safe.
bool write_all_signal_safe(NativeHandle fd, const char* data, std::size_t size) noexcept;

// Closes `fd`; false when the close reported an error. Signal-safe.
bool close_file(NativeHandle fd) noexcept;

// Removes a file; false when it could not be removed. Signal-safe.
bool remove_file(const char* path) noexcept;

// Creates `path` and its missing parents with mode 0700; errors are ignored.
// Signal-safe (works on a copy of the path in a fixed buffer).
void make_directories(const char* path) noexcept;

// The standard error stream, for the last words of a failure. Signal-safe.
NativeHandle standard_error_handle() noexcept;

// Writes one line per frame of the calling thread's stack ("module(symbol+off)
// [address]"; on Windows "module(+off) [address]"). Signal-safe after
// preload_backtrace.
bool write_backtrace(NativeHandle fd) noexcept;

// Writes the modules loaded in this process, one per line: a copy of
// /proc/self/maps on Linux, "<start>-<end> <path>" on Windows. Signal-safe.
bool write_module_list(NativeHandle fd) noexcept;

// Appends the whole content of `path` (e.g. /proc/self/maps) to `fd`.
// Signal-safe.
bool copy_file_contents(const char* path, NativeHandle fd) noexcept;

// A small fixed buffer over a descriptor: text is collected and written with
// write_all_signal_safe when the buffer fills or on flush. Signal-safe; never allocates.
class SafeWriter {
public:
    explicit SafeWriter(NativeHandle fd) noexcept : fd_(fd) {}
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
    NativeHandle fd() const noexcept { return fd_; }

private:
    NativeHandle fd_;
    bool ok_ = true;
    std::size_t used_ = 0;
    char buffer_[1024];
};

}  // namespace vesko::os
