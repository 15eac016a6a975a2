#include "query/offload.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/async_runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A runtime with `threads` io threads that lives for the rest of the process,
// as the process-wide one does: a pool task may still be returning from the
// post of a completion when the resumed test body ends, so the io_context must
// outlive the test.
vesko::async_runtime::Runtime& runtime_with(int threads) {
    static std::mutex mutex;
    static std::map<int, vesko::async_runtime::Runtime*> runtimes;
    std::lock_guard lock(mutex);
    auto& slot = runtimes[threads];
    if (slot == nullptr) slot = new vesko::async_runtime::Runtime(threads);
    return *slot;
}

// Runs `coro` on `executor` and waits (bounded) for it; false on time-out.
template <typename Executor>
bool run_bounded(Executor executor, asio::awaitable<void> coro, std::chrono::seconds limit = 60s) {
    std::future<void> done = asio::co_spawn(executor, std::move(coro), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) return false;
    done.get();
    return true;
}

struct HammerResult {
    int wrong_values = 0;
    int off_io_thread = 0;
    int off_strand = 0;
    int rounds = 0;
};

// Offloads many tiny callables, most of which finish before the coroutine
// could possibly have suspended, and checks every resumption.
asio::awaitable<void> hammer(HammerResult& result, int rounds,
                             asio::strand<asio::io_context::executor_type>* strand) {
    for (int i = 0; i < rounds; ++i) {
        int value = -1;
        co_await vesko::co_offload([&value, i] { value = i; });
        if (value != i) ++result.wrong_values;
        if (!vesko::async_runtime::in_io_thread) ++result.off_io_thread;
        if (strand != nullptr && !strand->running_in_this_thread()) ++result.off_strand;

        std::atomic<int> sum{0};
        std::vector<std::function<void()>> fns;
        for (int k = 1; k <= 3; ++k) fns.push_back([&sum, k] { sum.fetch_add(k); });
        co_await vesko::co_offload_all(std::move(fns));
        if (sum.load() != 6) ++result.wrong_values;
        if (strand != nullptr && !strand->running_in_this_thread()) ++result.off_strand;
        ++result.rounds;
    }
}

class OffloadOnThreads : public ::testing::TestWithParam<int> {};

TEST_P(OffloadOnThreads, EveryCompletionWakesTheCoroutine) {
    vesko::async_runtime::Runtime& runtime = runtime_with(GetParam());
    constexpr int kCoroutines = 6;
    constexpr int kRounds = 400;
    std::vector<asio::strand<asio::io_context::executor_type>> strands;
    for (int c = 0; c < kCoroutines; ++c) strands.push_back(asio::make_strand(runtime.io));
    std::vector<HammerResult> results(kCoroutines);
    std::vector<std::future<void>> done;
    for (int c = 0; c < kCoroutines; ++c) {
        // Half on a strand each (as sessions run), half straight on the io_context.
        if (c % 2 == 0) {
            done.push_back(asio::co_spawn(strands[c], hammer(results[c], kRounds, &strands[c]),
                                          asio::use_future));
        } else {
            done.push_back(asio::co_spawn(runtime.io, hammer(results[c], kRounds, nullptr),
                                          asio::use_future));
        }
    }
    for (int c = 0; c < kCoroutines; ++c) {
        ASSERT_EQ(done[c].wait_for(120s), std::future_status::ready)
            << "coroutine " << c << " never woke after round " << results[c].rounds;
        done[c].get();
        EXPECT_EQ(results[c].rounds, kRounds);
        EXPECT_EQ(results[c].wrong_values, 0);
        EXPECT_EQ(results[c].off_io_thread, 0);
        EXPECT_EQ(results[c].off_strand, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(IoThreads, OffloadOnThreads, ::testing::Values(1, 4));

TEST(Offload, ExceptionsAreDroppedAndWritesKept) {
    vesko::async_runtime::Runtime& runtime = runtime_with(1);
    std::string single;
    std::vector<int> each(3, 0);
    bool resumed = false;
    auto coro = [&]() -> asio::awaitable<void> {
        co_await vesko::co_offload([&] {
            single = "written before the throw";
            throw std::runtime_error("dropped");
        });
        std::vector<std::function<void()>> fns;
        fns.push_back([&] {
            each[0] = 1;
            throw 42;  // not even a std::exception
        });
        fns.push_back(std::function<void()>{});  // empty: throws inside its task, dropped
        fns.push_back([&] { each[2] = 3; });
        co_await vesko::co_offload_all(std::move(fns));
        co_await vesko::co_offload_all({});  // empty list: at once
        resumed = true;
    };
    ASSERT_TRUE(run_bounded(runtime.io.get_executor(), coro()));
    EXPECT_TRUE(resumed);
    EXPECT_EQ(single, "written before the throw");
    EXPECT_EQ(each, (std::vector<int>{1, 0, 3}));
}

// The first callable is the slowest and first checks that the single io
// thread runs other handlers while the coroutine waits; the coroutine
// resumes only after every callable, the slow one included, has finished.
TEST(Offload, ResumesOnlyAfterAllWithTheIoThreadFree) {
    vesko::async_runtime::Runtime& runtime = runtime_with(1);
    std::atomic<int> finished{0};
    std::atomic<bool> slow_done{false};
    int finished_at_resume = -1;
    bool slow_done_at_resume = false;
    bool io_was_free = false;
    auto coro = [&]() -> asio::awaitable<void> {
        std::vector<std::function<void()>> fns;
        fns.push_back([&] {
            std::promise<void> io_ran;
            std::future<void> io_ran_future = io_ran.get_future();
            asio::post(runtime.io, [&io_ran] { io_ran.set_value(); });
            io_was_free = io_ran_future.wait_for(30s) == std::future_status::ready;
            std::this_thread::sleep_for(100ms);
            slow_done = true;
            finished.fetch_add(1);
        });
        for (int k = 0; k < 2; ++k) fns.push_back([&] { finished.fetch_add(1); });
        co_await vesko::co_offload_all(std::move(fns));
        finished_at_resume = finished.load();
        slow_done_at_resume = slow_done.load();
    };
    ASSERT_TRUE(run_bounded(runtime.io.get_executor(), coro()));
    EXPECT_TRUE(io_was_free);
    EXPECT_EQ(finished_at_resume, 3);
    EXPECT_TRUE(slow_done_at_resume);
}

// A move-only callable is accepted, and its captures are destroyed before the
// coroutine resumes (nothing of the work outlives the operation).
TEST(Offload, MoveOnlyCallableReleasedBeforeResume) {
    vesko::async_runtime::Runtime& runtime = runtime_with(4);
    struct Sentinel {
        std::atomic<bool>* destroyed;
        ~Sentinel() { destroyed->store(true); }
    };
    std::atomic<bool> destroyed{false};
    bool destroyed_at_resume = false;
    int ran = 0;
    auto coro = [&]() -> asio::awaitable<void> {
        auto sentinel = std::make_unique<Sentinel>(&destroyed);
        // Named, not inline: see the GCC 12 note in offload.hpp.
        auto work = [s = std::move(sentinel), &ran] { ++ran; };
        co_await vesko::co_offload(std::move(work));
        destroyed_at_resume = destroyed.load();
    };
    ASSERT_TRUE(run_bounded(asio::make_strand(runtime.io), coro()));
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(destroyed_at_resume);
}

}  // namespace
