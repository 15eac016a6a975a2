// Waiting for console input together with Ctrl-C: an interrupt is never lost,
// whether it came before the wait, during it, or on another thread, and an
// old interrupt whose flag was cleared does not end a later wait.
//
// On Windows Ctrl-C and Ctrl-Break are console events that the system hands
// to a thread of its own: the cases make a console of their own to send them
// (and skip where none can be made), and the stream is a C runtime
// descriptor of a pipe.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "os/console.hpp"
#include "test_util.hpp"

namespace {

using vesko::os::InputWait;

std::atomic<bool>& flag() {
    static std::atomic<bool> f{false};
    return f;
}

#if defined(_WIN32)
class ConsoleWait : public ::testing::Test {
protected:
    void SetUp() override {
        HANDLE saved[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                           ::GetStdHandle(STD_ERROR_HANDLE)};
        if (::GetConsoleWindow() != nullptr || !::AllocConsole()) {
            GTEST_SKIP() << "no console of this test's own can be made here to send Ctrl-Break in (the process has "
                            "one, which other programs share, or the system makes none)";
        }
        allocated = true;
        ::SetStdHandle(STD_INPUT_HANDLE, saved[0]);
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
        ::SetStdHandle(STD_ERROR_HANDLE, saved[2]);
        vesko::os::install_interrupt_handler(&flag());
        flag().store(false);
        ASSERT_EQ(::_pipe(ends, 4096, _O_BINARY | _O_NOINHERIT), 0);
    }
    void TearDown() override {
        if (ends[0] >= 0) ::_close(ends[0]);
        if (ends[1] >= 0) ::_close(ends[1]);
        if (allocated) ::FreeConsole();
        flag().store(false);
    }
    // Ctrl-Break to this console's only process; the handler runs on a
    // thread of the system's, so the flag rises a moment later.
    static void interrupt() { ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0); }
    bool allocated = false;
    int ends[2] = {-1, -1};
};

TEST_F(ConsoleWait, InterruptBeforeOrDuringTheWaitEndsIt) {
    interrupt();  // before the wait
    EXPECT_EQ(vesko::os::wait_for_input(ends[0], flag()), InputWait::interrupted);

    flag().store(false);
    // During the wait, from another thread. Should the wait miss it, input
    // arrives after 3 s, so the test fails rather than hangs.
    std::atomic<bool> done{false};
    std::thread other([this, &done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        interrupt();
        for (int waited = 0; waited < 3000 && !done.load(); waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done.load()) {
            EXPECT_EQ(::_write(ends[1], "x", 1), 1);
        }
    });
    EXPECT_EQ(vesko::os::wait_for_input(ends[0], flag()), InputWait::interrupted);
    done.store(true);
    other.join();
}

TEST_F(ConsoleWait, InputIsReadyAndAClearedInterruptIsIgnored) {
    interrupt();
    ASSERT_TRUE(vesko::testing::eventually([] { return flag().load(); }, std::chrono::milliseconds(5000)));
    flag().store(false);  // the interrupt was handled elsewhere
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(::_write(ends[1], "x\n", 2), 2);
    });
    EXPECT_EQ(vesko::os::wait_for_input(ends[0], flag()), InputWait::ready);
    writer.join();
    ::_close(ends[1]);
    ends[1] = -1;
    char buffer[4];
    ASSERT_EQ(::_read(ends[0], buffer, sizeof buffer), 2);
    // End of input is ready too: the read reports it.
    EXPECT_EQ(vesko::os::wait_for_input(ends[0], flag()), InputWait::ready);
}
#else

class ConsoleWait : public ::testing::Test {
protected:
    void SetUp() override {
        vesko::os::install_interrupt_handler(&flag());
        flag().store(false);
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    }
    void TearDown() override {
        ::close(ends[0]);
        ::close(ends[1]);
        flag().store(false);
    }
    int ends[2] = {-1, -1};
};

TEST_F(ConsoleWait, InterruptBeforeOrDuringTheWaitEndsIt) {
    ::raise(SIGINT);  // before: the flag is already up
    EXPECT_EQ(vesko::os::wait_for_input(ends[0], flag()), InputWait::interrupted);

    flag().store(false);
    // During the wait, sent to the process from another thread. Should the
    // wait miss it, input arrives after 3 s, so the test fails rather than hangs.
    std::atomic<bool> done{false};
    std::thread other([this, &done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(::getpid(), SIGINT);
        for (int waited = 0; waited < 3000 && !done.load(); waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done.load()) EXPECT_EQ(::write(ends[1], "x", 1), 1);
    });
    EXPECT_EQ(vesko::os::wait_for_input(ends[0], flag()), InputWait::interrupted);
    done.store(true);
    other.join();
}

TEST_F(ConsoleWait, InputIsReadyAndAClearedInterruptIsIgnored) {
    ::raise(SIGINT);
    flag().store(false);  // the interrupt was handled elsewhere
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(::write(ends[1], "x\n", 2), 2);
    });
    EXPECT_EQ(vesko::os::wait_for_input(ends[0], flag()), InputWait::ready);
    writer.join();
    ::close(ends[1]);
    ends[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    char buffer[4];
    ASSERT_EQ(::read(ends[0], buffer, sizeof buffer), 2);
    // End of input is ready too: the read reports it.
    EXPECT_EQ(vesko::os::wait_for_input(ends[0], flag()), InputWait::ready);
}

#endif

}  // namespace
