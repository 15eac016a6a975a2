// The worker drain joins threads handed to it, blocking submitters while full.
#include "platform/worker_drain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

// With room for one waiting thread: the drain joins the first (still
// running), the second waits in the queue, so a third submit blocks until the
// first ends. Every thread handed over is joined by the drain's end.
TEST(WorkerDrain, JoinsEveryThreadAndBlocksWhenFull) {
    using namespace std::chrono_literals;
    std::atomic<int> done{0};
    std::atomic<bool> third_returned{false};
    {
        vesko::WorkerDrain drain(1);
        std::atomic<bool> release{false};
        const auto bound = std::chrono::steady_clock::now() + 10s;
        drain.submit(std::thread([&] {
            while (!release && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
            ++done;
        }));
        drain.submit(std::thread());  // not joinable: ignored, returns at once
        drain.submit(std::thread([&] { ++done; }));
        std::thread third_submitter([&] {
            drain.submit(std::thread([&] { ++done; }));
            third_returned = true;
        });
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(third_returned.load()) << "a submit to a full drain returned at once";
        release = true;
        third_submitter.join();
        EXPECT_TRUE(third_returned.load());
    }
    EXPECT_EQ(done.load(), 3);
    vesko::WorkerError error;
    EXPECT_FALSE(vesko::run_guarded("t", [] { throw std::runtime_error("boom"); }, error));
    EXPECT_EQ(error.kind, 0);
    EXPECT_EQ(error.message, "boom");
}
