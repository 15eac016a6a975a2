// The console on this platform: terminal detection and process-wide signal
// dispositions for the console. On Windows a terminal is a console (a handle
// whose console mode can be read), a stream number 0, 1 or 2 names the
// standard handle (GetStdHandle), and Ctrl-C and Ctrl-Break arrive through a
// console control handler instead of signals.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>
#include <cstddef>

#include "os/files.hpp"

namespace vesko::os {

// Writes to a closed pipe or socket must fail with EPIPE, not end the process.
// Nothing to do on Windows, which has no SIGPIPE.
void ignore_sigpipe() noexcept;

// Opens the null device on each standard stream (0, 1, 2) the process was
// started without, so that no file, pipe or socket opened later takes that
// number and gets read as standard input or written with the answer. On
// Windows a missing standard handle becomes NUL, for the system
// (SetStdHandle) and for the C runtime's descriptor alike.
void open_missing_standard_streams() noexcept;

// Takes standard input for this program alone: returns a private handle of
// what standard input was (not inherited by children), and standard input
// itself becomes the null device, so a child started later with the
// program's own standard input reads end of input at once instead of taking
// bytes meant for the program (the lines of a controlling program). On
// Windows both the system's standard handle (SetStdHandle) and the C
// runtime's descriptor 0 change. An empty handle when it cannot be done;
// standard input is then left as it was.
FileHandle take_standard_input() noexcept;

// The program's arguments as UTF-8. POSIX: `argv` as it is (already the
// bytes the caller gave). Windows: the wide command line split as the C
// runtime splits it (CommandLineToArgvW) and converted, since the narrow
// `argv` holds the arguments in the ANSI code page, which loses every
// character outside it.
std::vector<std::string> program_arguments(int argc, char** argv);

// Windows: the console's input and output code pages become UTF-8 and the
// standard streams binary, so text goes out as the program's UTF-8 and a
// line ends in "\n" alone (stream-json, SSE). POSIX: nothing to do.
void use_utf8_standard_streams() noexcept;

// Windows: `bytes` read as text in the system's OEM code page (the one
// console programs write in when their output is not a console) and
// converted to UTF-8 into `out`; false when the code page is UTF-8 itself or
// a conversion fails. POSIX has no such code page: always false.
bool oem_text_to_utf8(std::string_view bytes, std::string& out);

// True when the standard stream (0, 1 or 2) is a terminal.
bool is_terminal(int stream) noexcept;

// True when the standard stream is a terminal whose mode can be read.
bool is_console(int stream) noexcept;

// The longest line a terminal in line mode hands over, in bytes, or 0 when
// the stream is not such a terminal. Linux keeps a typed line in a buffer of
// 4096 bytes with room for its line feed: whatever is typed or pasted beyond
// 4095 bytes is dropped by the terminal driver, so a line of that length
// has most likely lost its end. A Windows console in line mode keeps no more
// of a line than the read in progress asked for: the C runtime asks for its
// 4096-byte buffer, of which the line's CR LF takes two, so the limit is 4094.
std::size_t terminal_line_limit(int stream) noexcept;

// True when a read of the stream would return at once: for a terminal in
// line mode, a whole line (or an end of input) is waiting. On Windows: for a
// console in line mode, an Enter among the waiting key events; for a pipe,
// data or its end (PeekNamedPipe).
bool input_ready(int stream) noexcept;

// Drops what was typed at the terminal and not read yet, a line not ended
// with Enter included. Nothing for a stream that is not a terminal.
// (FlushConsoleInputBuffer on Windows.)
void discard_typed_input(int stream) noexcept;

// Ctrl-C (SIGINT) and Ctrl-\ (SIGQUIT, in place of Ctrl-Break) set `*flag`
// and wake `wait_for_input`: the handler only stores to the lock-free atomic
// and writes one byte to a private pipe, both safe in a signal handler; the
// run loops poll the flag. Installed without SA_RESTART, so a blocking read of
// the console returns EINTR. `flag` must outlive the process. On Windows a
// console control handler (SetConsoleCtrlHandler) does the same for Ctrl-C
// and Ctrl-Break, setting the flag and an event the wait watches.
void install_interrupt_handler(std::atomic<bool>* flag) noexcept;

enum class InputWait { ready, interrupted, error };

// Waits until the stream has input (or end of input) to read, or until the
// interrupt flag is set. An interrupt that arrives at any moment of the wait,
// on whichever thread the handler runs, ends it: the flag is checked before
// every wait and the handler's pipe wakes the wait itself. A wake-up from an
// interrupt whose flag was cleared since is ignored. On Windows the wait is
// on the input handle and the handler's event together
// (WaitForMultipleObjects); at a console it ends at the first key pressed
// (the console echoes typing only while a read is under way), and a pipe is
// asked for data every few milliseconds between waits for the event.
InputWait wait_for_input(int stream, const std::atomic<bool>& flag) noexcept;

}  // namespace vesko::os
