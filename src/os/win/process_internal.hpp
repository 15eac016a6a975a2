// What the Windows side of processes and pseudo consoles shares between its
// files: process_pipes.cpp (pipes and their I/O), process.cpp (starting a
// child and its ChildProcess), process_tree.cpp (jobs, trees, detached
// programs) and pty.cpp (pseudo consoles). Internal to src/os/win.
//
// Every child of spawn_process runs in a job object of its own, described by
// one ProcessTree. The ChildProcess owns it; a process-wide list keeps a
// weak reference by pid and by tree token, which is how the functions that
// know a child only by its pid or token (kill_process_tree_of,
// processes_with_tree_token, signal_process_group) find its job. The job is
// made with "kill on job close": when the last reference goes, whatever of
// the tree still runs ends with it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/native.hpp"

namespace vesko::os::win {

// An owned HANDLE, closed when it goes. Null and INVALID_HANDLE_VALUE both
// mean "none".
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() noexcept {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    void reset(HANDLE handle = nullptr) noexcept {
        if (*this) ::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// ---- Pipes (process_pipes.cpp) ----

// The buffer of every pipe made here, each way.
inline constexpr DWORD kPipeBufferBytes = 64 * 1024;

// Which way bytes flow, seen from the server end.
enum class PipeFlow : std::uint8_t {
    to_server,    // the client writes, the server reads
    from_server,  // the server writes, the client reads
    both,
};

struct PipeEnds {
    UniqueHandle server;
    UniqueHandle client;
};

// A named pipe of one instance, reachable from this machine only, under a
// name nobody else can guess or take first (\\.\pipe\vesko-<pid>-<counter>-
// <random>, created with FILE_FLAG_FIRST_PIPE_INSTANCE), with its client
// end connected at once. Either end may be overlapped; neither is
// inheritable. 0, or the error number.
int create_pipe(PipeFlow flow, bool server_overlapped, bool client_overlapped, PipeEnds& out);

// Forgets what set_nonblocking recorded for `handle`: called for every new
// handle these files hand out, since the system reuses the values of closed
// handles.
void forget_handle_mode(HANDLE handle) noexcept;

// One overlapped read or write on a pipe end (overlapped or not), waited for.
// The OVERLAPPED carries an event marked so that no completion reaches an
// I/O completion port the handle may be bound to (Asio's). Returns the Win32
// error (0 on success) and the bytes moved in `done`.
DWORD pipe_transfer(HANDLE handle, bool write, void* buffer, DWORD size, DWORD& done) noexcept;

// ---- Starting processes (process.cpp) ----

// What one CreateProcessW call needs.
struct Launch {
    std::wstring application;
    std::wstring command_line;
    const std::wstring* environment = nullptr;  // a Unicode block; null: this process's
    std::wstring cwd;                           // empty: this process's
    // STARTF_USESTDHANDLES with `standard` (null: none; on a pseudo console
    // the console's).
    bool use_standard_handles = true;
    HANDLE standard[3] = {nullptr, nullptr, nullptr};
    DWORD flags = 0;  // besides EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT
    void* pseudo_console = nullptr;
};

// CreateProcessW of `launch`, the child inheriting exactly its standard
// handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inheritable duplicates made
// for the call). Returns 0 or the Win32 error.
DWORD launch_process(const Launch& launch, PROCESS_INFORMATION& info);

// ---- Process trees (process.cpp, process_tree.cpp) ----

class PseudoConsole;

struct ProcessTree {
    int pid = 0;
    UniqueHandle process;
    // Null when the child could not be put in a job of its own (a job this
    // process runs in forbids it): then only parent links find its tree.
    UniqueHandle job;
    std::string token;
    bool own_group = false;    // CREATE_NEW_PROCESS_GROUP: its group id is its pid
    std::uint64_t created = 0; // creation time, FILETIME units
    std::weak_ptr<PseudoConsole> console;  // the pseudo console it runs on, if any
};

// Adds `tree` to the process-wide list (a weak reference).
void register_tree(const std::shared_ptr<ProcessTree>& tree);

// The living tree of a child spawned here, by its pid or its token; null
// when there is none.
std::shared_ptr<ProcessTree> tree_with_pid(int pid);
std::shared_ptr<ProcessTree> tree_with_token(const std::string& token);

// Ends every process of `tree`: its job (TerminateJobObject, exit code 1)
// and, where the job cannot be used, taskkill /T /F of the system directory
// and the descendants by parent links. Waits up to about a second for the
// ended processes to be gone. Returns the number of processes ended.
int end_tree(ProcessTree& tree);

// True once no process of `tree` runs any more (its job has no active
// process; without a job, its root has ended).
bool tree_has_ended(const ProcessTree& tree) noexcept;

// The processes of a job that are running now; false when the list could
// not be read.
bool job_processes(HANDLE job, std::vector<int>& out);

// The creation time of a process (FILETIME units), 0 when unknown.
std::uint64_t creation_time(HANDLE process) noexcept;

// The system directory (C:\Windows\System32) in UTF-16, without a trailing
// backslash; empty when it cannot be read.
std::wstring system_directory();

// ---- Pseudo consoles (pty.cpp) ----

// The pseudo console whose slave token `slave` is, or null.
std::shared_ptr<PseudoConsole> pseudo_console_of_slave(HANDLE slave);

// The HPCON to pass as PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE; null once the
// console is closing.
void* pseudo_console_handle(PseudoConsole& console) noexcept;

// Tells the console that `tree` runs on it: once every tree on it has ended
// and its output has gone quiet, the console is closed and the master sees
// the end of its input.
void attach_to_pseudo_console(PseudoConsole& console, const std::shared_ptr<ProcessTree>& tree);

// Types Ctrl-C on the console: the console sends CTRL_C_EVENT to every
// process on it. False when that could not be written.
bool type_interrupt(PseudoConsole& console) noexcept;

}  // namespace vesko::os::win
