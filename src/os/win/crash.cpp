// The crash layer on Windows. Faults are structured exceptions: the
// unhandled-exception filter sees every one that no frame handles, and a
// vectored handler takes a stack overflow first, on the stack the thread
// reserved with SetThreadStackGuarantee. abort reaches the C runtime's
// SIGABRT handler. The dump is a minidump written by DbgHelp.
//
// After a fault the code here takes no heap and loads no library itself
// (DbgHelp's writer uses the heap on its own): paths are converted in buffers
// on the stack, DbgHelp and the access list of new files are prepared when the
// handlers are installed, and the watchdog's thread waits from the first
// installation on, because a thread started after a fault could block for
// ever on the loader or heap lock the faulting code holds.
#include "os/crash.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dbghelp.h>
#include <psapi.h>

// <excpt.h> names the compiler's exception intrinsic so; here it is the field
// of CrashContext.
#undef exception_code

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vesko::os {
namespace {

std::atomic<FatalSignalHandler> g_signal_handler{nullptr};
std::atomic<FatalSignalHandler> g_exception_handler{nullptr};
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_previous_filter{nullptr};
std::atomic<void (*)()> g_invalid_parameter_handler{nullptr};

// The status the C runtime reports an abort with; given to the minidump of a
// SIGABRT, which has no exception record of its own.
constexpr DWORD kAbortStatus = 0x40000015;  // STATUS_FATAL_APP_EXIT

// Exit status of a process ended by abort, as the C runtime ends it.
constexpr UINT kAbortExitCode = 3;

// UTF-16 units of a converted path: every UTF-8 path the crash module
// builds (a folder of 4095 bytes and a file name) fits.
constexpr int kWidePathCapacity = 4352;

void clear_context(CrashContext& out) noexcept {
    out.signal = 0;
    out.code = 0;
    out.exception_code = 0;
    out.fault_address = 0;
    out.instruction_pointer = 0;
    out.register_count = 0;
    out.system_record = nullptr;
}

// ---- registers ----

#if defined(__x86_64__) || defined(_M_X64)
struct RegisterSlot {
    const char* name;
    DWORD64 CONTEXT::*member;
};
constexpr RegisterSlot kRegisterSlots[] = {
    {"rax", &CONTEXT::Rax}, {"rbx", &CONTEXT::Rbx}, {"rcx", &CONTEXT::Rcx}, {"rdx", &CONTEXT::Rdx},
    {"rsi", &CONTEXT::Rsi}, {"rdi", &CONTEXT::Rdi}, {"rbp", &CONTEXT::Rbp}, {"rsp", &CONTEXT::Rsp},
    {"r8", &CONTEXT::R8},   {"r9", &CONTEXT::R9},   {"r10", &CONTEXT::R10}, {"r11", &CONTEXT::R11},
    {"r12", &CONTEXT::R12}, {"r13", &CONTEXT::R13}, {"r14", &CONTEXT::R14}, {"r15", &CONTEXT::R15},
    {"rip", &CONTEXT::Rip},
};
constexpr int kSlotCount = sizeof kRegisterSlots / sizeof kRegisterSlots[0];

void fill_registers(CrashContext& out, const CONTEXT& context) noexcept {
    int n = 0;
    for (const RegisterSlot& slot : kRegisterSlots) {
        out.registers[n++] = {slot.name, context.*slot.member};
    }
    out.registers[n++] = {"eflags", context.EFlags};
    out.registers[n++] = {"cs", context.SegCs};
    out.registers[n++] = {"ss", context.SegSs};
    out.registers[n++] = {"ds", context.SegDs};
    out.registers[n++] = {"es", context.SegEs};
    out.registers[n++] = {"fs", context.SegFs};
    out.registers[n++] = {"gs", context.SegGs};
    out.register_count = n;
    out.instruction_pointer = static_cast<std::uintptr_t>(context.Rip);
}

// The integer and control registers of `in` as a CONTEXT record, for the
// minidump of a capture (whose CONTEXT is gone by then). False when `in`
// does not hold the registers fill_registers writes.
bool rebuild_context(const CrashContext& in, CONTEXT& out) noexcept {
    if (in.register_count < kSlotCount + 1) return false;
    std::memset(&out, 0, sizeof out);
    for (int i = 0; i < kSlotCount; ++i) {
        if (std::strcmp(in.registers[i].name, kRegisterSlots[i].name) != 0) return false;
        out.*kRegisterSlots[i].member = in.registers[i].value;
    }
    out.EFlags = static_cast<DWORD>(in.registers[kSlotCount].value);
    for (int i = kSlotCount + 1; i < in.register_count; ++i) {
        const auto value = static_cast<WORD>(in.registers[i].value);
        const char* name = in.registers[i].name;
        if (std::strcmp(name, "cs") == 0) out.SegCs = value;
        if (std::strcmp(name, "ss") == 0) out.SegSs = value;
        if (std::strcmp(name, "ds") == 0) out.SegDs = value;
        if (std::strcmp(name, "es") == 0) out.SegEs = value;
        if (std::strcmp(name, "fs") == 0) out.SegFs = value;
        if (std::strcmp(name, "gs") == 0) out.SegGs = value;
    }
    out.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
    return true;
}
#else
void fill_registers(CrashContext& out, const CONTEXT&) noexcept {
    out.register_count = 0;
    out.instruction_pointer = 0;
}

bool rebuild_context(const CrashContext&, CONTEXT&) noexcept {
    return false;
}
#endif

// ---- exceptions ----

// The signal the same fault raises on POSIX, where there is one.
int signal_of_exception(DWORD code) noexcept {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_GUARD_PAGE:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return SIGSEGV;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION: return SIGILL;
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW: return SIGFPE;
        default: return 0;
    }
}

const char* exception_name(DWORD code) noexcept {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
        case EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
        case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
        case EXCEPTION_FLT_DENORMAL_OPERAND: return "EXCEPTION_FLT_DENORMAL_OPERAND";
        case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
        case EXCEPTION_FLT_INEXACT_RESULT: return "EXCEPTION_FLT_INEXACT_RESULT";
        case EXCEPTION_FLT_INVALID_OPERATION: return "EXCEPTION_FLT_INVALID_OPERATION";
        case EXCEPTION_FLT_OVERFLOW: return "EXCEPTION_FLT_OVERFLOW";
        case EXCEPTION_FLT_STACK_CHECK: return "EXCEPTION_FLT_STACK_CHECK";
        case EXCEPTION_FLT_UNDERFLOW: return "EXCEPTION_FLT_UNDERFLOW";
        case EXCEPTION_GUARD_PAGE: return "EXCEPTION_GUARD_PAGE";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
        case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
        case EXCEPTION_INVALID_DISPOSITION: return "EXCEPTION_INVALID_DISPOSITION";
        case EXCEPTION_INVALID_HANDLE: return "EXCEPTION_INVALID_HANDLE";
        case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
        case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
        case EXCEPTION_SINGLE_STEP: return "EXCEPTION_SINGLE_STEP";
        case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
        case 0xC0000374: return "STATUS_HEAP_CORRUPTION";
        case 0xC0000409: return "STATUS_STACK_BUFFER_OVERRUN";
        case 0xC0000417: return "STATUS_INVALID_CRUNTIME_PARAMETER";
        default: return nullptr;
    }
}

// libgcc's unwinder raises a C++ throw as an exception of its own ("GCC" in
// its code) and, when no frame takes it, expects the top-level filter to let
// it continue: the C++ runtime then calls std::terminate, whose handler
// reports it.
bool is_cxx_runtime_exception(const EXCEPTION_RECORD& record) noexcept {
    constexpr DWORD kGccMagic = 0x20474343;
    return (record.ExceptionCode & 0x20FFFFFF) == kGccMagic &&
           (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0;
}

void fill_from_exception(CrashContext& out, EXCEPTION_POINTERS* pointers) noexcept {
    clear_context(out);
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    out.exception_code = record.ExceptionCode;
    out.signal = signal_of_exception(record.ExceptionCode);
    out.fault_address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    const bool touches_memory = record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
                                record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR;
    if (touches_memory && record.NumberParameters >= 2) {
        out.code = static_cast<int>(record.ExceptionInformation[0]);
        out.fault_address = static_cast<std::uintptr_t>(record.ExceptionInformation[1]);
    }
    if (pointers->ContextRecord != nullptr) fill_registers(out, *pointers->ContextRecord);
    out.system_record = pointers;
}

void deliver_exception(EXCEPTION_POINTERS* pointers, FatalSignalHandler handler) noexcept {
    CrashContext context;
    fill_from_exception(context, pointers);
    handler(context);
    end_as_failure(&context);
}

LONG WINAPI unhandled_exception_filter(EXCEPTION_POINTERS* pointers) {
    if (pointers == nullptr || pointers->ExceptionRecord == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (is_cxx_runtime_exception(*pointers->ExceptionRecord)) return EXCEPTION_CONTINUE_EXECUTION;
    const FatalSignalHandler handler = g_exception_handler.load();
    if (handler == nullptr) {
        const LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previous_filter.load();
        return previous != nullptr ? previous(pointers) : EXCEPTION_CONTINUE_SEARCH;
    }
    deliver_exception(pointers, handler);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Vectored handlers see every exception before any frame does; this one
// takes only a stack overflow, which ends the process whoever might catch it,
// and leaves the rest to the frames and the filter.
LONG WINAPI stack_overflow_handler(EXCEPTION_POINTERS* pointers) {
    if (pointers == nullptr || pointers->ExceptionRecord == nullptr ||
        pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const FatalSignalHandler handler = g_exception_handler.load();
    if (handler != nullptr) deliver_exception(pointers, handler);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The C runtime's SIGABRT handler: abort raises it on the calling thread.
void abort_signal_entry(int signal) {
    CONTEXT captured;
    RtlCaptureContext(&captured);
    CrashContext context;
    clear_context(context);
    context.signal = signal;
    fill_registers(context, captured);
    context.fault_address = context.instruction_pointer;
    const FatalSignalHandler handler = g_signal_handler.load();
    if (handler != nullptr) {
        handler(context);
    } else {
        restore_default_and_reraise(signal);
    }
}

void __cdecl invalid_parameter_entry(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                     uintptr_t) {
    void (*handler)() = g_invalid_parameter_handler.load();
    if (handler != nullptr) handler();
}

// mingw-w64's import library for msvcrt.dll keeps the C runtime's
// invalid-parameter and pure-call handlers in variables of its own, which the
// DLL never reads. Where the msvcrt.dll of this system exports the setter
// itself, the handler is registered there as well. (A build against the
// universal C runtime imports the setters directly.)
void register_with_loaded_runtime(const char* setter, void* handler) noexcept {
#if defined(_UCRT)
    (void)setter;
    (void)handler;
#else
    HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
    FARPROC function = runtime != nullptr ? GetProcAddress(runtime, setter) : nullptr;
    if (function == nullptr) return;
    using Setter = void*(__cdecl*)(void*);
    reinterpret_cast<Setter>(reinterpret_cast<void*>(function))(handler);
#endif
}

// ---- watchdog ----

// A thread started at installation that sleeps until the crash path arms it.
struct Watchdog {
    std::atomic<HANDLE> wake{nullptr};
    std::atomic<UINT> exit_code{kAbortExitCode};
    std::atomic<DWORD> delay_ms{0};
    std::atomic<bool> started{false};
};
Watchdog g_watchdog;

DWORD WINAPI watchdog_main(void*) {
    WaitForSingleObject(g_watchdog.wake.load(), INFINITE);
    Sleep(g_watchdog.delay_ms.load());
    TerminateProcess(GetCurrentProcess(), g_watchdog.exit_code.load());
    return 0;
}

DWORD WINAPI late_watchdog_main(void*) {
    Sleep(g_watchdog.delay_ms.load());
    TerminateProcess(GetCurrentProcess(), g_watchdog.exit_code.load());
    return 0;
}

void start_watchdog() noexcept {
    if (g_watchdog.started.exchange(true)) return;
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake == nullptr) {
        g_watchdog.started.store(false);
        return;
    }
    g_watchdog.wake.store(wake);
    HANDLE thread = CreateThread(nullptr, 64 * 1024, &watchdog_main, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        g_watchdog.wake.store(nullptr);
        CloseHandle(wake);
        g_watchdog.started.store(false);
        return;
    }
    CloseHandle(thread);
}

// The exit status the process ends with after the failure in `context`.
UINT exit_code_of(const CrashContext* context) noexcept {
    if (context != nullptr && records_exception(*context)) return context->exception_code;
    return kAbortExitCode;
}

// ---- minidumps and owner-only files ----

using WriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                        PMINIDUMP_EXCEPTION_INFORMATION,
                                        PMINIDUMP_USER_STREAM_INFORMATION,
                                        PMINIDUMP_CALLBACK_INFORMATION);
std::atomic<WriteDumpFunction> g_write_dump{nullptr};

// DbgHelp is not thread-safe: one dump at a time. The thread id of the
// writer, so that a fault inside the writer does not wait for itself.
std::atomic<DWORD> g_dump_writer{0};
constexpr unsigned kDumpWaitMs = 30000;

// The access list new crash files and folders get: full access for the user
// and SYSTEM, nothing inherited. Built once, before it is published.
struct OwnerOnlySecurity {
    SECURITY_DESCRIPTOR descriptor;
    alignas(DWORD) unsigned char acl[256];
    alignas(DWORD) unsigned char user_sid[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) unsigned char system_sid[SECURITY_MAX_SID_SIZE];
};
OwnerOnlySecurity g_owner_only;
std::atomic<bool> g_owner_only_ready{false};

bool build_owner_only(OwnerOnlySecurity& s) noexcept {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(DWORD) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const BOOL have_user = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    CloseHandle(token);
    if (!have_user) return false;
    PSID user_sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    if (!CopySid(sizeof s.user_sid, s.user_sid, user_sid)) return false;
    DWORD system_size = sizeof s.system_sid;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, s.system_sid, &system_size)) return false;
    auto* acl = reinterpret_cast<ACL*>(s.acl);
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    return InitializeAcl(acl, sizeof s.acl, ACL_REVISION) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, s.user_sid) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, s.system_sid) &&
           InitializeSecurityDescriptor(&s.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&s.descriptor, TRUE, acl, FALSE) &&
           SetSecurityDescriptorControl(&s.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

// Security attributes for a new crash file or folder: owner-only once
// prepared, else the folder's inherited access list. Never inheritable by
// child processes.
SECURITY_ATTRIBUTES security_attributes() noexcept {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = FALSE;
    attributes.lpSecurityDescriptor =
        g_owner_only_ready.load(std::memory_order_acquire) ? &g_owner_only.descriptor : nullptr;
    return attributes;
}

bool truncate_to_empty(HANDLE file) noexcept {
    LARGE_INTEGER start{};
    return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// ---- text ----

bool widen_path(const char* utf8, wchar_t (&out)[kWidePathCapacity]) noexcept {
    return MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out, kWidePathCapacity) > 0;
}

// UTF-8 of a NUL-terminated wide text into `out`; "?" when it does not fit.
void narrow_into(const wchar_t* wide, char* out, int capacity) noexcept {
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, capacity, nullptr, nullptr) <= 0) {
        out[0] = '?';
        out[1] = '\0';
    }
}

// The UTF-8 file name of a loaded module into `out`.
void module_path(HMODULE module, char (&out)[1024]) noexcept {
    wchar_t wide[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(module, wide, sizeof wide / sizeof wide[0]);
    if (n == 0 || n >= sizeof wide / sizeof wide[0]) {
        out[0] = '?';
        out[1] = '\0';
        return;
    }
    narrow_into(wide, out, sizeof out);
}

}  // namespace

// ---- handlers ----

bool install_fatal_signal_handlers(FatalSignalHandler handler) noexcept {
    g_signal_handler.store(handler);
    start_watchdog();
    return std::signal(SIGABRT, &abort_signal_entry) != SIG_ERR;
}

bool install_exception_handlers(FatalSignalHandler handler) noexcept {
    g_exception_handler.store(handler);
    start_watchdog();
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const LPTOP_LEVEL_EXCEPTION_FILTER previous =
        SetUnhandledExceptionFilter(&unhandled_exception_filter);
    if (previous != &unhandled_exception_filter) g_previous_filter.store(previous);
    static std::atomic<void*> vectored{nullptr};
    if (vectored.load() == nullptr) {
        vectored.store(AddVectoredExceptionHandler(1, &stack_overflow_handler));
    }
    return vectored.load() != nullptr;
}

bool install_pure_call_handler(void (*handler)()) noexcept {
    _set_purecall_handler(handler);
    register_with_loaded_runtime("_set_purecall_handler", reinterpret_cast<void*>(handler));
    return true;
}

bool install_invalid_parameter_handler(void (*handler)()) noexcept {
    g_invalid_parameter_handler.store(handler);
    _set_invalid_parameter_handler(&invalid_parameter_entry);
    register_with_loaded_runtime("_set_invalid_parameter_handler",
                                 reinterpret_cast<void*>(&invalid_parameter_entry));
    return true;
}

void restore_default_and_reraise(int signal) noexcept {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void end_as_failure(const CrashContext* context) noexcept {
    if (context == nullptr || !records_exception(*context)) {
        const bool signalled = context != nullptr && context->signal != 0;
        restore_default_and_reraise(signalled ? context->signal : SIGABRT);
    }
    TerminateProcess(GetCurrentProcess(), exit_code_of(context));
}

const char* fatal_signal_name(int signal) noexcept {
    switch (signal) {
        case SIGABRT: return "SIGABRT";
        case SIGSEGV: return "SIGSEGV";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        default: return nullptr;
    }
}

const char* fault_name(const CrashContext& context) noexcept {
    if (records_exception(context)) return exception_name(context.exception_code);
    return context.signal != 0 ? fatal_signal_name(context.signal) : nullptr;
}

int abort_signal_number() noexcept {
    return SIGABRT;
}

__attribute__((noinline)) void capture_context(CrashContext& out) noexcept {
    CONTEXT captured;
    RtlCaptureContext(&captured);
    clear_context(out);
    fill_registers(out, captured);
    out.exception_code = kCapturedContextCode;
    out.fault_address = out.instruction_pointer;
}

bool reserve_signal_stack() noexcept {
    ULONG current = 0;  // 0 asks for the present guarantee without changing it
    if (SetThreadStackGuarantee(&current) && current >= kSignalStackBytes) return true;
    ULONG wanted = kSignalStackBytes;
    return SetThreadStackGuarantee(&wanted) != 0;
}

void preload_backtrace() noexcept {
    void* frames[4];
    RtlCaptureStackBackTrace(0, 4, frames, nullptr);
}

void prepare_system_dumps() noexcept {
    static std::atomic<bool> prepared{false};
    if (prepared.exchange(true)) return;
    if (build_owner_only(g_owner_only)) g_owner_only_ready.store(true, std::memory_order_release);
    // From the system folder by its full path: never a dbghelp.dll that lies
    // in the working folder or on PATH.
    wchar_t path[MAX_PATH + 16];
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    std::memcpy(path + n, L"\\dbghelp.dll", sizeof L"\\dbghelp.dll");
    HMODULE dbghelp = LoadLibraryW(path);
    if (dbghelp == nullptr) return;
    FARPROC write = GetProcAddress(dbghelp, "MiniDumpWriteDump");
    if (write != nullptr) {
        g_write_dump.store(reinterpret_cast<WriteDumpFunction>(reinterpret_cast<void*>(write)));
    }
}

bool write_system_dump(NativeHandle file, const CrashContext* context, bool full) noexcept {
    const WriteDumpFunction write = g_write_dump.load();
    if (write == nullptr || file == invalid_handle()) return false;

    // The fault's own record, or one made from the registers of a signal or
    // a capture.
    auto* pointers =
        context != nullptr
            ? static_cast<EXCEPTION_POINTERS*>(const_cast<void*>(context->system_record))
            : nullptr;
    CONTEXT rebuilt;
    EXCEPTION_RECORD record{};
    EXCEPTION_POINTERS made{&record, &rebuilt};
    if (pointers == nullptr && context != nullptr && rebuild_context(*context, rebuilt)) {
        record.ExceptionCode = records_exception(*context) ? context->exception_code
                               : context->signal != 0      ? kAbortStatus
                                                           : kCapturedContextCode;
        record.ExceptionAddress = reinterpret_cast<void*>(context->instruction_pointer);
        pointers = &made;
    }
    MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), pointers, FALSE};

    const int type = full ? MiniDumpWithFullMemory | MiniDumpWithFullMemoryInfo |
                                MiniDumpWithHandleData | MiniDumpWithThreadInfo |
                                MiniDumpWithUnloadedModules
                          : MiniDumpNormal | MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules;

    const DWORD me = GetCurrentThreadId();
    for (unsigned waited = 0;; waited += 5) {
        DWORD expected = 0;
        if (g_dump_writer.compare_exchange_strong(expected, me)) break;
        if (expected == me || waited >= kDumpWaitMs) return false;  // a fault inside the writer
        Sleep(5);
    }
    const BOOL ok =
        write(GetCurrentProcess(), GetCurrentProcessId(), file, static_cast<MINIDUMP_TYPE>(type),
              pointers != nullptr ? &exception : nullptr, nullptr, nullptr);
    g_dump_writer.store(0);
    if (!ok) truncate_to_empty(file);
    return ok != 0;
}

void enable_kernel_core_dumps() noexcept {}

bool arm_crash_watchdog(const CrashContext* context, unsigned seconds) noexcept {
    g_watchdog.exit_code.store(exit_code_of(context));
    g_watchdog.delay_ms.store(seconds * 1000u);
    HANDLE wake = g_watchdog.wake.load();
    if (wake != nullptr && SetEvent(wake)) return true;
    HANDLE thread = CreateThread(nullptr, 64 * 1024, &late_watchdog_main, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    CloseHandle(thread);
    return true;
}

void sleep_ms(unsigned ms) noexcept {
    Sleep(ms);
}

std::int64_t realtime_ms() noexcept {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t kTicksFrom1601To1970 = 116444736000000000ull;  // 100 ns ticks
    return static_cast<std::int64_t>((ticks - kTicksFrom1601To1970) / 10000);
}

long local_utc_offset_seconds() noexcept {
    SYSTEMTIME utc;
    SYSTEMTIME local;
    GetSystemTime(&utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
    FILETIME utc_file;
    FILETIME local_file;
    if (!SystemTimeToFileTime(&utc, &utc_file) || !SystemTimeToFileTime(&local, &local_file)) {
        return 0;
    }
    auto ticks = [](const FILETIME& t) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                         t.dwLowDateTime);
    };
    return static_cast<long>((ticks(local_file) - ticks(utc_file)) / 10000000);
}

// ---- file output ----

CreateStatus create_file(const char* path, bool exclusive, NativeHandle& fd) noexcept {
    fd = invalid_handle();
    wchar_t wide[kWidePathCapacity];
    if (!widen_path(path, wide)) return CreateStatus::failed;
    SECURITY_ATTRIBUTES attributes = security_attributes();
    HANDLE file =
        CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &attributes,
                    exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        fd = file;
        return CreateStatus::created;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateStatus::exists
                                                                       : CreateStatus::failed;
}

bool write_all_signal_safe(NativeHandle fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(fd, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

bool close_file(NativeHandle fd) noexcept {
    return CloseHandle(fd) != 0;
}

bool remove_file(const char* path) noexcept {
    wchar_t wide[kWidePathCapacity];
    return widen_path(path, wide) && DeleteFileW(wide) != 0;
}

void make_directories(const char* path) noexcept {
    wchar_t wide[kWidePathCapacity];
    if (!widen_path(path, wide)) return;
    std::size_t n = 0;
    while (wide[n] != L'\0') ++n;
    auto separator = [](wchar_t c) { return c == L'/' || c == L'\\'; };
    // Folders are made at the separators after `first`, which skips what no
    // folder can be made of: a drive, a "\\?\" or "\\.\" prefix, a share.
    std::size_t first = 0;
    if (n >= 2 && wide[1] == L':') {
        first = 2;  // "C:"
    } else if (n >= 4 && separator(wide[0]) && separator(wide[1]) &&
               (wide[2] == L'?' || wide[2] == L'.') && separator(wide[3])) {
        first = n >= 6 && wide[5] == L':' ? 6 : 4;  // "\\?\C:", "\\.\"
    } else if (n >= 2 && separator(wide[0]) && separator(wide[1])) {
        first = 2;  // "\\server\share"
        for (int parts = 2; first < n; ++first) {
            if (separator(wide[first]) && --parts == 0) break;
        }
    }
    SECURITY_ATTRIBUTES attributes = security_attributes();
    for (std::size_t i = first + 1; i < n; ++i) {
        if (!separator(wide[i]) || separator(wide[i - 1])) continue;
        const wchar_t kept = wide[i];
        wide[i] = L'\0';
        CreateDirectoryW(wide, &attributes);
        wide[i] = kept;
    }
    if (n > first) CreateDirectoryW(wide, &attributes);
}

NativeHandle standard_error_handle() noexcept {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr ? handle : invalid_handle();
}

bool write_backtrace(NativeHandle fd) noexcept {
    void* frames[62];
    const USHORT count = RtlCaptureStackBackTrace(0, 62, frames, nullptr);
    if (count == 0) return false;
    SafeWriter w(fd);
    for (USHORT i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        HMODULE module = nullptr;
        const DWORD flags =
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
        if (GetModuleHandleExW(flags, static_cast<LPCWSTR>(frames[i]), &module) &&
            module != nullptr) {
            char name[1024];
            module_path(module, name);
            w.put(name)
                .put("(+")
                .put_hex(address - reinterpret_cast<std::uintptr_t>(module))
                .put(") ");
        } else {
            w.put("?() ");
        }
        w.put_char('[').put_hex(address).put("]\n");
    }
    return w.flush();
}

bool write_module_list(NativeHandle fd) noexcept {
    HMODULE modules[512];
    DWORD needed = 0;
    HANDLE process = GetCurrentProcess();
    if (!EnumProcessModules(process, modules, sizeof modules, &needed)) return false;
    const DWORD count = needed / sizeof(HMODULE) < 512 ? needed / sizeof(HMODULE) : 512;
    SafeWriter w(fd);
    for (DWORD i = 0; i < count; ++i) {
        MODULEINFO info{};
        if (!GetModuleInformation(process, modules[i], &info, sizeof info)) continue;
        const auto start = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
        char name[1024];
        module_path(modules[i], name);
        w.put_hex(start, 16).put_char('-').put_hex(start + info.SizeOfImage, 16).put_char(' ');
        w.put(name).put_char('\n');
    }
    return w.flush();
}

bool copy_file_contents(const char* path, NativeHandle fd) noexcept {
    wchar_t wide[kWidePathCapacity];
    if (!widen_path(path, wide)) return false;
    HANDLE in =
        CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(in, chunk, sizeof chunk, &n, nullptr)) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all_signal_safe(fd, chunk, n)) {
            ok = false;
            break;
        }
    }
    CloseHandle(in);
    return ok;
}

}  // namespace vesko::os
