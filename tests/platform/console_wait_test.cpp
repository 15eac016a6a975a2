// Waiting for console input together with Ctrl-C: an interrupt is never lost,
// whether it came before the wait, during it, or on another thread, and an
// old interrupt whose flag was cleared does not end a later wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/console.hpp"

namespace {

using vesko::os::InputWait;

std::atomic<bool>& flag() {
    static std::atomic<bool> f{false};
    return f;
}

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

}  // namespace
