// The console on Windows: which streams are terminals, what is ready to
// read on a pipe, the wait for input together with the interrupt, and the
// null device for a standard handle the process was started without. The
// key-event cases need a console of the test's own: one is made when the
// process has none (AllocConsole), and those cases skip where none can be.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "os/console.hpp"

// A namespace of its own: a unity build puts these files in one unit.
namespace windows_console_test {

namespace os = vesko::os;
using os::InputWait;

std::atomic<bool>& interrupt_flag() {
    static std::atomic<bool> f{false};
    return f;
}

// A pipe whose read end is a C runtime descriptor, as the console functions
// take a stream number.
class WindowsConsolePipe : public ::testing::Test {
protected:
    void SetUp() override {
        os::install_interrupt_handler(&interrupt_flag());
        interrupt_flag().store(false);
        HANDLE read_end = nullptr;
        ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
        read_fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(read_end), _O_RDONLY | _O_BINARY);
        ASSERT_GE(read_fd, 0);
    }
    void TearDown() override {
        if (write_end != nullptr) ::CloseHandle(write_end);
        ::_close(read_fd);
        interrupt_flag().store(false);
    }
    bool send(const char* text) {
        DWORD written = 0;
        return ::WriteFile(write_end, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr) != FALSE;
    }
    HANDLE write_end = nullptr;
    int read_fd = -1;
};

TEST_F(WindowsConsolePipe, APipeIsNoTerminal) {
    EXPECT_FALSE(os::is_terminal(read_fd));
    EXPECT_FALSE(os::is_console(read_fd));
    EXPECT_EQ(os::terminal_line_limit(read_fd), 0u);
    os::discard_typed_input(read_fd);  // nothing to do, and no harm
    EXPECT_FALSE(os::input_ready(read_fd));
    ASSERT_TRUE(send("x\n"));
    EXPECT_TRUE(os::input_ready(read_fd));
}

TEST_F(WindowsConsolePipe, AnInterruptBeforeTheWaitEndsIt) {
    interrupt_flag().store(true);
    EXPECT_EQ(os::wait_for_input(read_fd, interrupt_flag()), InputWait::interrupted);
}

TEST_F(WindowsConsolePipe, InputOrItsEndEndsTheWait) {
    // Should the wait miss the data, the writer closes its end after 3 s,
    // which ends the wait as well: the test then fails on the read, not hangs.
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send("x\n");
    });
    EXPECT_EQ(os::wait_for_input(read_fd, interrupt_flag()), InputWait::ready);
    writer.join();
    char buffer[4];
    EXPECT_EQ(::_read(read_fd, buffer, sizeof buffer), 2);
    ::CloseHandle(write_end);
    write_end = nullptr;
    EXPECT_EQ(os::wait_for_input(read_fd, interrupt_flag()), InputWait::ready) << "the end of input is ready too";
    EXPECT_TRUE(os::input_ready(read_fd));
}

TEST(WindowsConsole, AMissingStandardHandleBecomesNul) {
    HANDLE original = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE kept = nullptr;
    if (original != nullptr && original != INVALID_HANDLE_VALUE) {
        ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), original, ::GetCurrentProcess(), &kept, 0, TRUE,
                                      DUPLICATE_SAME_ACCESS));
    }
    ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, nullptr));
    os::open_missing_standard_streams();
    HANDLE now = ::GetStdHandle(STD_INPUT_HANDLE);
    ASSERT_NE(now, nullptr);
    ASSERT_NE(now, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetFileType(now), static_cast<DWORD>(FILE_TYPE_CHAR));
    DWORD mode = 0;
    EXPECT_FALSE(::GetConsoleMode(now, &mode)) << "NUL, not a console";
    // The C runtime reads it as standard input: at once, and nothing.
    EXPECT_EQ(reinterpret_cast<HANDLE>(::_get_osfhandle(0)), now);
    char byte;
    EXPECT_EQ(::_read(0, &byte, 1), 0);
    EXPECT_FALSE(os::is_terminal(0));
    // The other streams were there and are untouched.
    EXPECT_NE(::GetStdHandle(STD_ERROR_HANDLE), now);

    if (kept != nullptr) {
        const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(kept), _O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::_dup2(fd, 0), 0);
        ::_close(fd);
        ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(0)));
    }
}

// A console of the test's own, attached to this process alone, whose input
// buffer is open as a C runtime descriptor. The standard handles keep what
// they were (the test's output stays where the runner reads it).
class WindowsOwnConsole : public ::testing::Test {
protected:
    void SetUp() override {
        HANDLE saved[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                           ::GetStdHandle(STD_ERROR_HANDLE)};
        if (::GetConsoleWindow() != nullptr || !::AllocConsole()) {
            GTEST_SKIP() << "no console of this test's own can be made here (the process has one, which other "
                            "programs share, or the system makes none)";
        }
        allocated = true;
        ::SetStdHandle(STD_INPUT_HANDLE, saved[0]);
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
        ::SetStdHandle(STD_ERROR_HANDLE, saved[2]);
        input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(input, INVALID_HANDLE_VALUE);
        fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(input), _O_RDONLY);
        ASSERT_GE(fd, 0);
        os::install_interrupt_handler(&interrupt_flag());
        interrupt_flag().store(false);
    }
    void TearDown() override {
        if (fd >= 0) ::_close(fd);
        if (allocated) ::FreeConsole();
        interrupt_flag().store(false);
    }
    void type(wchar_t c, WORD key, bool down = true) {
        INPUT_RECORD record{};
        record.EventType = KEY_EVENT;
        record.Event.KeyEvent.bKeyDown = down;
        record.Event.KeyEvent.wRepeatCount = 1;
        record.Event.KeyEvent.wVirtualKeyCode = key;
        record.Event.KeyEvent.uChar.UnicodeChar = c;
        DWORD written = 0;
        ASSERT_TRUE(::WriteConsoleInputW(input, &record, 1, &written));
    }
    bool allocated = false;
    HANDLE input = INVALID_HANDLE_VALUE;
    int fd = -1;
};

TEST_F(WindowsOwnConsole, ALineIsReadyOnlyOnceEnterIsTyped) {
    EXPECT_TRUE(os::is_console(fd));
    DWORD mode = 0;
    ASSERT_TRUE(::GetConsoleMode(input, &mode));
    ASSERT_TRUE(::SetConsoleMode(input, mode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT));
    EXPECT_EQ(os::terminal_line_limit(fd), 4094u);
    EXPECT_FALSE(os::input_ready(fd));
    type(L'a', 'A');
    type(L'a', 'A', false);
    EXPECT_FALSE(os::input_ready(fd)) << "half a line";
    EXPECT_EQ(os::wait_for_input(fd, interrupt_flag()), InputWait::ready) << "the read starts with the first key";
    type(L'\r', VK_RETURN);
    EXPECT_TRUE(os::input_ready(fd));
    os::discard_typed_input(fd);
    EXPECT_FALSE(os::input_ready(fd));
    ASSERT_TRUE(::SetConsoleMode(input, mode & ~DWORD{ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT}));
    EXPECT_EQ(os::terminal_line_limit(fd), 0u);
}

TEST_F(WindowsOwnConsole, CtrlBreakSetsTheFlagAndEndsTheWait) {
    // The key-up and mouse-free events of nothing typed do not end the wait;
    // Ctrl-Break, sent to this console's only process, does.
    type(0, VK_SHIFT);
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
    });
    EXPECT_EQ(os::wait_for_input(fd, interrupt_flag()), InputWait::interrupted);
    sender.join();
    EXPECT_TRUE(interrupt_flag().load());
}

}  // namespace windows_console_test

#endif
