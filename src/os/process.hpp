// Child processes on this platform: pipes, pseudo terminals, starting a
// program, waiting for it, and ending it together with its descendants.
//
// Starting: spawn_process runs one program from an argument vector (never
// through a shell; a caller that wants a shell names the shell as the
// program). The child gets exactly the descriptors it is given as 0, 1 and 2
// and nothing else: every other descriptor is closed in the child before exec
// (close_range), whatever its close-on-exec flag. All signal dispositions are
// reset to their defaults and the signal mask is emptied in the child, so an
// ignored SIGPIPE of this process is not passed on. The child is started with
// clone(CLONE_VM | CLONE_VFORK), like posix_spawn: the parent thread resumes
// once the program has been executed or has failed to start, and a failure
// (missing program, bad working directory, ...) is returned as an errno value
// with the step that failed.
//
// Process tree: a child starts in its own process group (or its own session
// when it gets a controlling terminal), so the group id equals its pid. A
// marker variable VESKO_PROCESS_TREE=<token> is added to its environment; the
// descendants inherit it, so kill_process_tree also finds those that left the
// group (setsid) and whose parent has died (re-parented to init).
//
// Reaping: ChildProcess is the one owner of the child's exit status. Any
// number of threads may wait on it or ask whether it runs at the same time;
// exactly one of them reaps the child (waitid on its pidfd) and every caller
// sees the same status afterwards. A ChildProcess destroyed before its child
// was reaped hands the child to a process-wide list that is reaped in passing
// by later spawns, so no zombie stays for long. Nothing here logs or throws
// (except std::bad_alloc).
//
// On Windows (os/win): the child inherits exactly its three standard handles
// (a handle list) and starts in a job object of its own with "kill on job
// close": when its ChildProcess goes, or this process ends, whatever of the
// tree still runs ends with the job. The job is the tree: kill_tree and the
// Intents other than interrupt end it at once (grace periods are not waited
// for; no signal asks a Windows program to leave in its own time), and
// interrupt is Ctrl-Break to the child's own group, which reaches it when it
// shares this process's console (a child on a pseudo console gets Ctrl-C
// typed there instead). exit_fd() is the process handle. An exit status is
// the 32-bit exit code and its signal is 0; a child ended by its job or by
// TerminateProcess has code 1, never "128 + signal".
// PATH lists are ";" lists and names are tried with the extensions of
// PATHEXT; a program is executable when its extension is one of them. The
// command line is built by os/command_line.hpp (cmd.exe gets the command
// after /c verbatim; a batch file runs through cmd.exe). isolate_processes
// and kill_with_parent_thread have no counterpart there: the job is the
// isolation there is.
#pragma once

#include "os/native.hpp"

#include "os/environment.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.hpp"

namespace vesko::os {

// The name of the marker variable that every spawned child carries.
inline constexpr std::string_view kProcessTreeVariable = "VESKO_PROCESS_TREE";

// ---- Pipes and terminals ----

struct PipePair {
    FileHandle read_end;
    FileHandle write_end;
};

// pipe2(O_CLOEXEC). Returns 0 or the errno. On Windows a named pipe of one
// instance whose read end is overlapped (for Asio's readable_pipe as well as
// read_some) and whose write end is not; neither is inheritable.
int make_pipe(PipePair& out);

// Sets or clears O_NONBLOCK. Returns 0 or the errno. On Windows the mode is
// kept per handle by this layer and honoured by read_some and write_some.
int set_nonblocking(NativeHandle fd, bool on);

struct PtyPair {
    FileHandle master;  // the parent's end
    FileHandle slave;   // hand it to spawn_process as controlling_terminal_fd
};

// openpty with the given size (0 columns means 80, 0 rows means 24); both ends
// close-on-exec. Returns 0 or the errno.
int open_pty(std::uint16_t columns, std::uint16_t rows, PtyPair& out);

// TIOCSWINSZ on the master. Returns 0 or the errno.
int set_pty_size(NativeHandle master_fd, std::uint16_t columns, std::uint16_t rows);

// read(2), retrying EINTR: bytes read (> 0), 0 at end of input, or -errno
// (-EAGAIN on a non-blocking descriptor with nothing to read; -EIO on a pty
// master whose slave side is closed).
std::int64_t read_some(NativeHandle fd, void* buffer, std::size_t size) noexcept;

// write(2), retrying EINTR, that never raises SIGPIPE in this process: a write
// to a pipe without readers returns -EPIPE whatever SIGPIPE's disposition.
// Returns the bytes written (> 0) or -errno (-EAGAIN when a non-blocking
// descriptor is full).
std::int64_t write_some(NativeHandle fd, const void* data, std::size_t size) noexcept;

// One descriptor of a poll_fds call.
struct PollItem {
    NativeHandle fd = invalid_handle();  // invalid_handle(): ignored
    bool want_read = false;
    bool want_write = false;
    // Results:
    bool readable = false;  // data, end of input (hang-up) or an error is waiting
    bool writable = false;  // room to write, or the reader has gone (write then gives EPIPE)
};

// poll(2) over `items` for up to `timeout_ms` (negative: no limit). Returns
// the number of ready items, 0 on time-out, or -errno (EINTR counts as 0).
// On Windows pipes are looked at every 1 to 10 ms (there is no call that
// waits for them); a process handle polls readable once the process ended.
int poll_fds(PollItem* items, std::size_t count, int timeout_ms) noexcept;

// ---- Starting a child ----

struct SpawnRequest {
    // The program to execute. Empty: argv[0]. A name without "/" is looked up
    // in the PATH of the child's environment (the parent's PATH when the
    // environment is inherited; /usr/local/bin:/usr/bin:/bin when it has
    // none); only absolute PATH entries are searched, and only regular files
    // with an execute bit count. A relative path with "/" is taken from the
    // parent's working directory, not from `cwd`.
    std::string program;
    // The argument vector, argv[0] included. Must not be empty.
    std::vector<std::string> argv;
    // True: the child gets the parent's environment. False: exactly
    // `environment` ("NAME=VALUE" entries).
    bool inherit_environment = true;
    std::vector<std::string> environment;
    // Working directory of the child; empty: the parent's.
    std::string cwd;
    // The child's standard streams. invalid_handle() gives the parent's own stream (or the
    // controlling terminal, when there is one).
    NativeHandle stdin_fd = invalid_handle();
    NativeHandle stdout_fd = invalid_handle();
    NativeHandle stderr_fd = invalid_handle();
    // When valid: the child starts a new session (setsid), makes this terminal
    // its controlling terminal (TIOCSCTTY) and uses it for every standard
    // stream left invalid. Its session and process group ids equal its pid.
    NativeHandle controlling_terminal_fd = invalid_handle();
    // setpgid(0, 0) in the child (implied by a controlling terminal).
    bool new_process_group = true;
    // RLIMIT_AS (soft and hard) in bytes; 0: unchanged.
    std::uint64_t address_space_limit = 0;
    // PR_SET_PDEATHSIG(SIGKILL): the child is killed when the THREAD that
    // spawned it ends (a kernel rule: the "parent" is the creating thread).
    // Right for a caller that waits for the child on the same thread; a
    // caller that hands the child to other threads should turn it off.
    bool kill_with_parent_thread = true;
    // Starts the child in namespaces of its own where this system allows it
    // (see process_isolation_support): it and its descendants see no other
    // process. Where isolation is not possible the child starts as usual.
    bool isolate_processes = false;
};

// The step at which a spawn failed.
enum class SpawnStage : std::uint8_t {
    none,
    invalid,      // empty argv
    resolve,      // the program was not found on PATH
    clone,        // no child could be created (EAGAIN, ENOMEM)
    setup,        // process group, session, terminal, limits or descriptors
    chdir,        // the working directory
    exec,         // execve of the program
};

struct SpawnFailure {
    int error = 0;  // errno
    SpawnStage stage = SpawnStage::none;
};

// "none", "invalid", "resolve", "clone", "setup", "chdir", "exec".
const char* spawn_stage_name(SpawnStage stage) noexcept;

class ChildProcess;

// ---- Isolated children ----
//
// An isolated child starts a new PID namespace and a new mount namespace
// whose mounts are private (nothing mounted there reaches this process), with
// a fresh /proc: through /proc the program sees only its own descendants and
// the init described below, never this process, its parent or any other
// program of the user. Files, the working directory, the network and the
// environment it is given are the same as for any child.
//
// This process creates those namespaces itself when it holds the privilege
// (root); otherwise the child first enters a new user namespace in which its
// user and group map to themselves, so it runs as the same user and what it
// creates is owned by that user, without any privilege outside. The outer
// /proc stays hidden in both cases: a privileged child finds it detached,
// and a child that is root only inside a user namespace gets a second one in
// which every mount is locked in place.
//
// The first process of a PID namespace drops every signal it has no handler
// for and inherits the namespace's orphans, so the program does not run as
// that process: a small init of this layer does (init/isolated_init.c,
// carried inside this program and run from a memory file). It starts the
// program as its only child, passes every signal it receives on to it,
// reaps orphans, and exits as the program exits, with its exit code or 128 +
// the signal that ended it; the kernel then ends every process left in the
// namespace, so nothing an isolated program starts outlives it. The child's
// pid, process group and tree marker are the init's, which the tree kill
// ends along with everything under it. A program that cannot be executed
// fails the spawn at the exec step, as without isolation.

enum class IsolationMode : std::uint8_t {
    none,             // not possible here: isolated children start as usual
    namespaces,       // PID and mount namespaces made with this process's privilege
    user_namespaces,  // the same inside a user namespace that maps the user to itself
};

struct IsolationSupport {
    IsolationMode mode = IsolationMode::none;
    // With none: the errno and the step that failed ("clone", "user map",
    // "private mounts", "/proc", "init").
    int error = 0;
    const char* step = "";
};

// What this system allows, found once (per effective user) by a throwaway
// child that takes every step and runs the init, which exits at once; about
// a millisecond.
IsolationSupport process_isolation_support();

// Starts the child. Returns 0 and fills `out`, or the errno of the failure
// (and `failure`, when given).
int spawn_process(const SpawnRequest& request, ChildProcess& out, SpawnFailure* failure = nullptr);

// ---- Exit status ----

// The exit status as shells report it: the code of a normal exit (0-255), or
// 128 + the signal number for a child ended by a signal.
struct ExitStatus {
    int code = -1;
    int signal = 0;  // the ending signal, 0 for a normal exit
};

// The one owner of a spawned child. Move-only; all members are thread-safe.
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False for a default-made object (nothing was spawned).
    bool valid() const noexcept;
    int pid() const noexcept;
    // The child's process group (its pid).
    int process_group() const noexcept;
    // The token of VESKO_PROCESS_TREE in the child's environment.
    const std::string& tree_token() const noexcept;
    // A descriptor that polls readable once the child has ended (a pidfd);
    // invalid_handle() when the system has none. Owned by this object.
    NativeHandle exit_fd() const noexcept;

    // Waits up to `timeout_ms` (negative: without limit) for the child to
    // end and reaps it. True once the child has ended.
    bool wait_for(int timeout_ms);
    // True while the child has not ended (a zero-time wait).
    bool running();
    // The status, once wait_for or running has seen the child end.
    bool has_exited() const noexcept;
    ExitStatus exit_status() const noexcept;

    // Asks the child alone for `intent` (see os/native.hpp); false when it
    // has been reaped or the request could not be delivered.
    bool send(Intent intent) noexcept;

    // kill_process_tree for this child (see below). The child is not reaped
    // while this runs (other threads' waits pause), so its pid stays its own;
    // after it was reaped only its group and its marked descendants are hit.
    void kill_tree(int grace_ms);

    struct State;

private:
    std::unique_ptr<State> state_;
    friend int spawn_process(const SpawnRequest&, ChildProcess&, SpawnFailure*);
};

// ---- Process trees ----

// Ends the process tree of `root_pid` (0: the root was reaped already): the
// root, its process group (`process_group`, usually the root's pid; 0 skips
// it; after the root was reaped, skipped when a new process leads a group of
// that id), every descendant
// found through the parent links in /proc, and every process whose initial
// environment carries VESKO_PROCESS_TREE=`tree_token` (skipped when empty).
// All of them get SIGTERM; those still alive after `grace_ms` (polled every
// 10 ms; 0 sends SIGKILL at once) get SIGKILL, and the search is repeated
// once more for processes forked meanwhile. Signals go through pidfds opened
// after checking the start time, so a recycled pid is never hit. Does not
// reap the root (its ChildProcess does). Returns the number of processes
// signalled.
int kill_process_tree(int root_pid, int process_group, const std::string& tree_token,
                      int grace_ms);

// kill_process_tree for a process known only by its pid: its group when it
// leads one, and its tree marker when this process gave it (a marker made by
// another process is not trusted, so the trees of enclosing programs are
// never hit). Returns the number of processes signalled.
int kill_process_tree_of(int pid, int grace_ms);

// The pids of the living (not zombie) processes whose initial environment
// carries VESKO_PROCESS_TREE=`tree_token`. On Windows, where another
// process's environment is not readable, the living processes of the job of
// this process's child with that token (none for a token of another process).
std::vector<int> processes_with_tree_token(const std::string& tree_token);

// The pids of the living processes (not zombies) whose command line holds
// `needle` in one of its arguments; this process is never listed.
std::vector<int> processes_with_argument(std::string_view needle);

// kill(pid, 0) succeeds (or fails with EPERM) and the process is no zombie.
bool process_alive(int pid) noexcept;

// ---- Files and the running program ----

// True when `path` (links followed) is a regular file with an execute bit.
bool is_executable_file(const std::string& path) noexcept;

// The first "<dir>/<name>" that is_executable_file accepts, for the entries
// of a ":" list in order; empty and relative entries are never searched.
// Empty when nothing matches.
std::string find_program_on_path(std::string_view name, std::string_view path_list);

// readlink("/proc/self/exe"); empty when it cannot be read.
std::string executable_path();

// ---- Detached programs ----
//
// A detached program outlives the process that started it: it runs in a
// session of its own, its parent is not this process, and it is known later
// only by its pid and its start time. The start time is what tells it apart
// from an unrelated process that got the same pid after it ended.

// CLOCK_BOOTTIME in milliseconds (time since boot, suspend included).
std::uint64_t boot_clock_ms() noexcept;

// When process `pid` started, in milliseconds since boot (from
// /proc/<pid>/stat, clock-tick resolution); 0 when it cannot be read.
std::uint64_t process_start_ms(int pid) noexcept;

struct DetachedRequest {
    // argv[0] is the program, an absolute path (never searched on PATH).
    std::vector<std::string> argv;
    // Working directory of the program; empty: this process's.
    std::string cwd;
    // Standard output and error go to this file, created (or truncated)
    // with mode 0600; standard input is /dev/null (NUL on Windows, where the
    // program starts without a console, in a group of its own and out of this
    // process's job when the job allows it).
    std::string log_path;
};

// Starts the program by a double fork: the grandchild starts a new session
// (setsid), so it leads its own session and process group and is adopted by
// init (or the nearest subreaper) once the middle child has exited; the
// middle child is reaped here, so nothing of it stays behind. Every other
// descriptor is closed and every signal disposition reset in the program.
// Returns 0 and the program's pid, or the errno of the failure (and the
// step, when `failure` is given): creating the log, forking, the working
// directory or executing the program.
int spawn_detached(const DetachedRequest& request, int& pid, SpawnFailure* failure = nullptr);

// Whether `pid` is still the process that started at `started_ms`: alive,
// not a zombie, and its start time within `tolerance_ms` of `started_ms`.
bool detached_alive(int pid, std::uint64_t started_ms, std::uint64_t tolerance_ms) noexcept;

enum class StopOutcome : std::uint8_t {
    stopped,        // the program was signalled and has ended
    gone,           // no such process (or only its zombie) was left
    other_process,  // the pid now names a process that started at another time
    failed,         // the signal was refused (error holds the errno)
};

struct StopResult {
    StopOutcome outcome = StopOutcome::failed;
    int error = 0;
    int signalled = 0;  // processes signalled
};

// Ends the detached program `pid` that started at `started_ms` (within
// `tolerance_ms`), together with every process of its session and process
// group and every descendant: SIGTERM, then SIGKILL for those still alive
// after `grace_ms`. Nothing is signalled unless the start time matches, and
// every signal goes through a pidfd opened after checking that process's own
// start time, so a recycled pid is never hit.
StopResult stop_detached(int pid, std::uint64_t started_ms, std::uint64_t tolerance_ms, int grace_ms);

}  // namespace vesko::os
