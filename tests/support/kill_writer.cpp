#include "kill_writer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesko::testing {

void kill_writer_rounds(int rounds, long long cycle_us, const std::function<bool(unsigned)>& write_nth,
                        const std::function<void(int)>& after_kill) {
    if (cycle_us < 100) cycle_us = 100;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            for (unsigned n = 0;; ++n) {
                if (!write_nth(n)) ::_exit(3);
                if (n < 8) (void)!::write(fds[1], "w", 1);  // progress: one byte per completed write
            }
        }
        ::close(fds[1]);
        const int completed = 1 + round % 3;
        bool stalled = false;
        for (int k = 0; k < completed; ++k) {
            pollfd p{fds[0], POLLIN, 0};
            char byte;
            if (::poll(&p, 1, 20000) != 1 || ::read(fds[0], &byte, 1) != 1) {
                stalled = true;
                break;
            }
        }
        long long delay = (static_cast<long long>(round) * 7919) % cycle_us;
        ::usleep(static_cast<useconds_t>(delay));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_FALSE(stalled) << "the writer did not complete " << completed << " writes";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
        after_kill(round);
    }
}

}  // namespace vesko::testing
