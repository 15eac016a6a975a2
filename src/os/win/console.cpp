#include "os/console.hpp"

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "os/win/error.hpp"

namespace vesko::os {
namespace {

// The handle of a standard stream (0, 1, 2), or of another C runtime
// descriptor; null when there is none.
HANDLE stream_handle(int stream) noexcept {
    DWORD which = 0;
    switch (stream) {
        case 0: which = STD_INPUT_HANDLE; break;
        case 1: which = STD_OUTPUT_HANDLE; break;
        case 2: which = STD_ERROR_HANDLE; break;
        default: {
            const std::intptr_t handle = ::_get_osfhandle(stream);
            return handle == -1 || handle == -2 ? nullptr : reinterpret_cast<HANDLE>(handle);
        }
    }
    HANDLE handle = ::GetStdHandle(which);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// True for a console input buffer (its events can be counted), as opposed to
// a console screen buffer, a file, a pipe or NUL.
bool is_console_input(HANDLE handle) noexcept {
    DWORD events = 0;
    return handle != nullptr && ::GetNumberOfConsoleInputEvents(handle, &events) != FALSE;
}

// The C runtime reads standard input in pieces of its stream buffer (4096
// bytes); in line mode the console takes no more of a line than the read
// asked for, less the CR LF that ends it, and drops what is typed beyond.
constexpr std::size_t kConsoleLineLimit = 4096 - 2;

bool is_modifier_key(WORD key) noexcept {
    switch (key) {
        case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
        case VK_LWIN: case VK_RWIN: case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL: case VK_RCONTROL:
        case VK_LMENU: case VK_RMENU:
            return true;
        default:
            return false;
    }
}

// What the console's input buffer holds.
enum class Pending { nothing, keys, line };

// Looks at the console's waiting events without taking them: `line` when a
// key-down of Enter is among them (a read in line mode returns at once),
// `keys` when some other key was pressed, `nothing` for none (mouse, focus,
// size and key-up events, and lone modifier keys, are no input). `seen`, when
// given, gets the number of events looked at.
Pending pending_console_input(HANDLE handle, DWORD* seen = nullptr) noexcept {
    if (seen != nullptr) *seen = 0;
    DWORD count = 0;
    if (!::GetNumberOfConsoleInputEvents(handle, &count) || count == 0) return Pending::nothing;
    std::vector<INPUT_RECORD> records;
    try {
        records.resize(count);
    } catch (...) {
        return Pending::keys;  // no memory to look: let the read find out
    }
    DWORD read = 0;
    if (!::PeekConsoleInputW(handle, records.data(), count, &read)) return Pending::nothing;
    if (seen != nullptr) *seen = read;
    Pending found = Pending::nothing;
    for (DWORD i = 0; i < read; ++i) {
        if (records[i].EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        if (!key.bKeyDown || is_modifier_key(key.wVirtualKeyCode)) continue;
        if (key.uChar.UnicodeChar == L'\r') return Pending::line;
        found = Pending::keys;
    }
    return found;
}

// Takes the first `count` events, ones looked at and found to be no input,
// so that the buffer's handle is signalled again only by new events (events
// come out in the order they went in: later ones stay).
void drop_events(HANDLE handle, DWORD count) noexcept {
    INPUT_RECORD records[64];
    DWORD read = 0;
    while (count > 0 && ::ReadConsoleInputW(handle, records, count < 64 ? count : 64, &read) && read > 0)
        count -= read < count ? read : count;
}

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
// Set by the handler, so that a wait for input ends with the interrupt; a
// manual-reset event, so every thread waiting at that moment wakes.
std::atomic<HANDLE> g_wake_event{nullptr};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // closing, logoff: the default
    if (std::atomic<bool>* flag = g_interrupt_flag.load()) flag->store(true);
    if (HANDLE wake = g_wake_event.load()) ::SetEvent(wake);
    return TRUE;
}

// How long a wait for a pipe looks again for data: a pipe's handle is not
// signalled by data arriving, so it is asked, between waits for the interrupt.
constexpr DWORD kPipePollMs = 10;

}  // namespace

// Windows has no SIGPIPE: a write to a closed pipe fails with
// ERROR_NO_DATA, which the layer reports as EPIPE.
void ignore_sigpipe() noexcept {}

// A process started without some standard handle gets NUL there, both as the
// system's standard handle (what a child started later inherits) and as the
// C runtime's descriptor (what stdin, stdout and stderr use).
void open_missing_standard_streams() noexcept {
    constexpr DWORD kWhich[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int stream = 0; stream < 3; ++stream) {
        HANDLE present = ::GetStdHandle(kWhich[stream]);
        if (present != nullptr && present != INVALID_HANDLE_VALUE &&
            (::GetFileType(present) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR))
            continue;
        // Inheritable, as standard handles are, so a child given them gets them.
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE null_device = ::CreateFileW(L"NUL", stream == 0 ? GENERIC_READ : GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
        if (null_device == INVALID_HANDLE_VALUE) continue;
        const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(null_device), stream == 0 ? _O_RDONLY : 0);
        if (fd < 0) {
            ::SetStdHandle(kWhich[stream], null_device);
            continue;
        }
        if (fd != stream) {
            // _dup2 gives the stream's number a copy of the handle; the first
            // number (and its handle) is not needed then.
            if (::_dup2(fd, stream) == 0) {
                ::_close(fd);
                null_device = reinterpret_cast<HANDLE>(::_get_osfhandle(stream));
            }
        }
        ::SetStdHandle(kWhich[stream], null_device);
    }
}

FileHandle take_standard_input() noexcept {
    HANDLE current = ::GetStdHandle(STD_INPUT_HANDLE);
    if (current == nullptr || current == INVALID_HANDLE_VALUE) return FileHandle();
    HANDLE process = ::GetCurrentProcess();
    HANDLE copy = nullptr;
    // Not inheritable: only this program reads it.
    if (!::DuplicateHandle(process, current, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return FileHandle();
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE null_device = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) {
        ::CloseHandle(copy);
        return FileHandle();
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(null_device), _O_RDONLY);
    if (fd >= 0 && fd != 0) {
        // _dup2 closes the old descriptor 0 (and the original handle, of
        // which `copy` is a duplicate) and gives 0 a copy of the null device.
        if (::_dup2(fd, 0) == 0) {
            ::_close(fd);
            null_device = reinterpret_cast<HANDLE>(::_get_osfhandle(0));
        }
    }
    ::SetStdHandle(STD_INPUT_HANDLE, null_device);
    return FileHandle(copy);
}

bool is_terminal(int stream) noexcept { return is_console(stream); }

bool is_console(int stream) noexcept {
    HANDLE handle = stream_handle(stream);
    DWORD mode = 0;
    return handle != nullptr && ::GetConsoleMode(handle, &mode) != FALSE;
}

std::size_t terminal_line_limit(int stream) noexcept {
    HANDLE handle = stream_handle(stream);
    DWORD mode = 0;
    if (!is_console_input(handle) || !::GetConsoleMode(handle, &mode) || (mode & ENABLE_LINE_INPUT) == 0) return 0;
    return kConsoleLineLimit;
}

bool input_ready(int stream) noexcept {
    HANDLE handle = stream_handle(stream);
    if (handle == nullptr) return false;
    if (is_console_input(handle)) {
        DWORD mode = 0;
        const bool line_mode = ::GetConsoleMode(handle, &mode) && (mode & ENABLE_LINE_INPUT) != 0;
        const Pending pending = pending_console_input(handle);
        return line_mode ? pending == Pending::line : pending != Pending::nothing;
    }
    switch (::GetFileType(handle)) {
        case FILE_TYPE_PIPE: {
            DWORD available = 0;
            if (::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return available > 0;
            return ::GetLastError() == ERROR_BROKEN_PIPE;  // the end of input is there to read
        }
        case FILE_TYPE_DISK:
        case FILE_TYPE_CHAR:  // NUL, a serial port
            return true;
        default:
            return false;
    }
}

void discard_typed_input(int stream) noexcept {
    HANDLE handle = stream_handle(stream);
    if (is_console_input(handle)) ::FlushConsoleInputBuffer(handle);
}

void install_interrupt_handler(std::atomic<bool>* flag) noexcept {
    g_interrupt_flag.store(flag);
    static std::once_flag installed;
    try {
        std::call_once(installed, [] {
            g_wake_event.store(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            ::SetConsoleCtrlHandler(on_console_control, TRUE);
        });
    } catch (...) {
    }
}

// At a console, the wait ends as soon as a key is pressed: the console shows
// what is typed only while a read is under way, so the read must start with
// the first key, not after a whole line was typed blind.
InputWait wait_for_input(int stream, const std::atomic<bool>& flag) noexcept {
    HANDLE input = stream_handle(stream);
    if (input == nullptr) return InputWait::error;
    HANDLE wake = g_wake_event.load();
    const bool console = is_console_input(input);
    const DWORD kind = console ? FILE_TYPE_CHAR : ::GetFileType(input);
    for (;;) {
        if (flag.load()) return InputWait::interrupted;
        if (console) {
            DWORD seen = 0;
            if (pending_console_input(input, &seen) != Pending::nothing) return InputWait::ready;
            drop_events(input, seen);
            HANDLE handles[2] = {input, wake};
            const DWORD woke = ::WaitForMultipleObjects(wake != nullptr ? 2 : 1, handles, FALSE, INFINITE);
            if (woke == WAIT_OBJECT_0 + 1) {
                ::ResetEvent(wake);  // the flag decides: a cleared one means an old interrupt
                continue;
            }
            if (woke != WAIT_OBJECT_0) return InputWait::error;
            continue;
        }
        if (kind != FILE_TYPE_PIPE) return InputWait::ready;  // a file or NUL reads at once
        DWORD available = 0;
        if (!::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
            return ::GetLastError() == ERROR_BROKEN_PIPE ? InputWait::ready : InputWait::error;
        }
        if (available > 0) return InputWait::ready;
        if (wake == nullptr) {
            ::Sleep(kPipePollMs);
        } else if (::WaitForSingleObject(wake, kPipePollMs) == WAIT_OBJECT_0) {
            ::ResetEvent(wake);
        }
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (wide == nullptr) {
        for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
        return out;
    }
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(win::narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

namespace {

// The C runtime writes a stream without a buffer one byte per WriteFile, and
// a console decodes each byte of a multi-byte UTF-8 character on its own
// (every one shows as a replacement character). So standard output and error,
// when they are consoles, get a buffer, and this thread writes out what is
// left in one within 20 ms, so output shows as promptly as it did unbuffered.
// It is stopped at exit, before the C runtime's last flush, so that it never
// holds a stream's lock while the process ends.
struct ConsoleFlusher {
    HANDLE stop = nullptr;
    HANDLE thread = nullptr;
    FILE* streams[2] = {nullptr, nullptr};
};
ConsoleFlusher g_flusher;

bool holds_output(FILE* stream) noexcept {
#if defined(_UCRT)
    (void)stream;
    return true;
#else
    return stream->_ptr != stream->_base;  // an unlocked look: at worst one tick late
#endif
}

DWORD WINAPI flusher_main(void*) {
    while (::WaitForSingleObject(g_flusher.stop, 20) == WAIT_TIMEOUT) {
        for (FILE* stream : g_flusher.streams) {
            if (stream != nullptr && holds_output(stream)) std::fflush(stream);
        }
    }
    return 0;
}

void stop_flusher() {
    if (g_flusher.thread == nullptr) return;
    ::SetEvent(g_flusher.stop);
    ::WaitForSingleObject(g_flusher.thread, 2000);
    g_flusher.thread = nullptr;
}

}  // namespace

void use_utf8_standard_streams() noexcept {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
    if (g_flusher.thread != nullptr) return;
    int buffered = 0;
    if (is_console(1) && std::setvbuf(stdout, nullptr, _IOFBF, 4096) == 0) g_flusher.streams[buffered++] = stdout;
    if (is_console(2) && std::setvbuf(stderr, nullptr, _IOFBF, 4096) == 0) g_flusher.streams[buffered++] = stderr;
    if (buffered == 0) return;
    g_flusher.stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_flusher.stop != nullptr) {
        g_flusher.thread = ::CreateThread(nullptr, 64 * 1024, &flusher_main, nullptr,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
    if (g_flusher.thread == nullptr || std::atexit(&stop_flusher) != 0) {
        // Without the thread the streams go back to writing at once.
        stop_flusher();
        for (FILE* stream : g_flusher.streams) {
            if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
        }
        g_flusher.streams[0] = g_flusher.streams[1] = nullptr;
    }
}

bool oem_text_to_utf8(std::string_view bytes, std::string& out) {
    const UINT page = ::GetOEMCP();
    if (page == CP_UTF8 || bytes.empty() || bytes.size() > 0x7fffffff) return false;
    const int size = static_cast<int>(bytes.size());
    const int wide_size = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (wide_size <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    if (::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), wide_size) != wide_size) {
        return false;
    }
    out = win::narrow(wide);
    return true;
}

}  // namespace vesko::os
