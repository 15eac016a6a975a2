// Pseudo consoles: the Windows form of a pseudo terminal.
//
// A pseudo console (CreatePseudoConsole, looked up in kernel32 at run time,
// since older systems lack it: ENOSYS there) reads the keyboard input of its
// programs from one pipe and writes their screen, as VT sequences, to
// another; the console host wants a plain (synchronous) handle for each, and
// two of them. The face hands out one handle that carries both directions,
// as a pty master does: a duplex named pipe, overlapped, whose other end a
// relay thread of this file holds. The relay copies what the master's owner
// writes to the console's input, and the console's output to the master.
//
// The slave of the pair is a token (an event handle) that spawn_process
// recognises as "start the child on this console"
// (PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE; the child gets the console's
// standard handles). A program on the console runs in its job like any
// child.
//
// Ending: when the master is closed the console is closed (ClosePseudoConsole,
// the hang-up: the system ends the programs still attached to it). When
// every tree started on the console has ended and its output has been quiet
// for kQuietMs, the console is closed too, and once its host has written
// the last of its output the relay closes its end: reads of the master then
// see the end of input, as a pty master does once every process on the
// terminal has let go of it. ClosePseudoConsole runs on a thread-pool
// thread while the relay goes on draining the output, since on older
// systems it waits for that output to be read.
//
// Under Wine a program on a pseudo console gets no standard handles (Windows
// fills them with the console's); such a program reaches the console through
// CONIN$ and CONOUT$.
#include <windows.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "os/process.hpp"
#include "os/pty.hpp"
#include "os/thread.hpp"
#include "os/win/error.hpp"
#include "os/win/process_internal.hpp"

namespace vesko::os {
namespace win {

namespace {

using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, void**);
using ResizePseudoConsoleFn = HRESULT(WINAPI*)(void*, COORD);
using ClosePseudoConsoleFn = void(WINAPI*)(void*);

struct ConsoleFunctions {
    CreatePseudoConsoleFn create = nullptr;
    ResizePseudoConsoleFn resize = nullptr;
    ClosePseudoConsoleFn close = nullptr;
};

const ConsoleFunctions& console_functions() {
    static const ConsoleFunctions functions = [] {
        ConsoleFunctions f;
        const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
        if (kernel32 == nullptr) return f;
        auto find = [&](const char* name) { return reinterpret_cast<void*>(::GetProcAddress(kernel32, name)); };
        f.create = reinterpret_cast<CreatePseudoConsoleFn>(find("CreatePseudoConsole"));
        f.resize = reinterpret_cast<ResizePseudoConsoleFn>(find("ResizePseudoConsole"));
        f.close = reinterpret_cast<ClosePseudoConsoleFn>(find("ClosePseudoConsole"));
        if (f.create == nullptr || f.resize == nullptr || f.close == nullptr) f = ConsoleFunctions{};
        return f;
    }();
    return functions;
}

int errno_from_hresult(HRESULT hr) noexcept {
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return errno_from_win32(HRESULT_CODE(hr));
    if (hr == E_OUTOFMEMORY) return ENOMEM;
    if (hr == E_NOTIMPL) return ENOSYS;
    if (hr == E_INVALIDARG) return EINVAL;
    return EIO;
}

COORD size_of(std::uint16_t columns, std::uint16_t rows) noexcept {
    COORD size;
    size.X = static_cast<SHORT>(columns == 0 ? 80 : (columns > 0x7fff ? 0x7fff : columns));
    size.Y = static_cast<SHORT>(rows == 0 ? 24 : (rows > 0x7fff ? 0x7fff : rows));
    return size;
}

// How long the output of a console whose programs have all ended must stay
// quiet before the console is closed.
constexpr ULONGLONG kQuietMs = 100;
// How often the relay looks whether the programs on the console have ended.
constexpr DWORD kTreeCheckMs = 50;
// How long the relay waits for the console host to end after the close.
constexpr ULONGLONG kCloseWaitMs = 5000;

// One direction of the relay: a read into `buffer`, then writes of it until
// all is written, then the next read.
struct Transfer {
    explicit Transfer(std::size_t size) : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), buffer(size) {}
    UniqueHandle event;
    OVERLAPPED overlapped{};
    HANDLE target = nullptr;
    std::vector<char> buffer;
    DWORD filled = 0;
    DWORD sent = 0;
    bool writing = false;
    bool pending = false;
    DWORD failed_at_once = 0;

    void issue(HANDLE handle, bool write) {
        ::ResetEvent(event.get());
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        target = handle;
        writing = write;
        pending = true;
        failed_at_once = 0;
        const BOOL ok = write ? ::WriteFile(handle, buffer.data() + sent, filled - sent, nullptr, &overlapped)
                              : ::ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped);
        if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
            failed_at_once = ::GetLastError();
            ::SetEvent(event.get());
        }
    }

    bool completed() const noexcept { return pending && ::WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0; }

    // The Win32 error of the finished step (0: success) and its bytes.
    DWORD finish(DWORD& done) {
        pending = false;
        done = 0;
        ::ResetEvent(event.get());
        if (failed_at_once != 0) return failed_at_once;
        return ::GetOverlappedResult(target, &overlapped, &done, FALSE) ? 0 : ::GetLastError();
    }

    void cancel() {
        if (!pending) return;
        pending = false;
        if (failed_at_once != 0) return;
        DWORD done = 0;
        ::CancelIoEx(target, &overlapped);
        ::GetOverlappedResult(target, &overlapped, &done, TRUE);
    }
};

void CALLBACK close_console_callback(PTP_CALLBACK_INSTANCE, void* console) { console_functions().close(console); }

// Closes a console without waiting for it (see the note at the top).
void close_console_soon(void* console) {
    if (console == nullptr) return;
    if (::TrySubmitThreadpoolCallback(close_console_callback, console, nullptr)) return;
    try {
        std::thread([console] { console_functions().close(console); }).detach();
    } catch (...) {
        console_functions().close(console);
    }
}

}  // namespace

class PseudoConsole {
public:
    PseudoConsole(void* console, PipeEnds&& input, PipeEnds&& output, HANDLE relay_end, HANDLE master, HANDLE slave)
        : console_(console),
          input_(std::move(input.server)),
          output_(std::move(output.server)),
          relay_end_(relay_end),
          master_(master),
          slave_(slave),
          wake_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    HANDLE master() const noexcept { return master_; }
    HANDLE slave() const noexcept { return slave_; }

    void* handle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return console_;
    }

    int resize(COORD size) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (console_ == nullptr) return EIO;
        const HRESULT hr = console_functions().resize(console_, size);
        return SUCCEEDED(hr) ? 0 : errno_from_hresult(hr);
    }

    void attach(const std::shared_ptr<ProcessTree>& tree) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            trees_.push_back(tree);
        }
        ::SetEvent(wake_.get());
    }

    bool type(const char* bytes, DWORD size) {
        HANDLE input = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (console_ == nullptr || !input_) return false;
            if (!::DuplicateHandle(::GetCurrentProcess(), input_.get(), ::GetCurrentProcess(), &input, 0, FALSE,
                                   DUPLICATE_SAME_ACCESS))
                return false;
        }
        UniqueHandle own(input);
        DWORD done = 0;
        return pipe_transfer(own.get(), true, const_cast<char*>(bytes), size, done) == 0 && done == size;
    }

    void relay();

private:
    bool trees_attached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !trees_.empty();
    }

    bool all_trees_ended() {
        std::vector<std::weak_ptr<ProcessTree>> trees;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            trees = trees_;
        }
        for (const auto& weak : trees) {
            const std::shared_ptr<ProcessTree> tree = weak.lock();
            // A tree that is gone took its job with it.
            if (tree && !tree_has_ended(*tree)) return false;
        }
        return true;
    }

    void begin_close() {
        void* console = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            console = std::exchange(console_, nullptr);
        }
        close_console_soon(console);
    }

    void release_handles() {
        std::lock_guard<std::mutex> lock(mutex_);
        relay_end_.reset();
        input_.reset();
        output_.reset();
    }

    std::mutex mutex_;
    void* console_;
    UniqueHandle input_;      // this side's end of the console's input
    UniqueHandle output_;     // this side's end of the console's output
    UniqueHandle relay_end_;  // the other end of the master
    HANDLE master_;           // the master's value, owned by its FileHandle
    HANDLE slave_;            // the slave token's value, owned by its FileHandle
    UniqueHandle wake_;
    std::vector<std::weak_ptr<ProcessTree>> trees_;
};

namespace {

struct ConsoleList {
    std::mutex mutex;
    std::vector<std::weak_ptr<PseudoConsole>> consoles;
};

ConsoleList& console_list() {
    static ConsoleList* list = new ConsoleList();  // never destroyed: used until exit
    return *list;
}

void register_console(const std::shared_ptr<PseudoConsole>& console) {
    ConsoleList& list = console_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    std::erase_if(list.consoles, [](const std::weak_ptr<PseudoConsole>& c) { return c.expired(); });
    list.consoles.push_back(console);
}

template <typename Match>
std::shared_ptr<PseudoConsole> find_console(Match match) {
    ConsoleList& list = console_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (const auto& weak : list.consoles)
        if (auto console = weak.lock(); console && match(*console)) return console;
    return nullptr;
}

void unregister_console(const PseudoConsole* console) {
    ConsoleList& list = console_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    std::erase_if(list.consoles, [&](const std::weak_ptr<PseudoConsole>& c) {
        const auto locked = c.lock();
        return !locked || locked.get() == console;
    });
}

}  // namespace

void PseudoConsole::relay() {
    Transfer keys(4096);     // master -> console input
    Transfer screen(16384);  // console output -> master
    bool master_open = true;
    bool closing = false;
    ULONGLONG closing_since = 0;
    ULONGLONG last_output = ::GetTickCount64();
    keys.issue(relay_end_.get(), false);
    screen.issue(output_.get(), false);
    auto hang_up = [&] {
        master_open = false;
        if (!closing) {
            closing = true;
            closing_since = ::GetTickCount64();
            begin_close();
        }
    };
    for (;;) {
        HANDLE events[3] = {keys.event.get(), screen.event.get(), wake_.get()};
        DWORD timeout = INFINITE;
        if (closing) {
            timeout = 200;
        } else if (trees_attached()) {
            timeout = kTreeCheckMs;
        }
        ::WaitForMultipleObjects(3, events, FALSE, timeout);
        const ULONGLONG now = ::GetTickCount64();

        if (keys.completed()) {
            DWORD done = 0;
            const DWORD error = keys.finish(done);
            if (!keys.writing) {
                if (error != 0) {
                    hang_up();  // the master was closed
                } else if (done > 0) {
                    keys.filled = done;
                    keys.sent = 0;
                    keys.issue(input_.get(), true);
                } else {
                    keys.issue(relay_end_.get(), false);
                }
            } else {
                keys.sent += done;
                if (error == 0 && keys.sent < keys.filled) {
                    keys.issue(input_.get(), true);
                } else if (!closing) {
                    // Written, or the console no longer reads: on to the next keys.
                    keys.filled = keys.sent = 0;
                    keys.issue(relay_end_.get(), false);
                }
            }
        }

        if (screen.completed()) {
            DWORD done = 0;
            const DWORD error = screen.finish(done);
            if (!screen.writing) {
                if (error != 0) break;  // the console host has closed its output: it has ended
                if (done > 0) last_output = now;
                if (done > 0 && master_open) {
                    screen.filled = done;
                    screen.sent = 0;
                    screen.issue(relay_end_.get(), true);
                } else {
                    screen.issue(output_.get(), false);
                }
            } else {
                screen.sent += done;
                if (error != 0) hang_up();  // nobody holds the master any more
                if (error == 0 && screen.sent < screen.filled) {
                    screen.issue(relay_end_.get(), true);
                } else {
                    screen.filled = screen.sent = 0;
                    screen.issue(output_.get(), false);
                }
            }
        }

        if (!closing && trees_attached() && !screen.writing && now - last_output >= kQuietMs && all_trees_ended()) {
            closing = true;
            closing_since = now;
            keys.cancel();
            begin_close();
        }
        if (closing && now - closing_since >= kCloseWaitMs) break;  // the host did not end: give up on it
    }
    keys.cancel();
    screen.cancel();
    begin_close();
    unregister_console(this);
    // The master's reader takes what is left in the pipe, then sees its end.
    release_handles();
}

std::shared_ptr<PseudoConsole> pseudo_console_of_slave(HANDLE slave) {
    if (slave == nullptr || slave == INVALID_HANDLE_VALUE) return nullptr;
    return find_console([&](const PseudoConsole& c) { return c.slave() == slave; });
}

void* pseudo_console_handle(PseudoConsole& console) noexcept { return console.handle(); }

void attach_to_pseudo_console(PseudoConsole& console, const std::shared_ptr<ProcessTree>& tree) {
    console.attach(tree);
}

bool type_interrupt(PseudoConsole& console) noexcept {
    try {
        return console.type("\x03", 1);
    } catch (...) {
        return false;
    }
}

}  // namespace win

// ---- The face ----

int open_pty(std::uint16_t columns, std::uint16_t rows, PtyPair& out) {
    const win::ConsoleFunctions& functions = win::console_functions();
    if (functions.create == nullptr) return ENOSYS;
    try {
        // The console host's ends are plain; this side's are overlapped.
        win::PipeEnds input, output, master;
        if (const int e = win::create_pipe(win::PipeFlow::from_server, true, false, input); e != 0) return e;
        if (const int e = win::create_pipe(win::PipeFlow::to_server, true, false, output); e != 0) return e;
        if (const int e = win::create_pipe(win::PipeFlow::both, true, true, master); e != 0) return e;
        void* console = nullptr;
        const HRESULT hr = functions.create(win::size_of(columns, rows), input.client.get(), output.client.get(), 0,
                                            &console);
        if (FAILED(hr)) return win::errno_from_hresult(hr);
        // The host holds its own copies.
        input.client.reset();
        output.client.reset();
        win::UniqueHandle slave(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!slave) {
            const int error = win::last_errno();
            functions.close(console);
            return error;
        }
        auto shared = std::make_shared<win::PseudoConsole>(console, std::move(input), std::move(output),
                                                           master.client.release(), master.server.get(), slave.get());
        win::register_console(shared);
        try {
            std::thread([shared] {
                set_current_thread_name("os.pty_relay");
                shared->relay();
            }).detach();
        } catch (...) {
            win::unregister_console(shared.get());
            return EAGAIN;
        }
        out.master = FileHandle(master.server.release());
        out.slave = FileHandle(slave.release());
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int set_pty_size(NativeHandle master_fd, std::uint16_t columns, std::uint16_t rows) {
    const std::shared_ptr<win::PseudoConsole> console =
        win::find_console([&](const win::PseudoConsole& c) { return c.master() == master_fd; });
    if (!console) return ENOTTY;
    return console->resize(win::size_of(columns, rows));
}

int spawn_on_pty(SpawnRequest request, std::uint16_t columns, std::uint16_t rows, bool nonblocking_master,
                 PtyChild& out, SpawnFailure* failure) {
    PtyPair pty;
    if (const int rc = open_pty(columns, rows, pty)) {
        if (failure) *failure = SpawnFailure{rc, SpawnStage::setup};
        return rc;
    }
    if (nonblocking_master) {
        if (const int rc = set_nonblocking(pty.master.fd(), true)) {
            if (failure) *failure = SpawnFailure{rc, SpawnStage::setup};
            return rc;
        }
    }
    request.controlling_terminal_fd = pty.slave.fd();
    request.stdin_fd = invalid_handle();
    request.stdout_fd = invalid_handle();
    request.stderr_fd = invalid_handle();
    ChildProcess child;
    const int rc = spawn_process(request, child, failure);
    pty.slave.close();
    if (rc != 0) return rc;
    out.master = std::move(pty.master);
    out.process = std::move(child);
    return 0;
}

int signal_process_group(int group, Intent intent) noexcept {
    if (group <= 0) return EINVAL;
    try {
        const std::shared_ptr<win::ProcessTree> tree = win::tree_with_pid(group);
        if (intent == Intent::interrupt) {
            if (tree) {
                if (win::tree_has_ended(*tree)) return ESRCH;
                if (auto console = tree->console.lock()) return win::type_interrupt(*console) ? 0 : EIO;
                if (!tree->own_group) return EINVAL;
            }
            return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(group)) ? 0 : win::last_errno();
        }
        // terminate, kill, hang_up: the group's whole tree ends.
        if (tree) {
            if (win::tree_has_ended(*tree)) return ESRCH;
            win::end_tree(*tree);
            return 0;
        }
        return kill_process_tree_of(group, 0) > 0 ? 0 : ESRCH;
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace vesko::os
