/*
 * Turns fatal signals into a CrashContext (signal, code, fault address, registers) for a
 * registered handler. It also supplies the raw helpers a crash report uses: file writes through
 * write(2), a stack walk, the memory map, core-dump settings and a SIGALRM watchdog.
 * fatal_signal_entry runs on the per-thread alternate stack from reserve_signal_stack; with no
 * handler registered it re-raises the signal with its default action. The Windows fault hooks only
 * return fixed values here.
 */
#include "os/crash.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace vesko::os {
namespace {

// Loaded at each fatal signal; it is atomic because installing a handler may race with a signal.
// Null means the default action.
std::atomic<FatalSignalHandler> g_fatal_handler{nullptr};
volatile std::sig_atomic_t g_watchdog_signal = SIGABRT;

// ---- registers ----

#if defined(__x86_64__)
struct RegisterSlot {
    const char* name;
    int index;
};
// Twenty-one registers in report order; out.registers must have room for all of them.
constexpr RegisterSlot kRegisterSlots[] = {
    {"rax", REG_RAX}, {"rbx", REG_RBX},    {"rcx", REG_RCX}, {"rdx", REG_RDX},
    {"rsi", REG_RSI}, {"rdi", REG_RDI},    {"rbp", REG_RBP}, {"rsp", REG_RSP},
    {"r8", REG_R8},   {"r9", REG_R9},      {"r10", REG_R10}, {"r11", REG_R11},
    {"r12", REG_R12}, {"r13", REG_R13},    {"r14", REG_R14}, {"r15", REG_R15},
    {"rip", REG_RIP}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
    {"cr2", REG_CR2},
};

void fill_registers(CrashContext& out, const ucontext_t& uc) noexcept {
    int n = 0;
    for (const RegisterSlot& slot : kRegisterSlots) {
        out.registers[n].name = slot.name;
        out.registers[n].value = static_cast<std::uint64_t>(uc.uc_mcontext.gregs[slot.index]);
        ++n;
    }
    out.register_count = n;
    out.instruction_pointer = static_cast<std::uintptr_t>(uc.uc_mcontext.gregs[REG_RIP]);
}
#elif defined(__aarch64__)
constexpr const char* kGeneralNames[31] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",
                                           "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
                                           "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
                                           "x24", "x25", "x26", "x27", "x28", "x29", "x30"};

// Writes x0 to x30, then sp, pc and pstate: 34 entries.
void fill_registers(CrashContext& out, const ucontext_t& uc) noexcept {
    int n = 0;
    for (int i = 0; i < 31; ++i) {
        out.registers[n].name = kGeneralNames[i];
        out.registers[n].value = uc.uc_mcontext.regs[i];
        ++n;
    }
    out.registers[n++] = {"sp", uc.uc_mcontext.sp};
    out.registers[n++] = {"pc", uc.uc_mcontext.pc};
    out.registers[n++] = {"pstate", uc.uc_mcontext.pstate};
    out.register_count = n;
    out.instruction_pointer = static_cast<std::uintptr_t>(uc.uc_mcontext.pc);
}
#else
void fill_registers(CrashContext& out, const ucontext_t&) noexcept {
    out.register_count = 0;
    out.instruction_pointer = 0;
}
#endif

void clear_context(CrashContext& out) noexcept {
    out.signal = 0;
    out.code = 0;
    out.exception_code = 0;
    out.fault_address = 0;
    out.instruction_pointer = 0;
    out.register_count = 0;
    out.system_record = nullptr;
}

// errno is saved and restored around the handler. A null siginfo or ucontext leaves the code,
// fault address and registers at 0.
void fatal_signal_entry(int signal, siginfo_t* info, void* raw_context) {
    const int saved_errno = errno;
    CrashContext context;
    clear_context(context);
    context.signal = signal;
    if (info != nullptr) {
        context.code = info->si_code;
        context.fault_address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    }
    if (raw_context != nullptr) fill_registers(context, *static_cast<ucontext_t*>(raw_context));
    FatalSignalHandler handler = g_fatal_handler.load();
    if (handler != nullptr) {
        handler(context);
    } else {
        restore_default_and_reraise(signal);
    }
    errno = saved_errno;
}

// If the default action does not end the process, _exit does, with 128 plus the signal number, as
// a shell reports it: 134 for SIGABRT (6 on Linux).
void watchdog_entry(int) {
    restore_default_and_reraise(static_cast<int>(g_watchdog_signal));
    ::_exit(128 + static_cast<int>(g_watchdog_signal));
}

// The calling thread's alternate signal stack, unmapped when the thread ends.
struct AlternateStack {
    void* mapping = nullptr;
    std::size_t mapping_size = 0;

    // The alternate stack is disabled before the memory goes away, so a later signal on this
    // thread never lands on unmapped pages.
    ~AlternateStack() {
        if (mapping == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(mapping, mapping_size);
    }
};

AlternateStack& thread_alternate_stack() noexcept {
    thread_local AlternateStack stack;
    return stack;
}

}  // namespace

// SA_ONSTACK lets the handler run even after a stack overflow, on the alternate stack if one was
// reserved. Every signal is tried even after a failure, and the result is false if any sigaction
// failed.
bool install_fatal_signal_handlers(FatalSignalHandler handler) noexcept {
    g_fatal_handler.store(handler);
    static constexpr int kSignals[] = {SIGABRT, SIGSEGV, SIGILL, SIGFPE, SIGBUS};
    bool ok = true;
    for (int signal : kSignals) {
        struct sigaction action {};
        action.sa_sigaction = &fatal_signal_entry;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (::sigaction(signal, &action, nullptr) != 0) ok = false;
    }
    return ok;
}

// The handler argument is unused, because CPU faults arrive as the signals installed above.
bool install_exception_handlers(FatalSignalHandler) noexcept {
    return true;  // faults are signals here
}

bool install_pure_call_handler(void (*)()) noexcept {
    return false;
}

bool install_invalid_parameter_handler(void (*)()) noexcept {
    return false;
}

void restore_default_and_reraise(int signal) noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // While a handler runs, its own signal is blocked (no SA_NODEFER was given). Without the
    // unblock, raise would leave the signal pending and return.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

// A context without a signal, such as one from capture_context, ends with SIGABRT.
void end_as_failure(const CrashContext* context) noexcept {
    const bool signalled = context != nullptr && context->signal != 0;
    restore_default_and_reraise(signalled ? context->signal : SIGABRT);
}

const char* fatal_signal_name(int signal) noexcept {
    switch (signal) {
        case SIGABRT: return "SIGABRT";
        case SIGSEGV: return "SIGSEGV";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGBUS: return "SIGBUS";
        default: return nullptr;
    }
}

const char* fault_name(const CrashContext& context) noexcept {
    return context.signal != 0 ? fatal_signal_name(context.signal) : nullptr;
}

int abort_signal_number() noexcept {
    return SIGABRT;
}

// noinline keeps this a frame of its own, so getcontext records the registers of a real call. The
// exception code marks the context as captured rather than faulted, and the fault address repeats
// the instruction pointer.
__attribute__((noinline)) void capture_context(CrashContext& out) noexcept {
    clear_context(out);
    ucontext_t uc;
    if (::getcontext(&uc) == 0) fill_registers(out, uc);
    out.exception_code = kCapturedContextCode;
    out.fault_address = out.instruction_pointer;
}

// The current stack is kept when this thread already has one from here, or any enabled stack of at
// least kSignalStackBytes.
bool reserve_signal_stack() noexcept {
    AlternateStack& mine = thread_alternate_stack();
    if (mine.mapping != nullptr) return true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kSignalStackBytes) {
        return true;  // someone gave this thread a big enough stack already
    }
    // One page below the stack is made inaccessible. With 4096-byte pages the mapping is
    // kSignalStackBytes + 4096 bytes and the stack starts 4096 bytes in, so running off its low
    // end faults instead of overwriting other memory.
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const std::size_t size = kSignalStackBytes + guard;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    ::mprotect(mapping, guard, PROT_NONE);  // an overflow of the signal stack faults
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = kSignalStackBytes;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, size);
        return false;
    }
    // The mapping is recorded only after sigaltstack succeeded, so the destructor disables only a
    // stack this code installed.
    mine.mapping = mapping;
    mine.mapping_size = size;
    return true;
}

namespace {

// The stack is walked with the unwinder of the C++ runtime the program is
// linked with, not glibc's backtrace(): that one loads libgcc_s with dlopen at
// its first call even where the program carries the unwinder itself, which
// cost every start that installs the crash handlers a library mapping (about
// 2 ms on a loaded machine).
struct FrameWalk {
    void** frames;
    int capacity;
    int count;
    bool skipped_own;  // the walk's own frame is left out, as backtrace() does
};

// The unwinder calls this once per frame, starting with collect_frames itself. An instruction
// pointer of 0 ends the walk, and the walk stops once `capacity` frames are stored.
_Unwind_Reason_Code record_frame(_Unwind_Context* context, void* arg) {
    auto* walk = static_cast<FrameWalk*>(arg);
    const _Unwind_Ptr ip = _Unwind_GetIP(context);
    if (ip == 0) return _URC_END_OF_STACK;
    if (!walk->skipped_own) {
        walk->skipped_own = true;
        return _URC_NO_REASON;
    }
    if (walk->count >= walk->capacity) return _URC_END_OF_STACK;
    walk->frames[walk->count++] = reinterpret_cast<void*>(ip);
    return _URC_NO_REASON;
}

// noinline keeps collect_frames a real frame, so the one frame that record_frame skips is this
// function and not its caller.
__attribute__((noinline)) int collect_frames(void** frames, int capacity) noexcept {
    FrameWalk walk{frames, capacity, 0, false};
    _Unwind_Backtrace(&record_frame, &walk);
    return walk.count;
}

}  // namespace

// Runs one short walk outside any crash, so whatever the unwinder does on first use is done before
// a signal handler needs it.
void preload_backtrace() noexcept {
    void* frames[4];
    collect_frames(frames, 4);
}

void prepare_system_dumps() noexcept {}

bool write_system_dump(NativeHandle, const CrashContext*, bool) noexcept {
    return false;  // the crash module writes its own format
}

// Raises the soft core-size limit to the hard one and marks the process dumpable again; failures
// of both calls are ignored.
void enable_kernel_core_dumps() noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_CORE, &limit);
    }
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

// After `seconds` seconds, SIGALRM runs watchdog_entry, which ends the process with the crash's
// signal (SIGABRT when there is none). SIGALRM is unblocked in the calling thread so its mask
// cannot hold the alarm back, and alarm(0) cancels a pending one. Always returns true.
bool arm_crash_watchdog(const CrashContext* context, unsigned seconds) noexcept {
    g_watchdog_signal = context != nullptr && context->signal != 0 ? context->signal : SIGABRT;
    struct sigaction action {};
    action.sa_handler = &watchdog_entry;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::alarm(seconds);
    return true;
}

// nanosleep writes the time left back into `wait`, so an interrupted sleep resumes with the rest;
// 1500 ms becomes 1 s and 500000000 ns.
void sleep_ms(unsigned ms) noexcept {
    struct timespec wait {};
    wait.tv_sec = static_cast<time_t>(ms / 1000);
    wait.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

std::int64_t realtime_ms() noexcept {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Seconds east of UTC from tm_gmtoff, for example 3600 for UTC+1; 0 if the local time cannot be
// computed.
long local_utc_offset_seconds() noexcept {
    time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

// O_NOFOLLOW refuses a symbolic link as the last component. With `exclusive`, an existing file
// gives exists; without it, the file is truncated and reused. New files get mode 0600 less the
// umask.
CreateStatus create_file(const char* path, bool exclusive, int& fd) noexcept {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    for (;;) {
        fd = ::open(path, flags, 0600);
        if (fd >= 0) return CreateStatus::created;
        if (errno == EINTR) continue;
        return errno == EEXIST ? CreateStatus::exists : CreateStatus::failed;
    }
}

// Uses only write(2), retrying EINTR and short writes. A write of 0 bytes counts as failure so the
// loop cannot spin.
bool write_all_signal_safe(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool close_file(int fd) noexcept {
    return ::close(fd) == 0;
}

bool remove_file(const char* path) noexcept {
    return ::unlink(path) == 0;
}

// Creates each directory along the path with mode 0700 and ignores errors such as an existing
// directory: "a/b/c" makes "a", then "a/b", then "a/b/c". The scan starts at index 1 so a leading
// "/" never yields an empty name. Paths of 4096 bytes or more are left alone.
void make_directories(const char* path) noexcept {
    char buffer[4096];
    std::size_t n = 0;
    while (path[n] != '\0') {
        if (n + 1 >= sizeof buffer) return;
        buffer[n] = path[n];
        ++n;
    }
    buffer[n] = '\0';
    for (std::size_t i = 1; i < n; ++i) {
        if (buffer[i] != '/') continue;
        buffer[i] = '\0';
        ::mkdir(buffer, 0700);
        buffer[i] = '/';
    }
    if (n > 0) ::mkdir(buffer, 0700);
}

NativeHandle standard_error_handle() noexcept {
    return STDERR_FILENO;
}

// Writes up to 128 frames from collect_frames, one symbolized line each through
// backtrace_symbols_fd; returns false if no frame was found.
bool write_backtrace(int fd) noexcept {
    void* frames[128];
    int count = collect_frames(frames, 128);
    if (count <= 0) return false;
    ::backtrace_symbols_fd(frames, count, fd);
    return true;
}

bool write_module_list(int fd) noexcept {
    return copy_file_contents("/proc/self/maps", fd);
}

// Copies in 4096-byte chunks through write_all_signal_safe; returns false if the open, a read or a
// write fails.
bool copy_file_contents(const char* path, int fd) noexcept {
    int in = -1;
    do {
        in = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    if (in < 0) return false;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all_signal_safe(fd, chunk, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok;
}

}  // namespace vesko::os
