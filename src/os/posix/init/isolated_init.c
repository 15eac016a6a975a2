/*
 * The first process of an isolated command's PID namespace (see
 * os/process.hpp, "Isolated children"). The first process of a PID namespace
 * drops every signal it has no handler for, and the processes orphaned in
 * the namespace become its children; a command that ran as that process
 * would neither stop on SIGTERM nor end by its own `kill $$` or abort(), and
 * would leave zombies. So the command runs as this program's child instead,
 * and this program
 *   - starts it: argv[2] with the arguments argv[3...] and this program's
 *     environment; when it cannot be executed, the errno goes as 4 bytes
 *     through descriptor 3 (close-on-exec for the command), which this
 *     program closes once the child exists, so its spawner reads the errno or
 *     an end of file;
 *   - passes every signal it receives on to the command;
 *   - reaps every child, and exits as the command exits: its exit code, or
 *     128 + the signal that ended it. The kernel then ends whatever is left
 *     in the namespace.
 * argv[1] is "3" (the report descriptor) or "-", which only exits with 0 (the
 * spawner's check that this program can run at all).
 *
 * It arrives with every signal blocked and every disposition at its default,
 * and keeps them blocked: signals are taken one by one with rt_sigtimedwait.
 *
 * Built without a C library (system calls only, no writable data), so that
 * starting it costs a command as little as possible; it is embedded in the
 * program and executed from a memory file.
 */
#include <asm/unistd.h>

typedef unsigned long u64;

#define SIGCHLD_NUMBER 17
#define WNOHANG_FLAG 1
#define F_SETFD_CMD 2
#define FD_CLOEXEC_FLAG 1
#define SIG_SETMASK_HOW 2
#define REPORT_FD 3
#define PR_SET_NAME_OPTION 15

#if defined(__x86_64__)
static long sys6(long n, long a, long b, long c, long d, long e, long f) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long ret;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}
__asm__(".text\n"
        ".global _start\n"
        "_start:\n"
        "  xor %rbp, %rbp\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call init_main\n"
        "  hlt\n");
/*
 * start_command(path, argv, envp, stack_top): a vfork (the child shares this
 * process's memory, on a stack of its own, until it executes the command,
 * which saves copying an address space only to replace it) whose child
 * unblocks every signal and executes the command, or writes the errno to the
 * report descriptor and exits with 127. Returns the child's pid or -errno.
 * In assembly, as the child must not touch the parent's stack frames.
 */
#define INIT_STR2(x) #x
#define INIT_STR(x) INIT_STR2(x)
long start_command(const char* path, char** argv, char** envp, char* stack_top);
__asm__(".text\n"
        ".global start_command\n"
        "start_command:\n"
        "  push %rbx\n"
        "  push %r12\n"
        "  push %r13\n"
        "  mov %rdi, %rbx\n"
        "  mov %rsi, %r12\n"
        "  mov %rdx, %r13\n"
        "  mov %rcx, %rsi\n"
        "  mov $0x4111, %edi\n" /* CLONE_VM | CLONE_VFORK | SIGCHLD */
        "  xor %edx, %edx\n"
        "  xor %r10d, %r10d\n"
        "  xor %r8d, %r8d\n"
        "  mov $" INIT_STR(__NR_clone) ", %eax\n"
        "  syscall\n"
        "  test %rax, %rax\n"
        "  jnz 1f\n"
        "  push $0\n" /* the empty signal set */
        "  mov $2, %edi\n"
        "  mov %rsp, %rsi\n"
        "  xor %edx, %edx\n"
        "  mov $8, %r10d\n"
        "  mov $" INIT_STR(__NR_rt_sigprocmask) ", %eax\n"
        "  syscall\n"
        "  mov %rbx, %rdi\n"
        "  mov %r12, %rsi\n"
        "  mov %r13, %rdx\n"
        "  mov $" INIT_STR(__NR_execve) ", %eax\n"
        "  syscall\n"
        "  neg %eax\n"
        "  mov %eax, (%rsp)\n"
        "  mov $3, %edi\n"
        "  mov %rsp, %rsi\n"
        "  mov $4, %edx\n"
        "  mov $" INIT_STR(__NR_write) ", %eax\n"
        "  syscall\n"
        "  mov $127, %edi\n"
        "  mov $" INIT_STR(__NR_exit_group) ", %eax\n"
        "  syscall\n"
        "1:\n"
        "  pop %r13\n"
        "  pop %r12\n"
        "  pop %rbx\n"
        "  ret\n");
#define HAVE_START_COMMAND 1
#elif defined(__aarch64__)
static long sys6(long n, long a, long b, long c, long d, long e, long f) {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
}
__asm__(".text\n"
        ".global _start\n"
        "_start:\n"
        "  mov x0, sp\n"
        "  bl init_main\n"
        "  brk #0\n");
#else
#error "the isolated init knows the system calls of x86-64 and AArch64 only"
#endif

#define sys0(n) sys6((n), 0, 0, 0, 0, 0, 0)
#define sys1(n, a) sys6((n), (long)(a), 0, 0, 0, 0, 0)
#define sys2(n, a, b) sys6((n), (long)(a), (long)(b), 0, 0, 0, 0)
#define sys3(n, a, b, c) sys6((n), (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define sys4(n, a, b, c, d) sys6((n), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)

static void leave(int code) {
    for (;;) sys1(__NR_exit_group, code);
}

/* The exit code that stands for a wait status: the code of a normal exit, or
 * 128 + the ending signal. */
static int code_of(int status) {
    const int signal = status & 0x7f;
    return signal == 0 ? (status >> 8) & 0xff : 128 + signal;
}

void init_main(long* stack) {
    const long argc = stack[0];
    char** argv = (char**)(stack + 1);
    char** envp = argv + argc + 1;
    if (argc < 3) leave(0);
    /* Its name in /proc: executed from a memory file, it would be a number. */
    sys2(__NR_prctl, PR_SET_NAME_OPTION, "vesko-init");

    sys3(__NR_fcntl, REPORT_FD, F_SETFD_CMD, FD_CLOEXEC_FLAG);
#ifdef HAVE_START_COMMAND
    char command_stack[4096] __attribute__((aligned(16)));
    const long child = start_command(argv[2], argv + 3, envp, command_stack + sizeof command_stack);
#else
    /* A fork: the flags alone, which every architecture takes first. */
    const long child = sys6(__NR_clone, SIGCHLD_NUMBER, 0, 0, 0, 0, 0);
    if (child == 0) {
        u64 none = 0;
        sys4(__NR_rt_sigprocmask, SIG_SETMASK_HOW, &none, 0, sizeof none);
        const long rc = sys3(__NR_execve, argv[2], argv + 3, envp);
        const int error = (int)-rc;
        sys3(__NR_write, REPORT_FD, &error, sizeof error);
        leave(127);
    }
#endif
    if (child < 0) {
        const int error = (int)-child;
        sys3(__NR_write, REPORT_FD, &error, sizeof error);
        leave(127);
    }
    sys1(__NR_close, REPORT_FD);

    u64 every = ~(u64)0;
    for (;;) {
        const long signal = sys4(__NR_rt_sigtimedwait, &every, 0, 0, sizeof every);
        if (signal <= 0) continue;
        if (signal != SIGCHLD_NUMBER) {
            sys2(__NR_kill, child, signal);
            continue;
        }
        for (;;) {
            int status = 0;
            const long reaped = sys4(__NR_wait4, -1, &status, WNOHANG_FLAG, 0);
            if (reaped <= 0) break;
            if (reaped == child) leave(code_of(status));
        }
    }
}
