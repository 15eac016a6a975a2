#include "os/process.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "os/posix/intent.hpp"
#include "os/security.hpp"

extern char** environ;

namespace vesko::os {
namespace {
// Direct system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(int pid, unsigned flags) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}
}  // namespace

// ---- Pipes and terminals ----

int make_pipe(PipePair& out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    out.read_end = FileHandle(fds[0]);
    out.write_end = FileHandle(fds[1]);
    return 0;
}

int set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return errno;
    return 0;
}

namespace {
winsize size_of(std::uint16_t columns, std::uint16_t rows) {
    winsize ws{};
    ws.ws_col = columns == 0 ? 80 : columns;
    ws.ws_row = rows == 0 ? 24 : rows;
    return ws;
}

int set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return errno;
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return errno;
    return 0;
}
}  // namespace

int open_pty(std::uint16_t columns, std::uint16_t rows, PtyPair& out) {
    int master = -1;
    int slave = -1;
    winsize ws = size_of(columns, rows);
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return errno;
    FileHandle m(master);
    FileHandle s(slave);
    if (int rc = set_cloexec(master)) return rc;
    if (int rc = set_cloexec(slave)) return rc;
    out.master = std::move(m);
    out.slave = std::move(s);
    return 0;
}

int set_pty_size(int master_fd, std::uint16_t columns, std::uint16_t rows) {
    winsize ws = size_of(columns, rows);
    return ::ioctl(master_fd, TIOCSWINSZ, &ws) == 0 ? 0 : errno;
}

std::int64_t read_some(int fd, void* buffer, std::size_t size) noexcept {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return n;
        if (errno != EINTR) return -errno;
    }
}

std::int64_t write_some(int fd, const void* data, std::size_t size) noexcept {
    // Block SIGPIPE for this thread around the write; a SIGPIPE the write
    // raises stays pending and is consumed here, so the process never sees it
    // whatever its disposition.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : 0;

    if (err == EPIPE && !was_pending) {
        timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return n >= 0 ? static_cast<std::int64_t>(n) : -static_cast<std::int64_t>(err);
}

int poll_fds(PollItem* items, std::size_t count, int timeout_ms) noexcept {
    pollfd fds[16];
    if (count > 16) return -EINVAL;
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = items[i].fd;
        fds[i].events = static_cast<short>((items[i].want_read ? POLLIN : 0) |
                                           (items[i].want_write ? POLLOUT : 0));
        fds[i].revents = 0;
        items[i].readable = false;
        items[i].writable = false;
    }
    int rc = ::poll(fds, count, timeout_ms < 0 ? -1 : timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -errno;
    for (std::size_t i = 0; i < count; ++i) {
        short r = fds[i].revents;
        bool trouble = (r & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        items[i].readable = items[i].want_read && ((r & POLLIN) != 0 || trouble);
        items[i].writable = items[i].want_write && ((r & POLLOUT) != 0 || trouble);
    }
    return rc;
}

// ---- Files, environment ----

bool is_executable_file(const std::string& path) noexcept {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string executable_path() {
    std::string buf(1024, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() > (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

std::string find_program_on_path(std::string_view name, std::string_view path_list) {
    std::size_t start = 0;
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string_view::npos) end = path_list.size();
        std::string_view dir = path_list.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate.push_back('/');
            candidate += name;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return {};
}

const char* spawn_stage_name(SpawnStage stage) noexcept {
    switch (stage) {
        case SpawnStage::none: return "none";
        case SpawnStage::invalid: return "invalid";
        case SpawnStage::resolve: return "resolve";
        case SpawnStage::clone: return "clone";
        case SpawnStage::setup: return "setup";
        case SpawnStage::chdir: return "chdir";
        case SpawnStage::exec: return "exec";
    }
    return "none";
}

// ---- ChildProcess ----

struct ChildProcess::State {
    int pid = -1;
    int pidfd = -1;
    std::string token;
    std::mutex mutex;  // guards reaping and signalling by pid
    std::atomic<bool> exited{false};
    ExitStatus status;

    ~State() {
        if (pidfd >= 0) ::close(pidfd);
    }

    // Reaps the child when it has ended. Caller holds `mutex`.
    bool try_reap_locked() {
        if (exited.load(std::memory_order_acquire)) return true;
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // ECHILD: someone else reaped it; its status is lost.
            if (errno == ECHILD) {
                status = ExitStatus{-1, 0};
                exited.store(true, std::memory_order_release);
                return true;
            }
            return false;
        }
        if (info.si_pid == 0) return false;
        if (info.si_code == CLD_EXITED) {
            status = ExitStatus{info.si_status, 0};
        } else {
            status = ExitStatus{128 + info.si_status, info.si_status};
        }
        exited.store(true, std::memory_order_release);
        return true;
    }

    bool try_reap() {
        std::lock_guard<std::mutex> lock(mutex);
        return try_reap_locked();
    }
};

namespace {

// Children whose owner went away before they were reaped.
struct OrphanList {
    std::mutex mutex;
    std::vector<int> pids;
};

OrphanList& orphans() {
    static OrphanList* list = new OrphanList();  // never destroyed: used at exit
    return *list;
}

void sweep_orphans() {
    auto& list = orphans();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (std::size_t i = 0; i < list.pids.size();) {
        int status = 0;
        pid_t rc = ::waitpid(list.pids[i], &status, WNOHANG);
        if (rc == list.pids[i] || (rc < 0 && errno == ECHILD)) {
            list.pids[i] = list.pids.back();
            list.pids.pop_back();
        } else {
            ++i;
        }
    }
}

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
    if (!state_) return;
    if (!state_->try_reap()) {
        try {
            auto& list = orphans();
            std::lock_guard<std::mutex> lock(list.mutex);
            list.pids.push_back(state_->pid);
        } catch (...) {
        }
    }
}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess gone(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

bool ChildProcess::valid() const noexcept { return state_ != nullptr; }
int ChildProcess::pid() const noexcept { return state_ ? state_->pid : -1; }
int ChildProcess::process_group() const noexcept { return state_ ? state_->pid : -1; }

const std::string& ChildProcess::tree_token() const noexcept {
    static const std::string empty;
    return state_ ? state_->token : empty;
}

int ChildProcess::exit_fd() const noexcept { return state_ ? state_->pidfd : -1; }

bool ChildProcess::wait_for(int timeout_ms) {
    if (!state_) return true;
    State& s = *state_;
    if (s.exited.load(std::memory_order_acquire)) return true;
    if (s.pidfd >= 0) {
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            int left = -1;
            if (timeout_ms >= 0) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                long long spent = (now.tv_sec - start.tv_sec) * 1000LL +
                                  (now.tv_nsec - start.tv_nsec) / 1000000LL;
                left = spent >= timeout_ms ? 0 : static_cast<int>(timeout_ms - spent);
            }
            pollfd p{s.pidfd, POLLIN, 0};
            int rc = ::poll(&p, 1, left);
            if (rc < 0 && errno == EINTR && left != 0) continue;
            return s.try_reap();
        }
    }
    // No pidfd: poll the status every 5 ms.
    int waited = 0;
    for (;;) {
        if (s.try_reap()) return true;
        if (timeout_ms >= 0 && waited >= timeout_ms) return false;
        ::usleep(5000);
        waited += 5;
    }
}

bool ChildProcess::running() { return !wait_for(0); }

bool ChildProcess::has_exited() const noexcept {
    return state_ && state_->exited.load(std::memory_order_acquire);
}

ExitStatus ChildProcess::exit_status() const noexcept {
    if (!has_exited()) return ExitStatus{};
    return state_->status;
}

bool ChildProcess::send(Intent intent) noexcept {
    if (!state_) return false;
    const int signal = signal_of(intent);
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->exited.load(std::memory_order_acquire)) return false;
    if (state_->pidfd >= 0) return pidfd_send_signal(state_->pidfd, signal, nullptr, 0) == 0;
    return ::kill(state_->pid, signal) == 0;
}

// ---- Isolation ----

// The isolated init (posix/init/isolated_init.c), built and embedded by the build.
extern "C" const unsigned char vesko_isolated_init_image[];
extern "C" const unsigned char vesko_isolated_init_image_end[];

namespace {

constexpr char kIsolatedInitName[] = "vesko-isolated-init";

// A sealed memory file holding the isolated init, made once and kept open
// (close-on-exec) for the life of the process; -errno when none could be
// made. Executing it needs no file on disk and no /proc.
int isolated_init_fd() {
    static const int fd = [] {
        constexpr unsigned kMemfdExec = 0x0010U;  // MFD_EXEC: asked for by newer kernels, unknown to older ones
        const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
        int memfd = ::memfd_create(kIsolatedInitName, flags | kMemfdExec);
        if (memfd < 0 && errno == EINVAL) memfd = ::memfd_create(kIsolatedInitName, flags);
        if (memfd < 0) return -errno;
        const unsigned char* at = vesko_isolated_init_image;
        while (at < vesko_isolated_init_image_end) {
            const ssize_t n = ::write(memfd, at, static_cast<std::size_t>(vesko_isolated_init_image_end - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : EIO;
                ::close(memfd);
                return -error;
            }
            at += n;
        }
        ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        return memfd;
    }();
    return fd;
}

// Where the isolated init reports that the command could not be executed.
constexpr int kInitReportFd = 3;

int exec_isolated_init(int init_fd, char* const* argv, char* const* envp) noexcept {
    ::syscall(SYS_execveat, init_fd, "", argv, envp, AT_EMPTY_PATH);
    return errno;
}

// What an isolated child does before anything else; prepared by the parent
// so that the child only makes system calls.
struct IsolationSteps {
    IsolationMode mode = IsolationMode::none;
    int init_fd = -1;  // isolated_init_fd()
    // A second user namespace after /proc is mounted, for a child that is root
    // inside the first: it could otherwise unmount the fresh /proc and uncover
    // the outer one, which a less privileged namespace cannot unmount.
    bool lock_mounts = false;
    char uid_map[32] = {};
    char gid_map[32] = {};
};

IsolationSteps isolation_steps(IsolationMode mode, int init_fd) {
    IsolationSteps steps;
    steps.mode = mode;
    steps.init_fd = init_fd;
    const unsigned uid = ::geteuid();
    const unsigned gid = ::getegid();
    steps.lock_mounts = mode == IsolationMode::user_namespaces && uid == 0;
    std::snprintf(steps.uid_map, sizeof steps.uid_map, "%u %u 1", uid, uid);
    std::snprintf(steps.gid_map, sizeof steps.gid_map, "%u %u 1", gid, gid);
    return steps;
}

int clone_namespaces(IsolationMode mode) {
    switch (mode) {
        case IsolationMode::none: return 0;
        case IsolationMode::namespaces: return CLONE_NEWPID | CLONE_NEWNS;
        case IsolationMode::user_namespaces: return CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;
    }
    return 0;
}

// Writes `text` to /proc/self/<name>; 0 or the errno. Only system calls.
int write_proc_self(const char* name, const char* text) noexcept {
    char path[64] = "/proc/self/";
    std::size_t at = std::strlen(path);
    for (std::size_t i = 0; name[i] != '\0' && at + 1 < sizeof path; ++i) path[at++] = name[i];
    path[at] = '\0';
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::size_t size = std::strlen(text);
    const ssize_t n = ::write(fd, text, size);
    const int error = n < 0 ? errno : (static_cast<std::size_t>(n) == size ? 0 : EIO);
    ::close(fd);
    return error;
}

// The user and group of this process map to themselves in the new user
// namespace (an unprivileged process may map exactly its own ids, once
// setgroups is denied).
int write_id_maps(const IsolationSteps& steps) noexcept {
    if (int e = write_proc_self("setgroups", "deny")) return e;
    if (int e = write_proc_self("uid_map", steps.uid_map)) return e;
    return write_proc_self("gid_map", steps.gid_map);
}

// The steps inside the new namespaces. Returns 0, or the errno with the step
// in `step`. Only system calls: it runs in a child that shares this
// process's memory.
int enter_isolation(const IsolationSteps& steps, const char*& step) noexcept {
    if (steps.mode == IsolationMode::user_namespaces) {
        step = "user map";
        if (int e = write_id_maps(steps)) return e;
    }
    // Private propagation first: nothing below may reach the parent's mounts.
    step = "private mounts";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    step = "/proc";
    // A privileged child could unmount the fresh /proc and find the outer one
    // under it: the outer one goes first (EINVAL: /proc was no mount point).
    if (steps.mode == IsolationMode::namespaces && ::umount2("/proc", MNT_DETACH) != 0 && errno != EINVAL)
        return errno;
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return errno;
    if (steps.lock_mounts) {
        step = "user map";
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
        if (int e = write_id_maps(steps)) return e;
    }
    return 0;
}

struct ProbeArgs {
    const IsolationSteps* steps;
    int error;
    const char* step;
};

int probe_main(void* p) {
    auto* a = static_cast<ProbeArgs*>(p);
    const char* step = "";
    int error = enter_isolation(*a->steps, step);
    if (error == 0) {
        // The init in its probe mode, which exits with 0 at once.
        char* argv[] = {const_cast<char*>(kIsolatedInitName), const_cast<char*>("-"), nullptr};
        char* envp[] = {nullptr};
        step = "init";
        error = exec_isolated_init(a->steps->init_fd, argv, envp);
    }
    a->error = error;
    a->step = step;
    ::_exit(1);
}

// One throwaway child that takes the steps of `mode`, then runs the init,
// which exits at once.
IsolationSupport probe_isolation(IsolationMode mode, int init_fd) {
    IsolationSupport result;
    const IsolationSteps steps = isolation_steps(mode, init_fd);
    ProbeArgs args{&steps, 0, ""};
    constexpr std::size_t kStackBytes = 64 * 1024;
    void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) {
        result.error = errno;
        result.step = "clone";
        return result;
    }
    sigset_t all;
    sigfillset(&all);
    sigset_t old_mask;
    pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    const int pid = ::clone(probe_main, static_cast<char*>(stack) + kStackBytes,
                            CLONE_VM | CLONE_VFORK | clone_namespaces(mode) | SIGCHLD, &args);
    const int clone_error = pid < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::munmap(stack, kStackBytes);
    if (pid < 0) {
        result.error = clone_error;
        result.step = "clone";
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (args.error != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.error = args.error != 0 ? args.error : ECHILD;
        result.step = args.error != 0 ? args.step : "clone";
        return result;
    }
    result.mode = mode;
    return result;
}

}  // namespace

IsolationSupport process_isolation_support() {
    // Probed again when the effective user changed (a forked child that
    // dropped root): what root may do, another user may not.
    static std::mutex mutex;
    static bool probed = false;
    static unsigned probed_for = 0;
    static IsolationSupport support;
    std::lock_guard<std::mutex> lock(mutex);
    const unsigned euid = ::geteuid();
    if (probed && probed_for == euid) return support;
    probed = true;
    probed_for = euid;
    support = IsolationSupport{};
    const int init_fd = isolated_init_fd();
    if (init_fd < 0) {
        support.error = -init_fd;
        support.step = "init";
        return support;
    }
    // Namespaces of this process's own privilege keep set-user-id programs
    // working inside; a user namespace is the way without that privilege.
    IsolationSupport plain = probe_isolation(IsolationMode::namespaces, init_fd);
    support = plain.mode != IsolationMode::none ? plain : probe_isolation(IsolationMode::user_namespaces, init_fd);
    if (support.mode == IsolationMode::none && euid == 0) support = plain;  // root's own failure says more
    return support;
}

// ---- Spawning ----

namespace {

struct ChildArgs {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd;  // null: unchanged
    int fds[3];
    int tty_fd;
    bool new_group;
    std::uint64_t as_limit;
    bool pdeath;
    pid_t parent_pid;
    // Null: not isolated. Otherwise the child executes the isolated init
    // (`init_fd`, moved by the child when it sits on descriptor 3) with
    // `init_argv`, which names the program and its arguments, after putting
    // `report_fd` on descriptor 3.
    const IsolationSteps* isolation;
    int init_fd;
    char* const* init_argv;
    int report_fd;
    // Written by the child before it exits on a failure.
    int error;
    SpawnStage stage;
};

[[noreturn]] void child_fail(ChildArgs* a, SpawnStage stage, int error) {
    a->error = error == 0 ? EINVAL : error;
    a->stage = stage;
    ::_exit(127);
}

int descriptor_limit() noexcept {
    rlimit nofile{};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 ? nofile.rlim_cur : 65536;
    return static_cast<int>(top > 65536 ? 65536 : top);
}

// The descriptors the isolated init gets: 0, 1 and 2, the report pipe as
// descriptor 3, and its own memory file up to its execution (close-on-exec,
// as is every other descriptor from 4 on).
void keep_for_isolated_init(ChildArgs* a) noexcept {
    if (a->init_fd == kInitReportFd) {
        a->init_fd = ::fcntl(a->init_fd, F_DUPFD_CLOEXEC, kInitReportFd + 1);
        if (a->init_fd < 0) child_fail(a, SpawnStage::setup, errno);
    }
    if (a->report_fd == kInitReportFd) {
        if (::fcntl(kInitReportFd, F_SETFD, 0) != 0) child_fail(a, SpawnStage::setup, errno);
    } else if (::dup2(a->report_fd, kInitReportFd) < 0) {
        child_fail(a, SpawnStage::setup, errno);
    }
    if (::close_range(kInitReportFd + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        const int top = descriptor_limit();
        for (int fd = kInitReportFd + 1; fd < top; ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

// Runs in the child, which shares the parent's memory until execve (the
// parent thread is suspended meanwhile). Only system calls: no heap, no locks.
int child_main(void* p) {
    auto* a = static_cast<ChildArgs*>(p);

    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);  // glibc's internal signals give EINVAL: fine
    }

    if (a->isolation != nullptr) {
        const char* step = "";
        if (int e = enter_isolation(*a->isolation, step)) child_fail(a, SpawnStage::setup, e);
    }

    if (a->tty_fd >= 0) {
        if (::setsid() < 0) child_fail(a, SpawnStage::setup, errno);
        if (::ioctl(a->tty_fd, TIOCSCTTY, 0) != 0) child_fail(a, SpawnStage::setup, errno);
    } else if (a->new_group) {
        if (::setpgid(0, 0) != 0) child_fail(a, SpawnStage::setup, errno);
    }

    if (a->as_limit != 0) {
        rlimit lim{static_cast<rlim_t>(a->as_limit), static_cast<rlim_t>(a->as_limit)};
        if (::setrlimit(RLIMIT_AS, &lim) != 0) child_fail(a, SpawnStage::setup, errno);
    }

    if (a->pdeath) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(a, SpawnStage::setup, errno);
        // The parent is already gone. (A child in a new PID namespace sees no
        // parent, so it cannot tell.)
        if (a->isolation == nullptr && ::getppid() != a->parent_pid) ::_exit(127);
    }

    // Standard streams: move sources that sit on 0..2 out of the way first,
    // so one dup2 cannot overwrite the source of another.
    int src[3];
    for (int i = 0; i < 3; ++i) src[i] = a->fds[i] >= 0 ? a->fds[i] : a->tty_fd;
    for (int i = 0; i < 3; ++i) {
        if (src[i] >= 0 && src[i] < 3 && src[i] != i) {
            int moved = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) child_fail(a, SpawnStage::setup, errno);
            for (int j = i + 1; j < 3; ++j)
                if (src[j] == src[i]) src[j] = moved;
            src[i] = moved;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (src[i] < 0) continue;
        if (src[i] == i) {
            int flags = ::fcntl(i, F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ::fcntl(i, F_SETFD, flags & ~FD_CLOEXEC);
        } else if (::dup2(src[i], i) < 0) {
            child_fail(a, SpawnStage::setup, errno);
        }
    }
    if (a->isolation != nullptr) {
        keep_for_isolated_init(a);
    } else if (::close_range(3, ~0U, 0) != 0) {
        const int top = descriptor_limit();
        for (int fd = 3; fd < top; ++fd) ::close(fd);
    }

    if (a->cwd != nullptr && ::chdir(a->cwd) != 0) child_fail(a, SpawnStage::chdir, errno);

    if (a->isolation != nullptr) {
        // Signals stay blocked: the init takes them one by one and unblocks
        // them for the command.
        child_fail(a, SpawnStage::exec, exec_isolated_init(a->init_fd, a->init_argv, a->envp));
    }

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(a->path, a->argv, a->envp);
    child_fail(a, SpawnStage::exec, errno);
}

bool has_slash(std::string_view s) { return s.find('/') != std::string_view::npos; }

std::string new_tree_token() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t random = 0;
    random_bytes(&random, sizeof random);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%llu-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1) + 1),
                  static_cast<unsigned long long>(random));
    return buf;
}

// The child's environment: the given entries with the tree marker extended
// by `token` (a process started under another tree keeps that tree's token
// too, so every enclosing tree kill still finds it).
std::vector<std::string> child_environment(const SpawnRequest& request, const std::string& token) {
    std::vector<std::string> env =
        request.inherit_environment ? current_environment() : request.environment;
    std::string prefix = std::string(kProcessTreeVariable) + "=";
    std::string marker = prefix + token;
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it->compare(0, prefix.size(), prefix) == 0) {
            std::string previous = it->substr(prefix.size());
            marker = previous.empty() ? prefix + token : prefix + previous + ":" + token;
            env.erase(it);
            break;
        }
    }
    env.push_back(std::move(marker));
    return env;
}

std::string_view env_value(const std::vector<std::string>& env, std::string_view name,
                           bool& found) {
    found = false;
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=') {
            found = true;
            return std::string_view(entry).substr(name.size() + 1);
        }
    }
    return {};
}

}  // namespace

int spawn_process(const SpawnRequest& request, ChildProcess& out, SpawnFailure* failure) {
    auto fail = [&](SpawnStage stage, int error) {
        if (failure != nullptr) *failure = SpawnFailure{error, stage};
        return error;
    };
    if (request.argv.empty()) return fail(SpawnStage::invalid, EINVAL);
    sweep_orphans();

    std::string token = new_tree_token();
    std::vector<std::string> env = child_environment(request, token);

    // Resolve the program in the parent: a name without "/" on the child's
    // PATH, a relative path against the parent's working directory.
    std::string path = request.program.empty() ? request.argv.front() : request.program;
    if (path.empty()) return fail(SpawnStage::resolve, ENOENT);
    if (!has_slash(path)) {
        bool found = false;
        std::string_view path_list = env_value(env, "PATH", found);
        std::string resolved =
            find_program_on_path(path, found ? path_list : std::string_view("/usr/local/bin:/usr/bin:/bin"));
        if (resolved.empty()) return fail(SpawnStage::resolve, ENOENT);
        path = std::move(resolved);
    } else if (path.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(SpawnStage::resolve, errno);
        path = std::string(cwd) + "/" + path;
    }

    std::vector<char*> argv;
    argv.reserve(request.argv.size() + 1);
    for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    ChildArgs args{};
    args.path = path.c_str();
    args.argv = argv.data();
    args.envp = envp.data();
    args.cwd = request.cwd.empty() ? nullptr : request.cwd.c_str();
    args.fds[0] = request.stdin_fd;
    args.fds[1] = request.stdout_fd;
    args.fds[2] = request.stderr_fd;
    args.tty_fd = request.controlling_terminal_fd;
    args.new_group = request.new_process_group;
    args.as_limit = request.address_space_limit;
    args.pdeath = request.kill_with_parent_thread;
    args.parent_pid = ::getpid();
    // An isolated child runs the isolated init, which runs the program: its
    // arguments are the report descriptor, the program and its argv.
    IsolationSteps isolation;
    PipePair report;
    std::vector<char*> init_argv;
    if (request.isolate_processes) {
        const IsolationSupport support = process_isolation_support();
        if (support.mode != IsolationMode::none) {
            if (const int e = make_pipe(report); e != 0) return fail(SpawnStage::setup, e);
            isolation = isolation_steps(support.mode, isolated_init_fd());
            static_assert(kInitReportFd == 3, "the init's argument names descriptor 3");
            init_argv = {const_cast<char*>(kIsolatedInitName), const_cast<char*>("3"),
                         const_cast<char*>(path.c_str())};
            init_argv.insert(init_argv.end(), argv.begin(), argv.end());
            args.isolation = &isolation;
            args.init_fd = isolation.init_fd;
            args.init_argv = init_argv.data();
            args.report_fd = report.write_end.fd();
        }
    }
    args.error = 0;
    args.stage = SpawnStage::none;

    constexpr std::size_t kStackBytes = 256 * 1024;
    void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) return fail(SpawnStage::clone, errno);

    // Every signal stays blocked until the child has reset the handlers it
    // shares with this process's memory.
    sigset_t all;
    sigfillset(&all);
    sigset_t old_mask;
    pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    const int namespaces = args.isolation != nullptr ? clone_namespaces(args.isolation->mode) : 0;
    int pid = ::clone(child_main, static_cast<char*>(stack) + kStackBytes,
                      CLONE_VM | CLONE_VFORK | namespaces | SIGCHLD, &args);
    int clone_error = pid < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::munmap(stack, kStackBytes);
    if (pid < 0) return fail(SpawnStage::clone, clone_error);

    auto reap_failed = [&](SpawnStage stage, int error) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(stage, error);
    };
    if (args.error != 0) return reap_failed(args.stage, args.error);
    if (args.isolation != nullptr) {
        // The init has started the program, or reports the errno of its
        // execution; either way its end of the pipe is closed then.
        report.write_end.close();
        int error = 0;
        std::size_t got = 0;
        while (got < sizeof error) {
            const std::int64_t n = read_some(report.read_end.fd(), reinterpret_cast<char*>(&error) + got,
                                             sizeof error - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == sizeof error) return reap_failed(SpawnStage::exec, error == 0 ? EINVAL : error);
    }

    auto state = std::make_unique<ChildProcess::State>();
    state->pid = pid;
    state->pidfd = pidfd_open(pid, 0);
    state->token = std::move(token);
    out = ChildProcess();
    out.state_ = std::move(state);
    if (failure != nullptr) *failure = SpawnFailure{};
    return 0;
}

// ---- Process trees ----

namespace {

struct ProcInfo {
    int pid = 0;
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
    char state = '?';
    unsigned long long start_time = 0;
};

bool read_small_file(const std::string& path, std::string& out, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() >= limit) break;
    }
    ::close(fd);
    return true;
}

bool read_proc_stat(int pid, ProcInfo& info) {
    std::string text;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", text, 4096)) return false;
    std::size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return false;
    // Fields after the command name: state(3) ppid(4) pgrp(5) ... starttime(22).
    const char* p = text.c_str() + close_paren + 2;
    info.pid = pid;
    info.state = *p;
    int field = 3;
    const char* cursor = p;
    while (*cursor != '\0' && field < 22) {
        while (*cursor != ' ' && *cursor != '\0') ++cursor;
        while (*cursor == ' ') ++cursor;
        ++field;
        if (field == 4) info.ppid = std::atoi(cursor);
        else if (field == 5) info.pgrp = std::atoi(cursor);
        else if (field == 6) info.session = std::atoi(cursor);
        else if (field == 22) info.start_time = std::strtoull(cursor, nullptr, 10);
    }
    return field == 22;
}

std::vector<ProcInfo> list_processes() {
    std::vector<ProcInfo> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        int pid = std::atoi(name);
        ProcInfo info;
        if (pid > 0 && read_proc_stat(pid, info)) out.push_back(info);
    }
    ::closedir(dir);
    return out;
}

bool environ_has_token(int pid, const std::string& token) {
    std::string env;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/environ", env, 1u << 20)) return false;
    std::string prefix = std::string(kProcessTreeVariable) + "=";
    std::size_t pos = 0;
    while (pos < env.size()) {
        std::size_t end = env.find('\0', pos);
        if (end == std::string::npos) end = env.size();
        std::string_view entry(env.data() + pos, end - pos);
        if (entry.substr(0, prefix.size()) == prefix) {
            std::string_view list = entry.substr(prefix.size());
            std::size_t s = 0;
            while (s <= list.size()) {
                std::size_t e = list.find(':', s);
                if (e == std::string_view::npos) e = list.size();
                if (list.substr(s, e - s) == token) return true;
                s = e + 1;
            }
            return false;
        }
        pos = end + 1;
    }
    return false;
}

// `members` and all their descendants by parent links among `all`, without
// zombies, init and this process (`self`).
std::vector<ProcInfo> with_descendants(const std::vector<ProcInfo>& all, std::set<int> members, int self) {
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& p : all) {
            if (p.pid == self || p.pid == 1 || members.count(p.pid) != 0) continue;
            if (members.count(p.ppid) != 0) {
                members.insert(p.pid);
                grew = true;
            }
        }
    }
    std::vector<ProcInfo> out;
    for (const auto& p : all)
        if (members.count(p.pid) != 0 && p.state != 'Z' && p.state != 'X') out.push_back(p);
    return out;
}

// The members of a tree: the root, its group, the token carriers, and all
// their descendants by parent links.
std::vector<ProcInfo> collect_tree(int root_pid, int group, const std::string& token) {
    std::vector<ProcInfo> all = list_processes();
    int self = static_cast<int>(::getpid());
    if (root_pid <= 0 && group > 0) {
        // The root was reaped. Its group lives on only while members are
        // left, and a group's id is never given to a new process while it
        // lives; so a process whose pid is the group id is a newcomer that
        // leads a new group of that id, and the old group has ended.
        for (const auto& p : all)
            if (p.pid == group) group = 0;
    }
    std::set<int> members;
    for (const auto& p : all) {
        if (p.pid == self || p.pid == 1) continue;
        if ((root_pid > 0 && p.pid == root_pid) || (group > 0 && p.pgrp == group) ||
            (!token.empty() && environ_has_token(p.pid, token)))
            members.insert(p.pid);
    }
    if (root_pid > 0) members.insert(root_pid);
    return with_descendants(all, std::move(members), self);
}

// A pidfd for `info`'s process, or -1 when the pid now names another process
// (or none).
int open_verified(const ProcInfo& info) {
    int fd = pidfd_open(info.pid, 0);
    if (fd < 0) return -1;
    ProcInfo now;
    if (!read_proc_stat(info.pid, now) || now.start_time != info.start_time) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool pidfd_ended(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Waits up to `ms` for every pidfd to report its process ended.
void wait_all_ended(const std::vector<int>& fds, int ms) {
    for (int waited = 0;; waited += 10) {
        bool all_done = true;
        for (int fd : fds)
            if (!pidfd_ended(fd)) {
                all_done = false;
                break;
            }
        if (all_done || waited >= ms) return;
        ::usleep(10000);
    }
}

int kill_tree_impl(int root_pid, int group, const std::string& token, int grace_ms) {
    std::unordered_map<int, int> fds;  // pid -> pidfd
    int signalled = 0;
    auto take = [&](const std::vector<ProcInfo>& members, int sig) {
        for (const auto& m : members) {
            if (fds.count(m.pid) != 0) continue;
            int fd = open_verified(m);
            if (fd < 0) continue;
            fds[m.pid] = fd;
            if (pidfd_send_signal(fd, sig, nullptr, 0) == 0) ++signalled;
        }
    };
    std::vector<ProcInfo> first = collect_tree(root_pid, group, token);
    if (first.empty()) {
        // Nothing listed (no /proc, or everything already gone): the group and
        // the root by their ids, which the kernel refuses for a group that no
        // longer exists. A root that is still unreaped keeps its pid.
        if (root_pid > 0) {
            if (group > 0 && ::kill(-group, SIGKILL) == 0) ++signalled;
            if (::kill(root_pid, SIGKILL) == 0) ++signalled;
        }
        return signalled;
    }
    take(first, grace_ms > 0 ? SIGTERM : SIGKILL);
    std::vector<int> all;
    if (grace_ms > 0) {
        for (auto& [pid, fd] : fds) all.push_back(fd);
        wait_all_ended(all, grace_ms);
        for (auto& [pid, fd] : fds)
            if (!pidfd_ended(fd)) pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    }
    // Processes forked between the search and the signals.
    take(collect_tree(root_pid, group, token), SIGKILL);
    all.clear();
    for (auto& [pid, fd] : fds) all.push_back(fd);
    wait_all_ended(all, 200);
    for (auto& [pid, fd] : fds) ::close(fd);
    return signalled;
}

}  // namespace

int kill_process_tree(int root_pid, int process_group, const std::string& tree_token,
                      int grace_ms) {
    try {
        return kill_tree_impl(root_pid, process_group, tree_token, grace_ms);
    } catch (...) {
        // Out of memory: at least the group and the root, while the root's
        // pid is known to be its own.
        if (root_pid > 0) {
            if (process_group > 0) ::kill(-process_group, SIGKILL);
            ::kill(root_pid, SIGKILL);
        }
        return 0;
    }
}

int kill_process_tree_of(int pid, int grace_ms) {
    if (pid <= 1 || pid == static_cast<int>(::getpid())) return 0;
    try {
        ProcInfo info;
        if (!read_proc_stat(pid, info)) return 0;
        int group = info.pgrp == pid ? pid : 0;
        // The last token of the root's marker is the one its spawn gave it;
        // it counts only when this process made it ("<our pid>-...").
        std::string token;
        std::string env;
        if (read_small_file("/proc/" + std::to_string(pid) + "/environ", env, 1u << 20)) {
            std::string prefix = std::string(kProcessTreeVariable) + "=";
            std::size_t pos = 0;
            while (pos < env.size()) {
                std::size_t end = env.find('\0', pos);
                if (end == std::string::npos) end = env.size();
                std::string_view entry(env.data() + pos, end - pos);
                if (entry.substr(0, prefix.size()) == prefix) {
                    std::string_view list = entry.substr(prefix.size());
                    std::size_t colon = list.rfind(':');
                    std::string_view last =
                        colon == std::string_view::npos ? list : list.substr(colon + 1);
                    std::string own = std::to_string(::getpid()) + "-";
                    if (last.substr(0, own.size()) == own) token.assign(last);
                    break;
                }
                pos = end + 1;
            }
        }
        return kill_tree_impl(pid, group, token, grace_ms);
    } catch (...) {
        ::kill(pid, SIGKILL);
        return 0;
    }
}

void ChildProcess::kill_tree(int grace_ms) {
    if (!state_) return;
    // Hold the reaping lock: while it is held the child cannot be reaped, so
    // its pid cannot be given to another process during the kill.
    std::lock_guard<std::mutex> lock(state_->mutex);
    bool reaped = state_->exited.load(std::memory_order_acquire);
    kill_process_tree(reaped ? 0 : state_->pid, state_->pid, state_->token, grace_ms);
}

std::vector<int> processes_with_tree_token(const std::string& tree_token) {
    std::vector<int> out;
    if (tree_token.empty()) return out;
    int self = static_cast<int>(::getpid());
    for (const auto& p : list_processes()) {
        if (p.pid == self || p.state == 'Z' || p.state == 'X') continue;
        if (environ_has_token(p.pid, tree_token)) out.push_back(p.pid);
    }
    return out;
}

std::vector<int> processes_with_argument(std::string_view needle) {
    std::vector<int> out;
    int self = static_cast<int>(::getpid());
    for (const auto& p : list_processes()) {
        if (p.pid == self || p.state == 'Z' || p.state == 'X') continue;
        std::string cmdline;
        if (!read_small_file("/proc/" + std::to_string(p.pid) + "/cmdline", cmdline, 1u << 20))
            continue;
        std::size_t pos = 0;
        while (pos < cmdline.size()) {
            std::size_t end = cmdline.find('\0', pos);
            if (end == std::string::npos) end = cmdline.size();
            if (std::string_view(cmdline.data() + pos, end - pos).find(needle) !=
                std::string_view::npos) {
                out.push_back(p.pid);
                break;
            }
            pos = end + 1;
        }
    }
    return out;
}

bool process_alive(int pid) noexcept {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    try {
        ProcInfo info;
        if (!read_proc_stat(pid, info)) return false;
        return info.state != 'Z' && info.state != 'X';
    } catch (...) {
        return true;
    }
}

// ---- Detached programs ----

std::uint64_t boot_clock_ms() noexcept {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

namespace {

std::uint64_t ticks_to_ms(unsigned long long ticks) noexcept {
    static const long per_second = ::sysconf(_SC_CLK_TCK);
    const long hz = per_second > 0 ? per_second : 100;
    return static_cast<std::uint64_t>(ticks) * 1000u / static_cast<std::uint64_t>(hz);
}

bool start_matches(unsigned long long ticks, std::uint64_t started_ms, std::uint64_t tolerance_ms) noexcept {
    const std::uint64_t ms = ticks_to_ms(ticks);
    const std::uint64_t diff = ms > started_ms ? ms - started_ms : started_ms - ms;
    return diff <= tolerance_ms;
}

// Writes all of `size` bytes, retrying EINTR; async-signal-safe.
void write_all_raw(int fd, const void* data, std::size_t size) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One record through the report pipe (one write each, below PIPE_BUF, so
// records never interleave): the middle child sends the grandchild's pid;
// a child that cannot go on sends the step and the errno.
struct DetachedReport {
    int kind;  // 1 pid, 2 failure
    int value;  // the pid, or the step
    int error;
};

[[noreturn]] void detached_fail(int report_fd, SpawnStage stage, int error) noexcept {
    DetachedReport r{2, static_cast<int>(stage), error};
    write_all_raw(report_fd, &r, sizeof r);
    ::_exit(127);
}

// The grandchild: only system calls between fork and exec.
[[noreturn]] void detached_grandchild(int report_fd, int null_fd, int log_fd, const char* cwd, const char* path,
                                      char* const* argv) noexcept {
    // A session of its own: its session and group ids are its pid, which is
    // how the kill later finds every process it started.
    if (::setsid() < 0) detached_fail(report_fd, SpawnStage::setup, errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) detached_fail(report_fd, SpawnStage::chdir, errno);
    // Both sources lie above 2 (the parent saw to it), so no dup2
    // overwrites another source, and dup2 leaves 0..2 open across exec.
    if (::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) {
        detached_fail(report_fd, SpawnStage::setup, errno);
    }
    // Every other descriptor goes, except the report pipe, which closes
    // itself on exec.
    if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd - 1), 0);
    ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, environ);
    detached_fail(report_fd, SpawnStage::exec, errno);
}

}  // namespace

std::uint64_t process_start_ms(int pid) noexcept {
    if (pid <= 0) return 0;
    try {
        ProcInfo info;
        if (!read_proc_stat(pid, info)) return 0;
        return ticks_to_ms(info.start_time);
    } catch (...) {
        return 0;
    }
}

int spawn_detached(const DetachedRequest& request, int& pid, SpawnFailure* failure) {
    pid = 0;
    auto fail = [&](SpawnStage stage, int error) {
        if (failure != nullptr) *failure = SpawnFailure{error, stage};
        return error;
    };
    if (request.argv.empty() || request.argv[0].empty() || request.argv[0][0] != '/') {
        return fail(SpawnStage::invalid, EINVAL);
    }
    // Everything the children need is prepared before the fork.
    std::vector<char*> argv;
    for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* cwd = request.cwd.empty() ? nullptr : request.cwd.c_str();

    // The descriptors the grandchild puts on 0..2 are kept above 2, so its
    // dup2 calls never overwrite one source with another (this process may
    // run with a standard stream closed).
    auto above_stdio = [](int fd) {
        if (fd < 0 || fd > 2) return fd;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        return moved;
    };
    FileHandle log(above_stdio(
        ::open(request.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)));
    if (!log.is_open()) return fail(SpawnStage::setup, errno);
    // An existing file keeps its mode through O_CREAT: make it owner-only.
    if (::fchmod(log.fd(), 0600) != 0) return fail(SpawnStage::setup, errno);
    FileHandle null_input(above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!null_input.is_open()) return fail(SpawnStage::setup, errno);
    const int log_fd = log.fd();
    const int null_fd = null_input.fd();
    PipePair report;
    if (const int e = make_pipe(report); e != 0) return fail(SpawnStage::setup, e);
    int report_w = report.write_end.fd();
    if (report_w < 3) {
        const int moved = ::fcntl(report_w, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return fail(SpawnStage::setup, errno);
        report.write_end = FileHandle(moved);
        report_w = moved;
    }

    const pid_t middle = ::fork();
    if (middle < 0) return fail(SpawnStage::clone, errno);
    if (middle == 0) {
        // The middle child only forks the grandchild and reports its pid.
        const pid_t grandchild = ::fork();
        if (grandchild < 0) detached_fail(report_w, SpawnStage::clone, errno);
        if (grandchild == 0) detached_grandchild(report_w, null_fd, log_fd, cwd, argv[0], argv.data());
        DetachedReport r{1, static_cast<int>(grandchild), 0};
        write_all_raw(report_w, &r, sizeof r);
        ::_exit(0);
    }
    log.close();
    null_input.close();
    report.write_end.close();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }

    // The reports: the grandchild's pid and, when the program could not be
    // executed, a failure (in either order); nothing else once the exec
    // closed the pipe.
    std::string bytes;
    char buf[128];
    for (;;) {
        const std::int64_t n = read_some(report.read_end.fd(), buf, sizeof buf);
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    int gpid = 0;
    for (std::size_t at = 0; at + sizeof(DetachedReport) <= bytes.size(); at += sizeof(DetachedReport)) {
        DetachedReport r{};
        std::memcpy(&r, bytes.data() + at, sizeof r);
        if (r.kind == 2) return fail(static_cast<SpawnStage>(r.value), r.error);
        if (r.kind == 1) gpid = r.value;
    }
    if (gpid <= 0) return fail(SpawnStage::clone, ECHILD);
    pid = gpid;
    return 0;
}

bool detached_alive(int pid, std::uint64_t started_ms, std::uint64_t tolerance_ms) noexcept {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    try {
        ProcInfo info;
        if (!read_proc_stat(pid, info)) return false;
        if (info.state == 'Z' || info.state == 'X') return false;
        return start_matches(info.start_time, started_ms, tolerance_ms);
    } catch (...) {
        return false;
    }
}

namespace {

// The processes of `sid`'s session or process group and the descendants of
// `root` by parent links; zombies, init and this process are left out.
std::vector<ProcInfo> collect_session(int root) {
    std::vector<ProcInfo> all = list_processes();
    const int self = static_cast<int>(::getpid());
    std::set<int> members{root};
    for (const auto& p : all) {
        if (p.pid == self || p.pid == 1) continue;
        if (p.session == root || p.pgrp == root) members.insert(p.pid);
    }
    return with_descendants(all, std::move(members), self);
}

StopResult stop_detached_impl(int pid, std::uint64_t started_ms, std::uint64_t tolerance_ms, int grace_ms) {
    StopResult result;
    if (pid <= 1 || pid == static_cast<int>(::getpid())) {
        result.error = EINVAL;
        return result;
    }
    // The pidfd is opened before the start time is read: when the time then
    // matches, the pidfd names the recorded process (a pid is reused only
    // after its process ended, and the recorded process is the older one).
    const int root_fd = pidfd_open(pid, 0);
    if (root_fd < 0) {
        if (errno == ESRCH) {
            result.outcome = StopOutcome::gone;
        } else {
            result.error = errno;
        }
        return result;
    }
    ProcInfo root;
    if (!read_proc_stat(pid, root) || root.state == 'Z' || root.state == 'X') {
        ::close(root_fd);
        result.outcome = StopOutcome::gone;
        return result;
    }
    if (!start_matches(root.start_time, started_ms, tolerance_ms)) {
        ::close(root_fd);
        result.outcome = StopOutcome::other_process;
        return result;
    }
    const int first_signal = grace_ms > 0 ? SIGTERM : SIGKILL;
    if (pidfd_send_signal(root_fd, first_signal, nullptr, 0) != 0) {
        const int e = errno;
        ::close(root_fd);
        if (e == ESRCH) {
            result.outcome = StopOutcome::gone;
        } else {
            result.error = e;
        }
        return result;
    }
    result.signalled = 1;
    std::unordered_map<int, int> fds{{pid, root_fd}};  // pid -> pidfd
    auto take = [&](const std::vector<ProcInfo>& members, int sig) {
        for (const auto& m : members) {
            if (fds.count(m.pid) != 0) continue;
            const int fd = open_verified(m);
            if (fd < 0) continue;
            fds[m.pid] = fd;
            if (pidfd_send_signal(fd, sig, nullptr, 0) == 0) ++result.signalled;
        }
    };
    take(collect_session(pid), first_signal);
    std::vector<int> all;
    for (auto& [p, fd] : fds) all.push_back(fd);
    if (grace_ms > 0) {
        wait_all_ended(all, grace_ms);
        for (auto& [p, fd] : fds)
            if (!pidfd_ended(fd)) pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    }
    // Processes forked between the search and the signals.
    take(collect_session(pid), SIGKILL);
    all.clear();
    for (auto& [p, fd] : fds) all.push_back(fd);
    wait_all_ended(all, 1000);
    for (auto& [p, fd] : fds) ::close(fd);
    result.outcome = StopOutcome::stopped;
    return result;
}

}  // namespace

StopResult stop_detached(int pid, std::uint64_t started_ms, std::uint64_t tolerance_ms, int grace_ms) {
    try {
        return stop_detached_impl(pid, started_ms, tolerance_ms, grace_ms);
    } catch (...) {
        StopResult r;
        r.error = ENOMEM;
        return r;
    }
}

}  // namespace vesko::os
