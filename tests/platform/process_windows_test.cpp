// Processes, pipes, jobs and pseudo consoles of the Windows platform layer,
// against the real system: cmd.exe, taskkill, job objects, ConPTY.
//
// The programs these tests start are mostly this test program itself, run
// again with --vesko-process-helper=<mode> <arguments>: a static initializer
// below sees that first argument and runs the helper instead of the tests.
#if defined(_WIN32)

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "os/command_line.hpp"
#include "os/environment.hpp"
#include "os/process.hpp"
#include "os/pty.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

namespace {

using namespace vesko;

// Two-pass conversion: the first call, with no buffer, returns the number of wide characters
// needed, and the second fills a string of that size. Empty text returns at once, because a
// zero-length call would return 0, which reads as failure.
std::wstring to_wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Same two-pass pattern in the other direction: measure the UTF-8 byte count, then convert into a
// string of exactly that size.
std::string to_utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string utf8_path(const std::filesystem::path& path) { return to_utf8(path.wstring()); }

// The full path of the running executable; n is the number of characters GetModuleFileNameW wrote
// into the buffer of twice MAX_PATH.
std::string self_path() {
    wchar_t buffer[MAX_PATH * 2];
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
    return to_utf8(std::wstring(buffer, n));
}

// Joins the system folder with a program name, for example cmd.exe, so tests never depend on PATH
// to find it.
std::string system_program(const char* name) {
    wchar_t buffer[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
    return to_utf8(std::wstring(buffer, n)) + "\\" + name;
}

// CommandLineToArgvW of shell32, looked up so the test needs no import of it.
std::vector<std::string> system_split(const std::string& line) {
    using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    // The lookup runs once, on the first call, and the function pointer is kept for every later
    // split.
    static const Split split = [] {
        const HMODULE shell32 = ::LoadLibraryW(L"shell32.dll");
        return reinterpret_cast<Split>(reinterpret_cast<void*>(::GetProcAddress(shell32, "CommandLineToArgvW")));
    }();
    std::vector<std::string> out;
    int count = 0;
    const std::wstring wide = to_wide(line);
    LPWSTR* argv = split(wide.c_str(), &count);
    // A null result means the split failed, and the caller gets an empty vector.
    if (argv == nullptr) return out;
    for (int i = 0; i < count; ++i) out.push_back(to_utf8(argv[i]));
    ::LocalFree(argv);
    return out;
}

// ---- The helper ----

constexpr const char kHelperFlag[] = "--vesko-process-helper=";

// Writes straight to the standard output handle with no library buffering in between, so what the
// helper wrote is already in the pipe when it ends through ExitProcess.
void write_out(const std::string& text) {
    DWORD done = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

// Splits this process's own command line. It runs from a static initializer before main, so main's
// argv is not yet available.
std::vector<std::string> own_arguments() {
    std::vector<std::string> out;
    int count = 0;
    using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    const HMODULE shell32 = ::LoadLibraryW(L"shell32.dll");
    const auto split = reinterpret_cast<Split>(reinterpret_cast<void*>(::GetProcAddress(shell32, "CommandLineToArgvW")));
    LPWSTR* argv = split(::GetCommandLineW(), &count);
    for (int i = 0; i < count; ++i) out.push_back(to_utf8(argv[i]));
    return out;
}

// Starts this program again as `mode`, inheriting the job; returns the pid.
DWORD start_plain_copy(const char* mode) {
    // Only the program path is quoted, so the mode must contain no blanks. The flag makes the copy
    // run the helper instead of the tests.
    std::wstring line = L"\"" + to_wide(self_path()) + L"\" " + to_wide(std::string(kHelperFlag) + mode);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No handles are inherited. The copy starts in this process's job, so it belongs to the same
    // tree. On failure the pid is 0, which the grandchild modes report as exit code 1.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                          &info))
        return 0;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return info.dwProcessId;
}

// Console helpers: a program on a pseudo console reaches it through CONIN$
// and CONOUT$ (under Wine it has no standard handles).
HANDLE console_output() {
    // Each call opens a fresh handle to the console's output. A program on a pseudo console
    // reaches the console this way even without standard handles.
    return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
}

void console_say(HANDLE out, const std::string& text) {
    DWORD done = 0;
    ::WriteConsoleA(out, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

// Only Ctrl-C is handled. Any other event returns FALSE and is passed on to the next handler. The
// word "interrupted" and exit code 9 are what the interrupt test looks for.
BOOL WINAPI on_console_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    console_say(console_output(), "interrupted\r\n");
    ::ExitProcess(9);
}

// A line protocol over the console. It prints "ready", then reads line by line: "quit" exits with
// 5, "size" reports the visible window as columns x rows, and any other line comes back as "got
// <line>".
int console_echo() {
    HANDLE out = console_output();
    HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // Exit code 2 means the program found no console to talk to.
    if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return 2;
    ::SetConsoleCtrlHandler(on_console_interrupt, TRUE);
    console_say(out, "ready\r\n");
    for (;;) {
        char line[256];
        DWORD n = 0;
        // At most 255 bytes per read. A failed or empty read ends the loop. The sleep that follows
        // gives a Ctrl-C handler time to exit with 9 before code 3 would be returned.
        if (!::ReadConsoleA(in, line, sizeof line - 1, &n, nullptr) || n == 0) {
            // A Ctrl-C ends the read and runs the handler on a thread of its own.
            ::Sleep(5000);
            return 3;
        }
        std::string text(line, n);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        if (text == "quit") return 5;
        if (text == "size") {
            CONSOLE_SCREEN_BUFFER_INFO info{};
            ::GetConsoleScreenBufferInfo(out, &info);
            // The srWindow bounds are inclusive, hence +1: with Left 0 and Right 99 the window is
            // 100 columns wide.
            const int columns = info.srWindow.Right - info.srWindow.Left + 1;
            const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
            console_say(out, "size " + std::to_string(columns) + "x" + std::to_string(rows) + "\r\n");
            continue;
        }
        console_say(out, "got " + text + "\r\n");
    }
}

// Each mode is one behaviour the tests rely on, and its return value becomes the process exit
// code. An unknown mode returns 100.
int run_helper(const std::string& mode, const std::vector<std::string>& args) {
    if (mode == "echo-args") {
        // Each argument goes on a line of its own, then the working directory, so the caller can
        // check quoting and cwd in one comparison.
        for (const std::string& a : args) write_out("arg:" + a + "\n");
        wchar_t cwd[MAX_PATH * 2];
        const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 2, cwd);
        write_out("cwd:" + to_utf8(std::wstring(cwd, n)) + "\n");
        return 0;
    }
    if (mode == "print-env") {
        for (const std::string& name : args) {
            std::string value;
            // A variable that is not set prints as <unset>, which a set variable with an empty
            // value cannot be confused with.
            write_out(name + "=" + (os::get_env(name, value) ? value : std::string("<unset>")) + "\n");
        }
        return 0;
    }
    // The exit code comes from the first argument, or is 0 without one. atoi also turns text that
    // is not a number into 0.
    if (mode == "exit") return args.empty() ? 0 : std::atoi(args[0].c_str());
    // Two minutes is longer than any test waits, so the process ends only because a test ends it.
    if (mode == "sleep") {
        ::Sleep(120000);
        return 0;
    }
    // The grandchild's pid goes out as the first line, which start_family reads. The -and-sleep
    // variant keeps this parent alive, so the tree holds both processes.
    if (mode == "grandchild" || mode == "grandchild-and-sleep") {
        const DWORD pid = start_plain_copy("sleep");
        write_out(std::to_string(pid) + "\n");
        if (mode == "grandchild-and-sleep") ::Sleep(120000);
        return pid == 0 ? 1 : 0;
    }
    if (mode == "allocate") {
        // The argument is in mebibytes, shifted by 20 into bytes: "256" becomes 268435456. Exit
        // code 3 means the allocation was refused, which the memory-limit tests expect.
        const SIZE_T bytes = static_cast<SIZE_T>(std::atoll(args.at(0).c_str())) << 20;
        void* p = ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        return p == nullptr ? 3 : 0;
    }
    // The first argument is a handle value in decimal, the second the event's name. The result is
    // 1 if the named event is now set, meaning the value was the same event here; 0 if not; 2 if
    // the name could not be opened.
    if (mode == "check-handle") {
        // Set the event behind the value, if the value names one here; the
        // parent's event, opened by name, tells whether it was the same.
        const HANDLE inherited = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(args.at(0))));
        ::SetEvent(inherited);
        HANDLE named = ::OpenEventW(SYNCHRONIZE, FALSE, to_wide(args.at(1)).c_str());
        if (named == nullptr) return 2;
        return ::WaitForSingleObject(named, 0) == WAIT_OBJECT_0 ? 1 : 0;
    }
    if (mode == "console-echo") return console_echo();
    // Reads until end of input, then writes "<byte count>:<data>". For example, "line one\nline
    // two\n" gives "18:line one\nline two\n".
    if (mode == "cat") {
        // Plain synchronous reads, as any program reads its input.
        std::string all;
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0)
            all.append(buffer, n);
        write_out(std::to_string(all.size()) + ":" + all);
        return 0;
    }
    // Proves where output and input go: the greeting goes to standard output, and "stdin-eof" is
    // printed when a one-byte read gets nothing, as it does from the null device. Then it sleeps
    // until it is stopped.
    if (mode == "detached") {
        write_out("detached-hello\n");
        char byte;
        DWORD n = 0;
        const BOOL ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr);
        if (!ok || n == 0) write_out("stdin-eof\n");
        ::Sleep(120000);
        return 0;
    }
    return 100;
}

// Runs before main: a helper run never reaches the tests.
const bool helper_checked = [] {
    // Reads the process's own arguments rather than main's, which has not run yet.
    const std::vector<std::string> argv = own_arguments();
    // Any run without the flag as its first argument is a test run, and main proceeds.
    if (argv.size() < 2 || argv[1].rfind(kHelperFlag, 0) != 0) return false;
    // Everything after the flag is the mode; the rest of argv becomes the helper's arguments.
    const std::string mode = argv[1].substr(std::strlen(kHelperFlag));
    ::ExitProcess(static_cast<UINT>(run_helper(mode, std::vector<std::string>(argv.begin() + 2, argv.end()))));
}();

// This program's path, then the flag and mode as one argument, then any further arguments, ready
// for spawn_process.
std::vector<std::string> helper_argv(const std::string& mode, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{self_path(), kHelperFlag + mode};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// ---- Running children ----

// Everything a pipe gives until its end; bounded by the child's own end.
std::string read_all(os::NativeHandle fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        // read_some returns the byte count, 0 at end, or a negative error. Either of the last two
        // ends the loop with what was read so far.
        const std::int64_t n = os::read_some(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// rc is spawn_process's result. When it is not 0, output stays empty and status is never filled
// in.
struct Ran {
    int rc = 0;
    os::SpawnFailure failure;
    std::string output;  // standard output and error together
    os::ExitStatus status;
};

// Runs `request` with its output (both streams) on one pipe, to the end.
Ran run(os::SpawnRequest request) {
    Ran ran;
    os::PipePair output;
    EXPECT_EQ(os::make_pipe(output), 0);
    // Both streams share one write end, so their text interleaves in the order it was written.
    request.stdout_fd = output.write_end.fd();
    request.stderr_fd = output.write_end.fd();
    os::ChildProcess child;
    ran.rc = os::spawn_process(request, child, &ran.failure);
    // The parent's copy of the write end must be closed here. Otherwise read_all would never see
    // the end of the pipe and would block after the child exits.
    output.write_end.close();
    if (ran.rc != 0) return ran;
    ran.output = read_all(output.read_end.fd());
    // The child is waited for only after its output has been drained, so a child that fills the
    // pipe cannot stall the wait.
    EXPECT_TRUE(child.wait_for(60000));
    ran.status = child.exit_status();
    return ran;
}

os::SpawnRequest request_for(std::vector<std::string> argv) {
    os::SpawnRequest request;
    request.argv = std::move(argv);
    return request;
}

// One line of the child's output, read up to its line feed.
std::string read_line(os::NativeHandle fd) {
    // Reads one byte at a time so that nothing past the line feed is taken from the pipe. Carriage
    // returns are dropped, and the end of the pipe also ends the line.
    std::string line;
    char c;
    while (os::read_some(fd, &c, 1) == 1) {
        if (c == '\n') break;
        if (c != '\r') line.push_back(c);
    }
    return line;
}

// The file-name part of a process's image path. If the process cannot be opened or queried the
// result is empty. With no backslash at all, npos + 1 wraps to 0 and the whole path is kept.
std::string image_name(int pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return {};
    wchar_t buffer[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    const BOOL ok = ::QueryFullProcessImageNameW(process, 0, buffer, &size);
    ::CloseHandle(process);
    if (!ok) return {};
    const std::string path = to_utf8(std::wstring(buffer, size));
    return path.substr(path.find_last_of('\\') + 1);
}

// The members of a tree without the console hosts the system starts for
// console programs that have no console to share (they run in the job too).
std::vector<int> tree_members(const std::string& token) {
    // The list is sorted so that it compares equal to a sorted list of expected pids.
    std::vector<int> members = os::processes_with_tree_token(token);
    std::erase_if(members, [](int pid) { return _stricmp(image_name(pid).c_str(), "conhost.exe") == 0; });
    std::sort(members.begin(), members.end());
    return members;
}

bool wait_gone(HANDLE process) { return ::WaitForSingleObject(process, 20000) == WAIT_OBJECT_0; }

// GetExitCodeProcess leaves code at 0 when it fails; for a running process it reports
// STILL_ACTIVE.
DWORD exit_code_of(HANDLE process) {
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    return code;
}

// ---- The command line ----

TEST(WindowsCommandLine, RoundTripsThroughCommandLineToArgvW) {
    // The cases include an empty argument, inner quotes, trailing backslashes, backslashes before
    // a quote, a lone quote and multibyte text. These are the places where quoting must double
    // backslashes or escape quotes.
    const std::vector<std::vector<std::string>> vectors = {
        {"C:\\bin\\prog.exe", "plain", "two words", "", "say \"hi\"", "dir\\", "my dir\\", "a\\\"b", "a\\\\b c"},
        {"C:\\Program Files\\x\\prog.exe", "\t", "\"", "\\\\\"", "d\xc3\xbc-\xe2\x82\xac", "\xe6\x97\xa5 \xe6\x9c\xac"},
    };
    for (const auto& argv : vectors) EXPECT_EQ(system_split(os::windows_command_line(argv, false)), argv);
    const std::vector<std::string> pieces = {"a", " ", "\t", "\"", "\\", "\\\\", "\xc3\xbc", "&"};
    // A fixed seed makes every run build the same 500 vectors, so a failure can be repeated.
    std::mt19937 random(77);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::string> argv = {"C:\\p.exe"};
        // One to four arguments, each made of zero to five pieces, so empty arguments also come
        // up.
        const int count = static_cast<int>(random() % 4) + 1;
        for (int a = 0; a < count; ++a) {
            std::string argument;
            const int length = static_cast<int>(random() % 6);
            for (int k = 0; k < length; ++k) argument += pieces[random() % pieces.size()];
            argv.push_back(argument);
        }
        const std::string line = os::windows_command_line(argv, false);
        // ASSERT stops at the first mismatch and prints the line that split wrongly.
        ASSERT_EQ(system_split(line), argv) << line;
    }
}

TEST(WindowsCommandLine, SplitsLinesAsCommandLineToArgvWDoes) {
    // Lines built to hit the splitting rules: runs of backslashes before quotes, doubled and
    // tripled quotes, a quote left open at the end, and blanks and tabs between and after
    // arguments.
    const std::vector<std::string> lines = {
        "prog",
        "\"C:\\Program Files\\x\\\" a",
        "\"a b\"c d",
        "p  a\tb  ",
        "p \"a b\" c",
        "p \"\" x",
        "p a\"b c\"d",
        "p a\\\\b\\",
        "p a\\\\\"b c\"",
        "p a\\\\\\\"b",
        "p \"a\"\"b\"",
        "p \"\"\"a",
        "p \"\"\"\"\"\" x",
        "p \"a\"\"\"b c",
        "p \"a b",
        "p d\xc3\xbc \"\xe2\x82\xac x\"",
    };
    // The system splitter is the reference; the library's own splitter must agree with it line for
    // line.
    for (const std::string& line : lines) EXPECT_EQ(os::split_windows_command_line(line), system_split(line)) << line;
}

// ---- cmd.exe and exit codes ----

TEST(WindowsProcess, CmdEchoAndCdAnswerWithTheWorkingDirectory) {
    vesko::testing::TempDir dir;
    const std::string cwd = utf8_path(dir.path());
    // /d /s /c with the whole command as one argument, the form shell_command_argv builds.
    os::SpawnRequest request = request_for({system_program("cmd.exe"), "/d", "/s", "/c", "echo a& cd"});
    request.cwd = cwd;
    const Ran ran = run(request);
    ASSERT_EQ(ran.rc, 0) << os::spawn_stage_name(ran.failure.stage);
    // "a" comes from the echo. cd with no argument prints the working directory, which must be the
    // requested cwd.
    EXPECT_EQ(ran.output, "a\r\n" + cwd + "\r\n");
    EXPECT_EQ(ran.status.code, 0);
    EXPECT_EQ(ran.status.signal, 0);
}

TEST(WindowsProcess, ExitCodesComeBackAsGiven) {
    struct Case {
        const char* command;
        int code;
    };
    // 300 does not fit in a byte, so it checks that the full exit code comes back and not just its
    // low byte.
    const std::vector<Case> cases = {{"exit /b 0", 0}, {"exit /b 7", 7}, {"exit /b 255", 255}, {"exit /b 300", 300}};
    for (const Case& c : cases) {
        const Ran ran = run(request_for({system_program("cmd.exe"), "/d", "/s", "/c", c.command}));
        ASSERT_EQ(ran.rc, 0);
        EXPECT_EQ(ran.status.code, c.code) << c.command;
        EXPECT_EQ(ran.status.signal, 0) << c.command;
    }
}

TEST(WindowsProcess, EndingAChildGivesCodeOneAndNoSignal) {
    // Every intent ends the child the same way, with exit code 1 and no signal, as asserted below.
    for (const os::Intent intent : {os::Intent::terminate, os::Intent::kill, os::Intent::hang_up}) {
        os::ChildProcess child;
        ASSERT_EQ(os::spawn_process(request_for(helper_argv("sleep")), child), 0);
        EXPECT_TRUE(child.running());
        // exit_fd is a waitable handle: unsignalled while the child runs, signalled once it has
        // ended.
        EXPECT_EQ(::WaitForSingleObject(child.exit_fd(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(child.send(intent));
        ASSERT_TRUE(child.wait_for(20000));
        EXPECT_EQ(::WaitForSingleObject(child.exit_fd(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(child.exit_status().code, 1);
        EXPECT_EQ(child.exit_status().signal, 0);
        // Once the child has ended, send reports that there was nothing to act on.
        EXPECT_FALSE(child.send(os::Intent::kill));  // nothing left to ask
    }
}

TEST(WindowsProcess, BatchFilesRunThroughCmdWithTheirArgumentsIntact) {
    vesko::testing::TempDir dir;
    // The blank in the script's name means even the program path needs quoting on the command
    // line.
    const std::filesystem::path script = dir / "show args.cmd";
    // %~1 drops the quotes; %2 keeps them, as a script must for an
    // argument whose characters cmd.exe would act on.
    vesko::testing::write_text(script, "@echo [%~1] [%2] [%3] [%4]\r\n@exit /b 4\r\n");
    const Ran ran = run(request_for({utf8_path(script), "a b", "x&y|z", "", "plain"}));
    ASSERT_EQ(ran.rc, 0) << os::spawn_stage_name(ran.failure.stage);
    // %~1 drops the quotes, giving [a b]. %2 keeps the quotes the argument was passed in, and the
    // empty third argument shows as [""].
    EXPECT_EQ(ran.output, "[a b] [\"x&y|z\"] [\"\"] [plain]\r\n");
    EXPECT_EQ(ran.status.code, 4);
    // What cmd.exe would expand or misread is refused before anything runs.
    const Ran refused = run(request_for({utf8_path(script), "%PATH%"}));
    // The refusal is EINVAL at the invalid stage, before anything has run.
    EXPECT_EQ(refused.rc, EINVAL);
    EXPECT_EQ(refused.failure.stage, os::SpawnStage::invalid);
}

// ---- Starting ----

TEST(WindowsSpawn, FailuresNameTheirStage) {
    vesko::testing::TempDir dir;
    vesko::testing::write_text(dir / "file.txt", "x");
    vesko::testing::write_text(dir / "not-a-program.exe", "this is no executable image");
    std::filesystem::create_directory(dir / "folder.exe");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string cwd;
        int error;
        os::SpawnStage stage;
    };
    // Each case pairs a fault with its errno and stage, from the empty vector that is refused at
    // once to an image that exists but cannot run.
    const std::vector<Case> cases = {
        {"empty argument vector", {}, "", EINVAL, os::SpawnStage::invalid},
        {"name not on PATH", {"vesko-no-such-program"}, "", ENOENT, os::SpawnStage::resolve},
        {"missing path", {utf8_path(dir / "missing.exe")}, "", ENOENT, os::SpawnStage::resolve},
        {"missing working directory", helper_argv("exit"), utf8_path(dir / "missing"), ENOENT, os::SpawnStage::chdir},
        {"working directory is a file", helper_argv("exit"), utf8_path(dir / "file.txt"), ENOTDIR,
         os::SpawnStage::chdir},
        {"not an executable image", {utf8_path(dir / "not-a-program.exe")}, "", ENOEXEC, os::SpawnStage::exec},
        {"a folder", {utf8_path(dir / "folder.exe")}, "", EACCES, os::SpawnStage::exec},
    };
    // The returned code, failure.error and the stage must all agree, and the child must be left
    // invalid.
    for (const Case& c : cases) {
        os::SpawnRequest request = request_for(c.argv);
        request.cwd = c.cwd;
        os::ChildProcess child;
        os::SpawnFailure failure;
        EXPECT_EQ(os::spawn_process(request, child, &failure), c.error) << c.name;
        EXPECT_EQ(failure.error, c.error) << c.name;
        EXPECT_EQ(failure.stage, c.stage) << c.name << ": " << os::spawn_stage_name(failure.stage);
        EXPECT_FALSE(child.valid()) << c.name;
    }
}

TEST(WindowsSpawn, NonAsciiArgumentsAndWorkingDirectoryArriveIntact) {
    vesko::testing::TempDir dir;
    // The folder name has non-ASCII characters and a blank. It is made with the wide API, so it
    // exists exactly as spelled.
    const std::wstring folder = dir.path().wstring() + L"\\d\u00fc-\u20ac-\u65e5\u672c x";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    // The arguments hold a quote, an empty string, a trailing backslash, a backslash before a
    // quote and a double blank. The helper must echo back each one exactly.
    const std::vector<std::string> args = {"d\xc3\xbc \xe2\x82\xac", "a\"b", "", "tail\\", "x\\\"y", "\xe6\x97\xa5\xe6\x9c\xac",
                                           "two  blanks"};
    os::SpawnRequest request = request_for(helper_argv("echo-args", args));
    request.cwd = to_utf8(folder);
    const Ran ran = run(request);
    ASSERT_EQ(ran.rc, 0) << os::spawn_stage_name(ran.failure.stage);
    std::string expected;
    for (const std::string& a : args) expected += "arg:" + a + "\n";
    expected += "cwd:" + to_utf8(folder) + "\n";
    EXPECT_EQ(ran.output, expected);
}

TEST(WindowsSpawn, OnlyTheListedHandlesReachTheChild) {
    char name[64];
    // The pid in the name keeps runs in separate processes from opening each other's event.
    std::snprintf(name, sizeof name, "vesko-inherit-check-%lu", static_cast<unsigned long>(::GetCurrentProcessId()));
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // An inheritable, manual-reset event, created unset and named, so the child can open it by
    // name and check whether it is set.
    HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, to_wide(name).c_str());
    ASSERT_NE(event, nullptr);
    // The handle's numeric value in decimal, which the child turns back into a HANDLE.
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));

    const Ran ran = run(request_for(helper_argv("check-handle", {value, name})));
    ASSERT_EQ(ran.rc, 0);
    // Exit code 0 means the value named no such event in the child, so spawn_process kept this
    // inheritable handle out.
    EXPECT_EQ(ran.status.code, 0) << "the inheritable event reached the child";

    // The check itself: a child started with every inheritable handle sees it.
    ::ResetEvent(event);
    // The same child started by hand with every inheritable handle passed on. Exit code 1 proves
    // the helper's check can see an inherited handle.
    std::wstring line = L"\"" + to_wide(self_path()) + L"\" " + to_wide(std::string(kHelperFlag) + "check-handle") +
                        L" " + to_wide(value) + L" " + to_wide(name);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &startup, &info));
    ASSERT_TRUE(wait_gone(info.hProcess));
    EXPECT_EQ(exit_code_of(info.hProcess), 1u);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(event);
}

TEST(WindowsSpawn, TheEnvironmentIsTheOneGivenWithTheTreeMarker) {
    // Given: exactly these entries (out of order, names in mixed case) and
    // the marker.
    os::SpawnRequest given = request_for(helper_argv("print-env", {"alpha", "ZED", "PATH", "VESKO_PROCESS_TREE"}));
    // SystemRoot is copied from this process into the given environment.
    std::string system_root;
    ASSERT_TRUE(os::get_env("SystemRoot", system_root));
    // With inheritance off, the child gets only the listed entries.
    given.inherit_environment = false;
    given.environment = {"ZED=1", "alpha=2", "Mid=3", "SystemRoot=" + system_root, "VESKO_PROCESS_TREE=outer"};
    os::PipePair output;
    ASSERT_EQ(os::make_pipe(output), 0);
    given.stdout_fd = output.write_end.fd();
    os::ChildProcess child;
    ASSERT_EQ(os::spawn_process(given, child), 0);
    output.write_end.close();
    const std::string seen = read_all(output.read_end.fd());
    ASSERT_TRUE(child.wait_for(20000));
    // Mid was given but not asked for, and PATH was not given, so it prints as <unset>. The child
    // sees the marker as the given value, a colon, then its own tree token.
    EXPECT_EQ(seen, "alpha=2\nZED=1\nPATH=<unset>\nVESKO_PROCESS_TREE=outer:" + child.tree_token() + "\n");

    // Inherited: this process's variables reach the child.
    vesko::testing::ScopedEnv marker("VESKO_TEST_INHERITED", "from the parent");
    // With no environment given, the request inherits this process's variables, including the one
    // set just above.
    const Ran inherited = run(request_for(helper_argv("print-env", {"VESKO_TEST_INHERITED"})));
    EXPECT_EQ(inherited.output, "VESKO_TEST_INHERITED=from the parent\n");
}

TEST(WindowsSpawn, AChildReadsItsInputFromAPipe) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
        std::string output;
    };
    // 200000 bytes is more than the pipe holds at once, so the write and read loop below must take
    // turns.
    const std::string big(200000, 'b');
    const std::vector<Case> cases = {
        {"this program reading with ReadFile", helper_argv("cat"), "line one\nline two\n", "18:line one\nline two\n"},
        {"more than the pipe holds", helper_argv("cat"), big, "200000:" + big},
        {"cmd.exe reading a line",
         {system_program("cmd.exe"), "/d", "/v:on", "/s", "/c", "set /p LINE=& echo got !LINE!"},
         "keep me\r\n",
         "got keep me\r\n"},
    };
    for (const Case& c : cases) {
        os::PipePair input, output;
        ASSERT_EQ(os::make_pipe(input), 0);
        ASSERT_EQ(os::make_pipe(output), 0);
        os::SpawnRequest request = request_for(c.argv);
        request.stdin_fd = input.read_end.fd();
        request.stdout_fd = output.write_end.fd();
        os::ChildProcess child;
        ASSERT_EQ(os::spawn_process(request, child), 0) << c.name;
        // The parent closes the child's ends, so each side sees the end of its pipe when the other
        // closes.
        input.read_end.close();
        output.write_end.close();
        // Writes and reads in turn, the parent's ends non-blocking, so that
        // neither side waits for the other with a full pipe.
        ASSERT_EQ(os::set_nonblocking(input.write_end.fd(), true), 0);
        ASSERT_EQ(os::set_nonblocking(output.read_end.fd(), true), 0);
        std::size_t written = 0;
        std::string seen;
        char buffer[8192];
        // The round limit ends the loop even if the child never closes its output.
        for (int round = 0; round < 100000; ++round) {
            if (input.write_end.is_open()) {
                // Input is closed as soon as all of it is written, which gives the child the end
                // of input it waits for.
                if (written == c.input.size()) {
                    input.write_end.close();
                } else {
                    const std::int64_t n =
                        os::write_some(input.write_end.fd(), c.input.data() + written, c.input.size() - written);
                    // A write either takes some bytes or reports -EAGAIN, meaning the pipe is full
                    // for now; anything else fails the test.
                    ASSERT_TRUE(n > 0 || n == -EAGAIN) << c.name << ": " << n;
                    if (n > 0) written += static_cast<std::size_t>(n);
                }
            }
            const std::int64_t n = os::read_some(output.read_end.fd(), buffer, sizeof buffer);
            // A read of 0 means the child has closed its output, so all of its output is in.
            if (n == 0) break;
            if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
            if (n == -EAGAIN) {
                os::PollItem items[2];
                items[0].fd = output.read_end.fd();
                items[0].want_read = true;
                // Once input is closed, its slot gets an invalid handle, and the poll waits on the
                // output alone.
                items[1].fd = input.write_end.is_open() ? input.write_end.fd() : os::invalid_handle();
                items[1].want_write = true;
                // At most 100 ms per wait, so the loop retries both directions often.
                os::poll_fds(items, 2, 100);
            }
        }
        EXPECT_EQ(seen, c.output) << c.name;
        ASSERT_TRUE(child.wait_for(20000)) << c.name;
        EXPECT_EQ(child.exit_status().code, 0) << c.name;
    }
}

TEST(WindowsSpawn, NamesAreFoundOnTheChildsPathWithPathext) {
    vesko::testing::TempDir dir;
    const std::filesystem::path tools = dir / "tools";
    std::filesystem::create_directory(tools);
    // A copy of this executable under another name. With the helper flag it runs the exit mode, so
    // the exit code proves which file ran.
    ASSERT_TRUE(::CopyFileW(to_wide(self_path()).c_str(), (tools / "vtool.exe").wstring().c_str(), FALSE));
    vesko::testing::write_text(tools / "notes.txt", "x");
    std::filesystem::create_directory(tools / "folder.exe");

    std::string system_root;
    ASSERT_TRUE(os::get_env("SystemRoot", system_root));
    // A bare name with no extension. PATHEXT supplies .EXE, and the absolute Path entry supplies
    // the folder.
    os::SpawnRequest request = request_for({"vtool", std::string(kHelperFlag) + "exit", "4"});
    request.inherit_environment = false;
    // A relative entry comes first and is never searched.
    request.environment = {"Path=tools;" + utf8_path(tools), "PATHEXT=.COM;.EXE", "SystemRoot=" + system_root};
    // With the temp folder current, the relative entry "tools" would lead to vtool.exe if relative
    // entries were searched.
    request.cwd = utf8_path(dir.path());
    const Ran ran = run(request);
    ASSERT_EQ(ran.rc, 0) << os::spawn_stage_name(ran.failure.stage);
    EXPECT_EQ(ran.status.code, 4);

    const std::string tool = utf8_path(tools / "vtool.exe");
    // The relative entry is skipped and the absolute one matches, so the full path of the copy
    // comes back.
    EXPECT_EQ(os::find_program_on_path("vtool", "tools;" + utf8_path(tools)), tool);
    // A quoted entry is unquoted before searching, and a name that already has its extension is
    // found too.
    EXPECT_EQ(os::find_program_on_path("vtool.exe", "\"" + utf8_path(tools) + "\""), tool);
    // With only a relative entry there is nothing to search, so nothing is found.
    EXPECT_EQ(os::find_program_on_path("vtool", "tools"), "");
    // notes.txt is not found by its stem, and folder.exe below is a folder, not a program.
    EXPECT_EQ(os::find_program_on_path("notes", utf8_path(tools)), "");
    EXPECT_EQ(os::find_program_on_path("folder", utf8_path(tools)), "");
    EXPECT_TRUE(os::is_executable_file(tool));
    EXPECT_FALSE(os::is_executable_file(utf8_path(tools / "notes.txt")));
    EXPECT_FALSE(os::is_executable_file(utf8_path(tools / "folder.exe")));
    EXPECT_FALSE(os::is_executable_file(utf8_path(tools / "missing.exe")));
    // executable_path must agree with GetModuleFileNameW for this process.
    EXPECT_EQ(os::executable_path(), self_path());
}

TEST(WindowsSpawn, IsolationIsTheJobAndNamespacesAreUnsupported) {
    const os::IsolationSupport support = os::process_isolation_support();
    // No isolation mode is offered, and the step names why.
    EXPECT_EQ(support.mode, os::IsolationMode::none);
    EXPECT_STREQ(support.step, "unsupported");
    // Asking for it still starts the child.
    os::SpawnRequest request = request_for(helper_argv("exit", {"6"}));
    request.isolate_processes = true;
    // The isolation request is ignored rather than refused; the child still runs and returns its
    // code.
    EXPECT_EQ(run(request).status.code, 6);
}

// ---- Jobs and trees ----

// A child that starts a grandchild (inheriting the job) and reports its pid.
struct Family {
    // The destructor ends the grandchild if a test leaves it running, so a failure does not leave
    // it sleeping for two minutes.
    os::ChildProcess child;
    HANDLE grandchild = nullptr;
    DWORD grandchild_pid = 0;
    ~Family() {
        if (grandchild != nullptr) {
            ::TerminateProcess(grandchild, 1);
            ::CloseHandle(grandchild);
        }
    }
};

// memory_limit 0 sets no address-space limit. A failed ASSERT here returns only from this
// function, so callers must check for a fatal failure themselves.
void start_family(const char* mode, Family& family, std::uint64_t memory_limit = 0) {
    os::PipePair output;
    ASSERT_EQ(os::make_pipe(output), 0);
    os::SpawnRequest request = request_for(helper_argv(mode));
    request.stdout_fd = output.write_end.fd();
    request.address_space_limit = memory_limit;
    ASSERT_EQ(os::spawn_process(request, family.child), 0);
    output.write_end.close();
    // The first line the child writes is the grandchild's pid.
    family.grandchild_pid = static_cast<DWORD>(std::stoul(read_line(output.read_end.fd())));
    ASSERT_NE(family.grandchild_pid, 0u);
    // The grandchild is opened with rights to wait on it, query it and end it, which the tests and
    // Family's destructor use.
    family.grandchild = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                      family.grandchild_pid);
    ASSERT_NE(family.grandchild, nullptr);
}

TEST(WindowsJob, AGrandchildThatOutlivesItsParentEndsWithTheChildProcess) {
    Family family;
    // The "grandchild" mode exits right after starting its grandchild, leaving it orphaned but
    // still inside the job.
    start_family("grandchild", family);
    ASSERT_TRUE(family.child.wait_for(20000));
    EXPECT_EQ(family.child.exit_status().code, 0);
    // The grandchild is still running after its parent ended, so only the job can end it.
    EXPECT_TRUE(os::process_alive(static_cast<int>(family.grandchild_pid)));
    EXPECT_EQ(::WaitForSingleObject(family.grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Its tree is still known by its token while the ChildProcess lives.
    EXPECT_EQ(tree_members(family.child.tree_token()), std::vector<int>{static_cast<int>(family.grandchild_pid)});

    // Replacing the ChildProcess releases it, and the grandchild must end with it.
    family.child = os::ChildProcess();  // the job goes with it
    ASSERT_TRUE(wait_gone(family.grandchild));
    EXPECT_FALSE(os::process_alive(static_cast<int>(family.grandchild_pid)));
}

TEST(WindowsJob, EveryWayOfEndingATreeEndsTheGrandchildren) {
    struct Way {
        const char* name;
        void (*end)(os::ChildProcess&);
    };
    // Five ways of ending a tree. The two kill calls must report at least two processes ended, the
    // child and the grandchild.
    const std::vector<Way> ways = {
        {"kill_tree", [](os::ChildProcess& c) { c.kill_tree(100); }},
        {"kill_process_tree_of", [](os::ChildProcess& c) { EXPECT_GE(os::kill_process_tree_of(c.pid(), 100), 2); }},
        {"kill_process_tree by token",
         [](os::ChildProcess& c) { EXPECT_GE(os::kill_process_tree(0, 0, c.tree_token(), 0), 2); }},
        {"signal_process_group", [](os::ChildProcess& c) {
             EXPECT_EQ(os::signal_process_group(c.process_group(), os::Intent::hang_up), 0);
         }},
        {"send", [](os::ChildProcess& c) { EXPECT_TRUE(c.send(os::Intent::terminate)); }},
    };
    for (const Way& way : ways) {
        Family family;
        start_family("grandchild-and-sleep", family);
        // A fatal failure in start_family returned only from that function, so the test stops
        // here.
        if (::testing::Test::HasFatalFailure()) return;
        const std::vector<int> members = tree_members(family.child.tree_token());
        // Before anything is ended, the tree must hold exactly the child and the grandchild.
        std::vector<int> expected{family.child.pid(), static_cast<int>(family.grandchild_pid)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(members, expected) << way.name;

        way.end(family.child);
        ASSERT_TRUE(family.child.wait_for(20000)) << way.name;
        // Each way must end the child with code 1, as a single send does.
        EXPECT_EQ(family.child.exit_status().code, 1) << way.name;
        ASSERT_TRUE(wait_gone(family.grandchild)) << way.name;
        EXPECT_EQ(exit_code_of(family.grandchild), 1u) << way.name;
        // Once the tree has ended, no process matches its token, and signalling its group reports
        // ESRCH.
        EXPECT_TRUE(os::processes_with_tree_token(family.child.tree_token()).empty()) << way.name;
        EXPECT_EQ(os::signal_process_group(family.child.process_group(), os::Intent::kill), ESRCH) << way.name;
    }
}

// A limit of 0 means none. The child's exit code is 0 if the allocation succeeded and 3 if it was
// refused.
int allocating_child(std::uint64_t limit, const char* mebibytes) {
    os::SpawnRequest request = request_for(helper_argv("allocate", {mebibytes}));
    request.address_space_limit = limit;
    const Ran ran = run(request);
    EXPECT_EQ(ran.rc, 0);
    return ran.status.code;
}

TEST(WindowsJob, AMemoryLimitLeavesAChildWithinItAlone) {
    // 256 MiB with no limit, and 16 MiB under a 64 MiB limit, must both succeed.
    EXPECT_EQ(allocating_child(0, "256"), 0);
    EXPECT_EQ(allocating_child(64ull << 20, "16"), 0);
}

TEST(WindowsJob, AMemoryLimitStopsAChildThatExceedsIt) {
    if (vesko::testing::running_under_wine())
        GTEST_SKIP() << "Wine 8 keeps no per-process memory limit of a job: the allocation succeeds";
    // The helper ends with 3 when its allocation is refused.
    EXPECT_EQ(allocating_child(64ull << 20, "256"), 3);
}

TEST(WindowsProcess, ProcessesAreFoundByTheirArguments) {
    char marker[64];
    // The pid and tick count make a marker that no other process's arguments would contain.
    std::snprintf(marker, sizeof marker, "vesko-marker-%lu-%u", static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<unsigned>(::GetTickCount()));
    os::ChildProcess child;
    // The marker sits inside a larger argument with blanks around it, yet the child must still be
    // found by it.
    ASSERT_EQ(os::spawn_process(request_for(helper_argv("sleep", {std::string("x ") + marker + " y"})), child), 0);
    // The child may not have written its command line yet when first asked.
    std::vector<int> found;
    // Up to 100 tries 20 ms apart, about two seconds in all.
    for (int attempt = 0; attempt < 100 && found.empty(); ++attempt) {
        found = os::processes_with_argument(marker);
        if (found.empty()) ::Sleep(20);
    }
    EXPECT_EQ(found, std::vector<int>{child.pid()});
    // Once the child has ended, the marker matches nothing, and pid 0 never counts as alive.
    EXPECT_TRUE(os::process_alive(child.pid()));
    child.kill_tree(0);
    ASSERT_TRUE(child.wait_for(20000));
    EXPECT_TRUE(os::processes_with_argument(marker).empty());
    EXPECT_FALSE(os::process_alive(0));
}

// ---- Pipes ----

TEST(WindowsPipes, ReadsWritesEndsAndBrokenPipes) {
    os::PipePair pipe;
    ASSERT_EQ(os::make_pipe(pipe), 0);
    ASSERT_EQ(os::write_some(pipe.write_end.fd(), "hello", 5), 5);
    os::PollItem item;
    item.fd = pipe.read_end.fd();
    item.want_read = true;
    // The five bytes written make the read end ready well within the 1000 ms limit.
    EXPECT_EQ(os::poll_fds(&item, 1, 1000), 1);
    EXPECT_TRUE(item.readable);
    char buffer[16];
    ASSERT_EQ(os::read_some(pipe.read_end.fd(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    ASSERT_EQ(os::set_nonblocking(pipe.read_end.fd(), true), 0);
    // Nothing is left to read, so a non-blocking read reports -EAGAIN instead of waiting, and a
    // zero-time poll finds nothing ready.
    EXPECT_EQ(os::read_some(pipe.read_end.fd(), buffer, sizeof buffer), -EAGAIN);
    EXPECT_EQ(os::poll_fds(&item, 1, 0), 0);
    EXPECT_FALSE(item.readable);
    pipe.write_end.close();
    // Closing the write end makes the read end ready again; the read then returns 0 for end of
    // pipe.
    EXPECT_EQ(os::poll_fds(&item, 1, 1000), 1);
    EXPECT_TRUE(item.readable);
    EXPECT_EQ(os::read_some(pipe.read_end.fd(), buffer, sizeof buffer), 0);

    os::PipePair broken;
    ASSERT_EQ(os::make_pipe(broken), 0);
    broken.read_end.close();
    // Writing when no reader is left reports -EPIPE.
    EXPECT_EQ(os::write_some(broken.write_end.fd(), "x", 1), -EPIPE);
}

TEST(WindowsPipes, NonBlockingWritesStopWhenThePipeIsFull) {
    os::PipePair pipe;
    ASSERT_EQ(os::make_pipe(pipe), 0);
    ASSERT_EQ(os::set_nonblocking(pipe.write_end.fd(), true), 0);
    // Chunks of 16 KiB, at most 1000 of them, until the full pipe gives -EAGAIN.
    const std::string chunk(16384, 'x');
    std::size_t written = 0;
    std::int64_t rc = 0;
    for (int i = 0; i < 1000; ++i) {
        rc = os::write_some(pipe.write_end.fd(), chunk.data(), chunk.size());
        if (rc < 0) break;
        written += static_cast<std::size_t>(rc);
    }
    EXPECT_EQ(rc, -EAGAIN);
    EXPECT_GT(written, 0u);
    // Exactly what was taken can be read back, and then there is room again.
    std::size_t read = 0;
    ASSERT_EQ(os::set_nonblocking(pipe.read_end.fd(), true), 0);
    char buffer[8192];
    for (;;) {
        const std::int64_t n = os::read_some(pipe.read_end.fd(), buffer, sizeof buffer);
        if (n <= 0) {
            EXPECT_EQ(n, -EAGAIN);
            break;
        }
        read += static_cast<std::size_t>(n);
    }
    // Every byte a write reported as taken must come back out, so partial writes lose nothing.
    EXPECT_EQ(read, written);
    // Once the pipe is drained, a write takes bytes again.
    EXPECT_GT(os::write_some(pipe.write_end.fd(), chunk.data(), chunk.size()), 0);
}

TEST(WindowsPipes, PollWaitsForAPipeAndAProcessTogether) {
    os::PipePair pipe;
    ASSERT_EQ(os::make_pipe(pipe), 0);
    os::ChildProcess child;
    ASSERT_EQ(os::spawn_process(request_for(helper_argv("exit", {"0"})), child), 0);
    os::PollItem items[2];
    items[0].fd = pipe.read_end.fd();
    items[0].want_read = true;
    items[1].fd = child.exit_fd();
    items[1].want_read = true;
    // Without a limit poll returns once the child has ended; the pipe stays quiet.
    EXPECT_EQ(os::poll_fds(items, 2, -1), 1);
    EXPECT_FALSE(items[0].readable);
    EXPECT_TRUE(items[1].readable);
    // Once exit_fd has been reported ready, a zero wait succeeds at once.
    EXPECT_TRUE(child.wait_for(0));
}

// ---- Pseudo consoles ----

// Reads the master until `text` has appeared; false when the master ended
// first or nothing came for a long while.
bool read_until(os::NativeHandle master, const std::string& text, std::string& seen) {
    char buffer[4096];
    // quiet grows only on empty polls, so 200 waits of 100 ms each, about 20 seconds of silence in
    // total, give up.
    for (int quiet = 0; quiet < 200;) {
        if (seen.find(text) != std::string::npos) return true;
        os::PollItem item;
        item.fd = master;
        item.want_read = true;
        if (os::poll_fds(&item, 1, 100) == 0) {
            ++quiet;
            continue;
        }
        const std::int64_t n = os::read_some(master, buffer, sizeof buffer);
        // At the end of the master or on an error, the text read so far decides the answer.
        if (n <= 0) return seen.find(text) != std::string::npos;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

// True only if the whole text went in a single write.
bool type(os::NativeHandle master, const std::string& text) {
    return os::write_some(master, text.data(), text.size()) == static_cast<std::int64_t>(text.size());
}

TEST(WindowsPty, AProgramOnAPseudoConsoleTalksThroughTheMaster) {
    os::PtyChild pty;
    os::SpawnFailure failure;
    // A console of 100 columns by 30 rows, which the helper's size command must report.
    ASSERT_EQ(os::spawn_on_pty(request_for(helper_argv("console-echo")), 100, 30, false, pty, &failure), 0)
        << os::spawn_stage_name(failure.stage);
    std::string seen;
    ASSERT_TRUE(read_until(pty.master.fd(), "ready", seen)) << seen;
    // The carriage return ends the line the way the Enter key would.
    ASSERT_TRUE(type(pty.master.fd(), "abc\r"));
    EXPECT_TRUE(read_until(pty.master.fd(), "got abc", seen)) << seen;
    ASSERT_TRUE(type(pty.master.fd(), "size\r"));
    EXPECT_TRUE(read_until(pty.master.fd(), "size 100x30", seen)) << seen;
    // Wine 8's ResizePseudoConsole is a stub (E_NOTIMPL).
    const int resized = os::set_pty_size(pty.master.fd(), 120, 40);
    if (vesko::testing::running_under_wine()) {
        // When running_under_wine is true, resizing reports ENOSYS, and the size check is skipped.
        EXPECT_EQ(resized, ENOSYS);
    } else {
        EXPECT_EQ(resized, 0);
        ASSERT_TRUE(type(pty.master.fd(), "size\r"));
        EXPECT_TRUE(read_until(pty.master.fd(), "size 120x40", seen)) << seen;
    }
    ASSERT_TRUE(type(pty.master.fd(), "quit\r"));
    ASSERT_TRUE(pty.process.wait_for(20000));
    // quit makes the helper exit with code 5.
    EXPECT_EQ(pty.process.exit_status().code, 5);
    // With its only program gone the console closes: the master's input ends.
    EXPECT_FALSE(read_until(pty.master.fd(), "never printed", seen));
    char byte;
    // After the program has gone, a read on the master returns 0, which marks the end.
    EXPECT_EQ(os::read_some(pty.master.fd(), &byte, 1), 0);
    os::PipePair not_a_console;
    ASSERT_EQ(os::make_pipe(not_a_console), 0);
    // A plain pipe is no console, so resizing it gives ENOTTY.
    EXPECT_EQ(os::set_pty_size(not_a_console.read_end.fd(), 80, 24), ENOTTY);
}

TEST(WindowsPty, InterruptTypesCtrlCOnTheConsole) {
    os::PtyChild pty;
    // Unlike the first test, this one passes true; the program needs a console that delivers
    // Ctrl-C.
    ASSERT_EQ(os::spawn_on_pty(request_for(helper_argv("console-echo")), 80, 24, true, pty), 0);
    std::string seen;
    ASSERT_TRUE(read_until(pty.master.fd(), "ready", seen)) << seen;
    // The interrupt reaches the console as a Ctrl-C. The helper's handler prints a word and exits
    // with 9.
    EXPECT_TRUE(pty.process.send(os::Intent::interrupt));
    ASSERT_TRUE(pty.process.wait_for(20000));
    // The skip comes after the wait, so the child has ended either way.
    if (vesko::testing::running_under_wine())
        GTEST_SKIP() << "Wine 8 ends a program on a pseudo console at Ctrl-C without calling its control handler";
    EXPECT_TRUE(read_until(pty.master.fd(), "interrupted", seen)) << seen;
    EXPECT_EQ(pty.process.exit_status().code, 9);
}

TEST(WindowsPty, ClosingTheMasterEndsTheProgram) {
    os::PtyChild pty;
    ASSERT_EQ(os::spawn_on_pty(request_for(helper_argv("console-echo")), 80, 24, true, pty), 0);
    std::string seen;
    ASSERT_TRUE(read_until(pty.master.fd(), "ready", seen)) << seen;
    // Closing the master must end the program, not leave it waiting on a console with no reader.
    pty.master.close();
    EXPECT_TRUE(pty.process.wait_for(20000));
}

TEST(WindowsPty, CmdExeWritesToThePseudoConsole) {
    if (vesko::testing::running_under_wine())
        GTEST_SKIP() << "Wine gives a program on a pseudo console no standard handles; cmd.exe writes nowhere";
    os::PtyChild pty;
    ASSERT_EQ(os::spawn_on_pty(request_for({system_program("cmd.exe"), "/d", "/s", "/c", "echo on-the-console"}), 80,
                               24, false, pty),
              0);
    std::string seen;
    EXPECT_TRUE(read_until(pty.master.fd(), "on-the-console", seen)) << seen;
    EXPECT_TRUE(pty.process.wait_for(20000));
}

// ---- Detached programs ----

TEST(WindowsDetached, StartsAndStopsByPidAndStartTime) {
    vesko::testing::TempDir dir;
    const std::filesystem::path log = dir / "detached.log";
    os::DetachedRequest request;
    request.argv = helper_argv("detached");
    request.cwd = utf8_path(dir.path());
    request.log_path = utf8_path(log);
    int pid = 0;
    // The boot clock before the spawn bounds the start time the system reports, give or take the
    // one-second margin checked below.
    const std::uint64_t before = os::boot_clock_ms();
    ASSERT_EQ(os::spawn_detached(request, pid), 0);
    ASSERT_GT(pid, 0);
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(process, nullptr);
    const std::uint64_t started = os::process_start_ms(pid);
    EXPECT_GE(started + 1000, before);
    EXPECT_LE(started, os::boot_clock_ms() + 1000);

    // Its output goes to the log; its input is the null device.
    std::string text;
    // The log is read again every 20 ms, for up to ten seconds, until the helper's last line
    // appears.
    for (int i = 0; i < 500 && text.find("stdin-eof") == std::string::npos; ++i) {
        ::Sleep(20);
        text = vesko::testing::read_text(log);
    }
    // Standard output went to the log, and the one-byte read from the null device got nothing.
    EXPECT_EQ(text, "detached-hello\nstdin-eof\n");

    // A detached program is known by its pid together with its start time, within 1000 ms. A start
    // time ten minutes off names another process, so nothing is stopped and it keeps running.
    EXPECT_TRUE(os::detached_alive(pid, started, 1000));
    EXPECT_FALSE(os::detached_alive(pid, started + 600000, 1000));
    EXPECT_EQ(os::stop_detached(pid, started + 600000, 1000, 100).outcome, os::StopOutcome::other_process);
    EXPECT_EQ(::WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // With the right start time it is stopped after one signal, and a second stop finds it gone.
    const os::StopResult stopped = os::stop_detached(pid, started, 1000, 100);
    EXPECT_EQ(stopped.outcome, os::StopOutcome::stopped);
    EXPECT_EQ(stopped.signalled, 1);
    EXPECT_TRUE(wait_gone(process));
    EXPECT_FALSE(os::detached_alive(pid, started, 1000));
    ::CloseHandle(process);
    EXPECT_EQ(os::stop_detached(pid, started, 1000, 100).outcome, os::StopOutcome::gone);

    // A relative program path is refused with EINVAL before anything starts.
    request.argv = {"relative\\program.exe"};
    os::SpawnFailure failure;
    EXPECT_EQ(os::spawn_detached(request, pid, &failure), EINVAL);
    EXPECT_EQ(failure.stage, os::SpawnStage::invalid);
}

TEST(WindowsDetached, EndingADetachedProgramEndsWhatItStarted) {
    struct Way {
        const char* name;
        void (*end)(int pid, std::uint64_t started);
    };
    const std::vector<Way> ways = {
        {"stop_detached",
         [](int pid, std::uint64_t started) {
             // Ending the detached program must end its grandchild too, so at least two processes
             // are reported as signalled.
             const os::StopResult stopped = os::stop_detached(pid, started, 1000, 0);
             EXPECT_EQ(stopped.outcome, os::StopOutcome::stopped);
             EXPECT_GE(stopped.signalled, 2);
         }},
        {"kill_process_tree_of",
         [](int pid, std::uint64_t) { EXPECT_GE(os::kill_process_tree_of(pid, 0), 2); }},
    };
    // (The count may include the console host the system starts for the
    // grandchild, a console program without a console to share.)
    for (const Way& way : ways) {
        vesko::testing::TempDir dir;
        const std::filesystem::path log = dir / "detached.log";
        os::DetachedRequest request;
        request.argv = helper_argv("grandchild-and-sleep");
        request.log_path = utf8_path(log);
        int pid = 0;
        ASSERT_EQ(os::spawn_detached(request, pid), 0) << way.name;
        HANDLE program = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        std::string text;
        // Waits for the first full line in the log, the grandchild's pid.
        for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
            ::Sleep(20);
            text = vesko::testing::read_text(log);
        }
        const DWORD grandchild_pid = static_cast<DWORD>(std::stoul(text));
        HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild_pid);
        ASSERT_NE(grandchild, nullptr) << way.name;
        // The start time is read just before ending, so it matches the running program.
        way.end(pid, os::process_start_ms(pid));
        EXPECT_TRUE(wait_gone(program)) << way.name;
        EXPECT_TRUE(wait_gone(grandchild)) << way.name;
        ::CloseHandle(program);
        ::CloseHandle(grandchild);
    }
}

}  // namespace

#endif  // defined(_WIN32)
