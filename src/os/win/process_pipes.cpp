// Pipes, their reads and writes, and waiting on several handles at once.
//
// make_pipe gives a named pipe whose read end (the server) is overlapped and
// whose write end (the client) is not: the read end serves Asio's
// readable_pipe, which needs overlapped I/O, and read_some alike; the write
// end is what a child gets as its output, and programs expect a plain handle
// there. Both ends are non-inheritable; spawn_process hands a child exactly
// the handles it is given.
//
// Windows has no non-blocking mode for a handle that overlapped I/O could
// still use, so set_nonblocking records the mode per handle value (every
// pipe end made here starts blocking, whatever a closed handle of the same
// value was), and read_some and write_some honour it for pipes:
// - a read of a pipe first asks PeekNamedPipe how much is waiting and reads
//   no more than that (nothing waiting: -EAGAIN);
// - a write to an overlapped pipe end is cancelled at once when it cannot
//   complete;
// - a write to a plain pipe end writes no more than the free space the
//   system reports; where it reports none (Wine never does, and Windows
//   reports too little while a reader waits), the write is tried and
//   cancelled (CancelSynchronousIo) when it is still blocked a few
//   milliseconds later. Only the bytes a reader took count as written.
// poll_fds has no system call that waits for pipes: it checks each pipe with
// PeekNamedPipe (and the free space for writing), waits for the other
// handles (a process, an event, console input) with WaitForMultipleObjects,
// and sleeps between rounds for 1 ms, doubling up to 10 ms while nothing is
// ready.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "os/process.hpp"
#include "os/security.hpp"
#include "os/win/error.hpp"
#include "os/win/process_internal.hpp"

namespace vesko::os {
namespace win {
namespace {

// FILE_INFORMATION_CLASS values and the mode bits of FileModeInformation.
constexpr int kFileModeInformation = 16;
constexpr int kFilePipeLocalInformation = 24;
constexpr ULONG kSynchronousIo = 0x00000010 | 0x00000020;  // FILE_SYNCHRONOUS_IO_ALERT | _NONALERT
constexpr ULONG kPipeClosingState = 4;                      // FILE_PIPE_CLOSING_STATE

// How long a write to a plain pipe end may stay blocked before it counts as
// "would block" (it is then cancelled).
constexpr DWORD kWouldBlockMs = 5;
// After a write found no room, how long poll_fds reports the end as not
// writable when the system tells nothing about its free space.
constexpr std::uint64_t kFullPipeRetryMs = 10;

using QueryInformationFile = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);

QueryInformationFile query_information_file() noexcept {
    static const QueryInformationFile query = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<QueryInformationFile>(
                                      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationFile")));
    }();
    return query;
}

// True when the handle was opened for overlapped I/O.
bool is_overlapped(HANDLE handle) noexcept {
    const QueryInformationFile query = query_information_file();
    if (query == nullptr) return false;
    IO_STATUS_BLOCK status{};
    ULONG mode = 0;
    if (query(handle, &status, &mode, sizeof mode, kFileModeInformation) < 0) return false;
    return (mode & kSynchronousIo) == 0;
}

struct PipeRoom {
    bool known = false;    // the system answered
    bool closing = false;  // the other end has gone
    DWORD free = 0;        // bytes that fit without blocking (as the system reports them)
};

PipeRoom room_to_write(HANDLE handle) noexcept {
    PipeRoom room;
    const QueryInformationFile query = query_information_file();
    if (query == nullptr) return room;
    IO_STATUS_BLOCK status{};
    FILE_PIPE_LOCAL_INFORMATION info{};
    if (query(handle, &status, &info, sizeof info, kFilePipeLocalInformation) < 0) return room;
    room.known = true;
    room.closing = info.NamedPipeState == kPipeClosingState;
    room.free = info.WriteQuotaAvailable;
    return room;
}

// The non-blocking marks of set_nonblocking, by handle value, with the time
// a write last found the pipe full (0: never).
struct HandleModes {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::uint64_t> nonblocking;
};

HandleModes& handle_modes() {
    static HandleModes* modes = new HandleModes();  // never destroyed: used until exit
    return *modes;
}

bool is_nonblocking(HANDLE handle) noexcept {
    HandleModes& modes = handle_modes();
    std::lock_guard<std::mutex> lock(modes.mutex);
    return modes.nonblocking.count(handle) != 0;
}

void note_full(HANDLE handle, bool full) noexcept {
    HandleModes& modes = handle_modes();
    std::lock_guard<std::mutex> lock(modes.mutex);
    auto it = modes.nonblocking.find(handle);
    if (it != modes.nonblocking.end()) it->second = full ? ::GetTickCount64() : 0;
}

bool recently_full(HANDLE handle) noexcept {
    HandleModes& modes = handle_modes();
    std::lock_guard<std::mutex> lock(modes.mutex);
    auto it = modes.nonblocking.find(handle);
    return it != modes.nonblocking.end() && it->second != 0 && ::GetTickCount64() - it->second < kFullPipeRetryMs;
}

bool is_end_of_pipe(DWORD error) noexcept {
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED;
}

bool is_pipe_gone(DWORD error) noexcept {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

DWORD clamp_size(std::size_t size) noexcept {
    constexpr std::size_t kMost = 1u << 30;
    return static_cast<DWORD>(size > kMost ? kMost : size);
}

// A write to a plain (synchronous) pipe end that gives up when it is still
// blocked after kWouldBlockMs: a timer of the system's timer queue cancels
// the calling thread's synchronous I/O then, unless the write has returned.
struct StuckWriteGuard {
    std::mutex mutex;
    bool armed = true;
    HANDLE thread = nullptr;
};

void CALLBACK cancel_stuck_write(void* context, BOOLEAN) {
    auto* guard = static_cast<StuckWriteGuard*>(context);
    std::lock_guard<std::mutex> lock(guard->mutex);
    if (guard->armed) ::CancelSynchronousIo(guard->thread);
}

// Returns the Win32 error; ERROR_OPERATION_ABORTED with `done` 0 means that
// nothing fitted.
DWORD write_or_give_up(HANDLE handle, const void* data, DWORD size, DWORD& done) noexcept {
    done = 0;
    StuckWriteGuard guard;
    UniqueHandle thread(::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId()));
    HANDLE timer = nullptr;
    if (thread) {
        guard.thread = thread.get();
        if (!::CreateTimerQueueTimer(&timer, nullptr, cancel_stuck_write, &guard, kWouldBlockMs, 0,
                                     WT_EXECUTEONLYONCE | WT_EXECUTEINTIMERTHREAD))
            timer = nullptr;
    }
    // Without a timer the write may block; a caller that asked for
    // non-blocking writes still gets every byte written.
    const BOOL ok = ::WriteFile(handle, data, size, &done, nullptr);
    const DWORD error = ok ? 0 : ::GetLastError();
    {
        std::lock_guard<std::mutex> lock(guard.mutex);
        guard.armed = false;
    }
    // Waits for a callback that is running, so `guard` outlives it.
    if (timer != nullptr) ::DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
    return error;
}

std::int64_t read_pipe(HANDLE handle, void* buffer, DWORD size) noexcept {
    if (is_nonblocking(handle)) {
        DWORD waiting = 0;
        if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr)) {
            const DWORD error = ::GetLastError();
            return is_end_of_pipe(error) ? 0 : -errno_from_win32(error);
        }
        if (waiting == 0) return -EAGAIN;
        if (waiting < size) size = waiting;
    }
    for (;;) {
        DWORD done = 0;
        const DWORD error = pipe_transfer(handle, false, buffer, size, done);
        if (error == 0 || error == ERROR_MORE_DATA) {
            // A writer's empty write arrives as an empty read: not the end.
            if (done == 0 && error == 0) continue;
            return done;
        }
        return is_end_of_pipe(error) ? 0 : -errno_from_win32(error);
    }
}

std::int64_t write_pipe(HANDLE handle, const void* data, DWORD size) noexcept {
    DWORD done = 0;
    if (!is_nonblocking(handle)) {
        const DWORD error = pipe_transfer(handle, true, const_cast<void*>(data), size, done);
        if (error == 0) return done;
        return is_pipe_gone(error) ? -EPIPE : -errno_from_win32(error);
    }
    if (size > kPipeBufferBytes) size = kPipeBufferBytes;
    DWORD error = 0;
    if (is_overlapped(handle)) {
        OVERLAPPED overlapped{};
        UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event) return -last_errno();
        overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event.get()) | 1);
        if (::WriteFile(handle, data, size, nullptr, &overlapped)) {
            ::GetOverlappedResult(handle, &overlapped, &done, FALSE);
        } else {
            error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                // No room: take back what no reader has taken yet.
                ::CancelIoEx(handle, &overlapped);
                error = ::GetOverlappedResult(handle, &overlapped, &done, TRUE) ? 0 : ::GetLastError();
            }
        }
    } else {
        const PipeRoom room = room_to_write(handle);
        if (room.known && !room.closing && room.free > 0) {
            const DWORD fitting = size < room.free ? size : room.free;
            error = ::WriteFile(handle, data, fitting, &done, nullptr) ? 0 : ::GetLastError();
        } else {
            error = write_or_give_up(handle, data, size, done);
        }
    }
    if (error == 0 || (error == ERROR_OPERATION_ABORTED && done > 0)) {
        note_full(handle, false);
        return done;
    }
    if (error == ERROR_OPERATION_ABORTED) {
        note_full(handle, true);
        return -EAGAIN;
    }
    return is_pipe_gone(error) ? -EPIPE : -errno_from_win32(error);
}

// What poll_fds finds for one handle.
enum class Kind : std::uint8_t { pipe, always_ready, waitable };

Kind kind_of(HANDLE handle) noexcept {
    ::SetLastError(ERROR_SUCCESS);
    switch (::GetFileType(handle)) {
        case FILE_TYPE_PIPE: return Kind::pipe;
        case FILE_TYPE_DISK: return Kind::always_ready;
        default: return Kind::waitable;  // console input, a device, a process, an event
    }
}

bool pipe_readable(HANDLE handle) noexcept {
    DWORD waiting = 0;
    // A failure is the end of the pipe or an error: a read reports which.
    if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr)) return true;
    return waiting > 0;
}

bool pipe_writable(HANDLE handle) noexcept {
    const PipeRoom room = room_to_write(handle);
    if (!room.known || room.closing || room.free > 0) return true;
    return !recently_full(handle);
}

}  // namespace

int create_pipe(PipeFlow flow, bool server_overlapped, bool client_overlapped, PipeEnds& out) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t random = 0;
    if (const int e = random_bytes(&random, sizeof random); e != 0) return e;
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\vesko-%lu-%llu-%016llx",
                  static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<unsigned long long>(counter.fetch_add(1) + 1), static_cast<unsigned long long>(random));
    DWORD open_mode = FILE_FLAG_FIRST_PIPE_INSTANCE | (server_overlapped ? FILE_FLAG_OVERLAPPED : 0);
    DWORD client_access = 0;
    switch (flow) {
        case PipeFlow::to_server:
            open_mode |= PIPE_ACCESS_INBOUND;
            // Reading the pipe's state (its free space) needs the attributes.
            client_access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
            break;
        case PipeFlow::from_server:
            open_mode |= PIPE_ACCESS_OUTBOUND;
            client_access = GENERIC_READ | FILE_WRITE_ATTRIBUTES;
            break;
        case PipeFlow::both:
            open_mode |= PIPE_ACCESS_DUPLEX;
            client_access = GENERIC_READ | GENERIC_WRITE;
            break;
    }
    UniqueHandle server(::CreateNamedPipeW(name, open_mode,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           1, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr));
    if (!server) return last_errno();
    // The client end may not act for this process towards the server.
    UniqueHandle client(::CreateFileW(name, client_access, 0, nullptr, OPEN_EXISTING,
                                      (client_overlapped ? FILE_FLAG_OVERLAPPED : 0) | SECURITY_SQOS_PRESENT |
                                          SECURITY_ANONYMOUS,
                                      nullptr));
    if (!client) return last_errno();
    forget_handle_mode(server.get());
    forget_handle_mode(client.get());
    out.server = std::move(server);
    out.client = std::move(client);
    return 0;
}

void forget_handle_mode(HANDLE handle) noexcept {
    HandleModes& modes = handle_modes();
    std::lock_guard<std::mutex> lock(modes.mutex);
    modes.nonblocking.erase(handle);
}

DWORD pipe_transfer(HANDLE handle, bool write, void* buffer, DWORD size, DWORD& done) noexcept {
    done = 0;
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return ::GetLastError();
    OVERLAPPED overlapped{};
    // The low bit keeps the completion away from a completion port.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event.get()) | 1);
    const BOOL ok = write ? ::WriteFile(handle, buffer, size, nullptr, &overlapped)
                          : ::ReadFile(handle, buffer, size, nullptr, &overlapped);
    if (!ok) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return error;
    }
    return ::GetOverlappedResult(handle, &overlapped, &done, TRUE) ? 0 : ::GetLastError();
}

}  // namespace win

int make_pipe(PipePair& out) {
    win::PipeEnds ends;
    if (const int e = win::create_pipe(win::PipeFlow::to_server, true, false, ends); e != 0) return e;
    out.read_end = FileHandle(ends.server.release());
    out.write_end = FileHandle(ends.client.release());
    return 0;
}

int set_nonblocking(NativeHandle fd, bool on) {
    ::SetLastError(ERROR_SUCCESS);
    if (::GetFileType(fd) == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) return EBADF;
    win::HandleModes& modes = win::handle_modes();
    std::lock_guard<std::mutex> lock(modes.mutex);
    if (on) {
        modes.nonblocking.emplace(fd, 0);
    } else {
        modes.nonblocking.erase(fd);
    }
    return 0;
}

std::int64_t read_some(NativeHandle fd, void* buffer, std::size_t size) noexcept {
    if (size == 0) return 0;
    const DWORD wanted = win::clamp_size(size);
    if (::GetFileType(fd) == FILE_TYPE_PIPE) return win::read_pipe(fd, buffer, wanted);
    DWORD done = 0;
    if (::ReadFile(fd, buffer, wanted, &done, nullptr)) return done;
    const DWORD error = ::GetLastError();
    return win::is_end_of_pipe(error) ? 0 : -win::errno_from_win32(error);
}

std::int64_t write_some(NativeHandle fd, const void* data, std::size_t size) noexcept {
    if (size == 0) return 0;
    const DWORD wanted = win::clamp_size(size);
    if (::GetFileType(fd) == FILE_TYPE_PIPE) return win::write_pipe(fd, data, wanted);
    DWORD done = 0;
    if (::WriteFile(fd, data, wanted, &done, nullptr)) return done;
    const DWORD error = ::GetLastError();
    return win::is_pipe_gone(error) ? -EPIPE : -win::errno_from_win32(error);
}

int poll_fds(PollItem* items, std::size_t count, int timeout_ms) noexcept {
    if (count > 16) return -EINVAL;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    win::Kind kinds[16];
    bool any_pipe = false;
    for (std::size_t i = 0; i < count; ++i) {
        items[i].readable = false;
        items[i].writable = false;
        if (items[i].fd == invalid_handle() || (!items[i].want_read && !items[i].want_write)) continue;
        kinds[i] = win::kind_of(items[i].fd);
        any_pipe = any_pipe || kinds[i] == win::Kind::pipe;
    }
    DWORD sleep_ms = 1;
    for (;;) {
        int ready = 0;
        HANDLE waitables[16];
        DWORD waitable_count = 0;
        for (std::size_t i = 0; i < count; ++i) {
            PollItem& item = items[i];
            if (item.fd == invalid_handle() || (!item.want_read && !item.want_write)) continue;
            switch (kinds[i]) {
                case win::Kind::pipe:
                    item.readable = item.want_read && win::pipe_readable(item.fd);
                    item.writable = item.want_write && win::pipe_writable(item.fd);
                    break;
                case win::Kind::always_ready:
                    item.readable = item.want_read;
                    item.writable = item.want_write;
                    break;
                case win::Kind::waitable: {
                    // Signalled, or not a handle that can be waited for (a
                    // closed one): readable, as poll reports POLLNVAL.
                    const DWORD state = item.want_read ? ::WaitForSingleObject(item.fd, 0) : WAIT_OBJECT_0;
                    item.readable = item.want_read && state != WAIT_TIMEOUT;
                    // Console output and devices take writes at once.
                    item.writable = item.want_write;
                    if (item.want_read && state == WAIT_TIMEOUT) waitables[waitable_count++] = item.fd;
                    break;
                }
            }
            if (item.readable || item.writable) ++ready;
        }
        if (ready > 0) return ready;
        const Clock::time_point now = Clock::now();
        if (timeout_ms >= 0 && now >= deadline) return 0;
        DWORD wait_ms = INFINITE;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            wait_ms = static_cast<DWORD>(left);
        }
        if (any_pipe) {
            if (wait_ms > sleep_ms) wait_ms = sleep_ms;
            sleep_ms = sleep_ms * 2 > 10 ? 10 : sleep_ms * 2;
        }
        if (waitable_count > 0) {
            ::WaitForMultipleObjects(waitable_count, waitables, FALSE, wait_ms);
        } else if (wait_ms == INFINITE) {
            return 0;  // nothing that can ever become ready
        } else {
            ::Sleep(wait_ms);
        }
    }
}

}  // namespace vesko::os
