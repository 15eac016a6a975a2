// The compute pool: every index exactly once, the calling thread's share,
// and failures reported only once every chunk has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/thread.hpp"
#include "retrieval/compute_pool.hpp"

namespace {

using vesko::Px1;

TEST(ComputePool, CallsEveryIndexOnceAndTheCallerRunsTheFirstChunk) {
    struct Case {
        std::uint64_t workers;
        std::uint64_t n;
        std::uint64_t caller_share;  // indices [0, caller_share) run on the calling thread
    };
    // chunks = min(4 * workers, n), chunk size = ceil(n / chunks).
    const std::vector<Case> cases = {{1, 10, 3}, {4, 10, 1}, {1, 1, 1}, {2, 1000, 125}, {3, 7, 1}, {8, 0, 0}};
    for (const Case& c : cases) {
        Px1 pool(c.workers);
        EXPECT_EQ(pool.size(), c.workers);
        std::vector<std::atomic<int>> calls(c.n);
        std::vector<std::thread::id> ran_on(c.n);
        pool.parallel_for(c.n, [&](std::uint64_t i) {
            ++calls[i];
            ran_on[i] = std::this_thread::get_id();
        });
        for (std::uint64_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(calls[i].load(), 1) << "workers " << c.workers << " n " << c.n << " index " << i;
            const bool on_caller = ran_on[i] == std::this_thread::get_id();
            // Later chunks are queued; a worker may still be the one to run
            // them, so only the caller's own share is certain.
            if (i < c.caller_share) {
                EXPECT_TRUE(on_caller) << "index " << i;
            }
        }
    }
}

TEST(ComputePool, RethrowsOnlyAfterEveryChunkHasEnded) {
    // One failing index, in the caller's chunk or in a queued one; the other
    // chunks are slow. When parallel_for throws, none may still be running,
    // since they use this frame's state.
    for (std::uint64_t failing : {0u, 1u, 7u}) {
        Px1 pool(4);
        constexpr std::uint64_t kN = 8;
        std::atomic<int> finished{0};
        std::atomic<int> running{0};
        try {
            pool.parallel_for(kN, [&](std::uint64_t i) {
                if (i == failing) throw std::runtime_error("chunk " + std::to_string(i));
                ++running;
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                --running;
                ++finished;
            });
            ADD_FAILURE() << "no exception for failing index " << failing;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "chunk " + std::to_string(failing));
            EXPECT_EQ(running.load(), 0) << "failing index " << failing;
            EXPECT_EQ(finished.load(), static_cast<int>(kN - 1)) << "failing index " << failing;
        }
    }
}

TEST(ComputePool, TheCallersOwnExceptionWinsOverQueuedOnes) {
    Px1 pool(2);
    try {
        pool.parallel_for(8, [&](std::uint64_t i) {
            if (i == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                throw std::runtime_error("caller");
            }
            throw std::runtime_error("queued");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "caller");
    }
}

TEST(ComputePool, SubmittedTasksRunOnNamedWorkersAndCarryTheirExceptions) {
    Px1 pool(2);
    std::string name;
    pool.submit([&] { name = vesko::os::current_thread_name(); }).get();
    EXPECT_EQ(name, "compute_pool.worker");
    auto failed = pool.submit([] { throw std::logic_error("kept in the future"); });
    EXPECT_THROW(failed.get(), std::logic_error);
    // The worker survived the exception and takes the next task.
    EXPECT_NO_THROW(pool.submit([] {}).get());
}

TEST(ComputePool, QueuedTasksRunBeforeThePoolGoes) {
    std::atomic<int> ran{0};
    {
        Px1 pool(1);
        for (int i = 0; i < 20; ++i) {
            pool.submit([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 20);
}

}  // namespace
