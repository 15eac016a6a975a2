/*
 * Kills a writer process at many moments of its write loop, so a test can check after each kill
 * that the target was never left torn. On POSIX each round forks a child that calls write_nth in a
 * loop and reports its first eight completed writes on a pipe; the parent waits for 1 to 3
 * reports, sleeps a delay that varies by round, SIGKILLs and reaps the child and checks that it
 * died by the signal. On Windows the child comes from start_in_child_process and reports by
 * appending bytes to a file per round, and a child process rerunning the test skips the rounds the
 * parent started before.
 */
#include "kill_writer.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <chrono>
#include <string>
#include <thread>

#include "child_run.hpp"
#include "os/environment.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"
#else
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vesko::testing {

#if defined(_WIN32)
namespace {

// The file a writer marks its completed writes in (one byte each): the
// writer's standard output carries the test program's own output.
constexpr const char* kProgressVariable = "VESKO_TEST_WRITER_PROGRESS";

// The file's size is the number of marked writes; a file that does not exist yet counts as 0.
std::uint64_t progress_bytes(const std::string& path) {
    os::FileInfo info;
    return os::file_info(path, true, info) == 0 ? info.size : 0;
}

}  // namespace

// The writer is a child of run_in_child_process's kind (this program run
// again on the test), ended with TerminateProcess at the chosen moment.
void kill_writer_rounds(int rounds, long long cycle_us, const std::function<bool(unsigned)>& write_nth,
                        const std::function<void(int)>& after_kill) {
    // The floor keeps the modulo divisor below at 100 or more.
    if (cycle_us < 100) cycle_us = 100;
    // In a child rerunning the test this is the parent's folder, so the child appends to the same
    // file the parent polls.
    TempDir progress_dir;
    for (int round = 0; round < rounds; ++round) {
        const std::string progress = utf8_text(progress_dir / ("round-" + std::to_string(round)));
        os::ChildProcess writer;
        // The lambda runs only in the child; the override gives it the path of this round's
        // progress file.
        start_in_child_process({{kProgressVariable, progress.c_str()}}, [&write_nth] {
            std::string path;
            os::get_env(kProgressVariable, path);
            os::FileHandle marks;
            // Exit status 4 means the progress file could not be opened, 3 that write_nth returned
            // false.
            if (os::open_for_append(path, 0600, marks) != 0) return 4;
            for (unsigned n = 0;; ++n) {
                if (!write_nth(n)) return 3;
                // Only the first eight writes are marked, which covers the most the parent waits
                // for, 3.
                if (n < 8) os::write_all(marks.fd(), "w", 1);
            }
        }, writer);
        // In a child process this round was one the parent already started, so it is skipped.
        if (!writer.valid()) continue;  // a child running the test again: the parent's round
        // Rounds 0, 1, 2, 3 wait for 1, 2, 3, 1 completed writes.
        const std::uint64_t completed = 1 + round % 3;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls every 200 microseconds and stops early when the writer has exited or 20 seconds
        // have passed.
        while (progress_bytes(progress) < completed && writer.running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const bool stalled = progress_bytes(progress) < completed;
        // Example: round 3 with cycle_us 10000 sleeps 3 * 7919 % 10000 = 3757 microseconds.
        const long long delay = (static_cast<long long>(round) * 7919) % cycle_us;
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        // Read before the kill, so a writer that exited on its own, with status 3 or 4, is told
        // apart from one that was killed.
        const bool was_running = writer.running();
        writer.send(os::Intent::kill);
        writer.wait_for(20000);
        // The checks come after the kill and the bounded wait, so a failing assertion never leaves
        // the writer running.
        ASSERT_FALSE(stalled) << "the writer did not complete " << completed << " writes";
        ASSERT_TRUE(was_running) << "the writer failed on its own: " << writer.exit_status().code;
        after_kill(round);
    }
}
#else

void kill_writer_rounds(int rounds, long long cycle_us, const std::function<bool(unsigned)>& write_nth,
                        const std::function<void(int)>& after_kill) {
    if (cycle_us < 100) cycle_us = 100;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        // The pipe carries one byte for each of the first completed writes.
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            for (unsigned n = 0;; ++n) {
                // _exit ends the forked copy without running the test program's exit code; status
                // 3 means write_nth returned false.
                if (!write_nth(n)) ::_exit(3);
                // Only the first eight writes are reported, so the child never blocks on a full
                // pipe that the parent stops reading.
                if (n < 8) (void)!::write(fds[1], "w", 1);  // progress: one byte per completed write
            }
        }
        ::close(fds[1]);
        const int completed = 1 + round % 3;
        bool stalled = false;
        // Reads one byte per awaited write, each bounded by a 20-second poll; a timeout or end of
        // file marks the writer stalled.
        for (int k = 0; k < completed; ++k) {
            pollfd p{fds[0], POLLIN, 0};
            char byte;
            if (::poll(&p, 1, 20000) != 1 || ::read(fds[0], &byte, 1) != 1) {
                stalled = true;
                break;
            }
        }
        // Same delay as on Windows: round 3 with cycle_us 10000 sleeps 3757 microseconds.
        long long delay = (static_cast<long long>(round) * 7919) % cycle_us;
        ::usleep(static_cast<useconds_t>(delay));
        ::kill(pid, SIGKILL);
        // Reaps the child; WIFSIGNALED holds only when the kill ended it, not when it exited with
        // status 3.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_FALSE(stalled) << "the writer did not complete " << completed << " writes";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
        after_kill(round);
    }
}
#endif

}  // namespace vesko::testing
