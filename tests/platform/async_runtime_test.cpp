#include "platform/async_runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "diagnostics/trace_context.hpp"
#include "os/environment.hpp"
#include "os/thread.hpp"

namespace ar = vesko::async_runtime;
using namespace std::chrono_literals;

namespace {

struct Observed {
    std::mutex mutex;
    std::condition_variable cv;
    int done = 0;
    bool all_in_io_thread = true;
    std::set<std::string> names;
};

// Posts `count` tasks and waits (bounded) until they all ran.
bool post_and_wait(ar::Runtime& rt, int count, Observed& seen) {
    for (int i = 0; i < count; ++i) {
        boost::asio::post(rt.io, [&seen] {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.all_in_io_thread = seen.all_in_io_thread && ar::in_io_thread;
            seen.names.insert(vesko::os::current_thread_name());
            ++seen.done;
            seen.cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(seen.mutex);
    return seen.cv.wait_for(lock, 20s, [&] { return seen.done == count; });
}

// Holds `width` tasks at once; succeeds only when that many io threads run
// them concurrently.
bool runs_concurrently(ar::Runtime& rt, int width) {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> released{0};
    for (int i = 0; i < width; ++i) {
        boost::asio::post(rt.io, [&] {
            std::unique_lock<std::mutex> lock(m);
            ++arrived;
            cv.notify_all();
            if (cv.wait_for(lock, 10s, [&] { return arrived == width; })) ++released;
            cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(m);
    bool all = cv.wait_for(lock, 15s, [&] { return arrived == width; });
    // Let every task see the final count before the locals go away.
    cv.wait_for(lock, 15s, [&] { return released.load() == width; });
    return all && released.load() == width;
}

}  // namespace

TEST(AsyncRuntime, InIoThreadIsFalseOutsideTheRuntime) { EXPECT_FALSE(ar::in_io_thread); }

TEST(AsyncRuntime, ManyPostedTasksRunOnNamedIoThreads) {
    struct Row {
        std::int64_t requested;
        std::size_t expected;
    };
    for (Row row : {Row{1, 1}, Row{4, 4}, Row{0, 1}, Row{500, 64}}) {
        SCOPED_TRACE("threads=" + std::to_string(row.requested));
        ar::Runtime rt(row.requested);
        ASSERT_EQ(rt.threads.size(), row.expected);
        Observed seen;
        ASSERT_TRUE(post_and_wait(rt, 20000, seen));
        EXPECT_TRUE(seen.all_in_io_thread);
        ASSERT_FALSE(seen.names.empty());
        for (const auto& name : seen.names) {
            ASSERT_EQ(name.rfind("async_runtime.io.", 0), 0u) << name;
            int index = std::stoi(name.substr(17));
            EXPECT_GE(index, 0);
            EXPECT_LT(index, static_cast<int>(row.expected));
        }
        if (row.expected == 4) {
            EXPECT_TRUE(runs_concurrently(rt, 4));
        }
    }
    EXPECT_FALSE(ar::in_io_thread);
}

TEST(AsyncRuntime, ShutdownStopsAndJoinsAndIsIdempotent) {
    ar::Runtime rt(3);
    Observed seen;
    ASSERT_TRUE(post_and_wait(rt, 100, seen));
    rt.shutdown();
    EXPECT_TRUE(rt.stopped());
    for (auto& t : rt.threads) EXPECT_FALSE(t.joinable());
    rt.shutdown();
    // Work posted after shutdown is never run, and nothing hangs.
    std::atomic<bool> ran{false};
    boost::asio::post(rt.io, [&] { ran = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran.load());
}

// The process-wide runtime reads VESKO_ASYNC_IO_THREADS once per process, so
// each setting is checked in a fresh child of this test program.
namespace {

[[noreturn]] void check_instance_in_child(const char* value, std::size_t expected) {
    if (value) {
        vesko::os::set_env("VESKO_ASYNC_IO_THREADS", value);
    } else {
        vesko::os::unset_env("VESKO_ASYNC_IO_THREADS");
    }
    ar::Runtime& rt = ar::instance();
    if (&ar::instance() != &rt || rt.threads.size() != expected) {
        std::fprintf(stderr, "thread count %zu, expected %zu\n", rt.threads.size(), expected);
        std::_Exit(1);
    }
    Observed seen;
    if (!post_and_wait(rt, 2000, seen) || !seen.all_in_io_thread) std::_Exit(2);
    for (const auto& name : seen.names) {
        if (name.rfind("async_runtime.io.", 0) != 0) std::_Exit(3);
        if (std::stoul(name.substr(17)) >= expected) std::_Exit(4);
    }
    if (expected > 1 && !runs_concurrently(rt, static_cast<int>(expected))) std::_Exit(5);
    // Leaving through exit() runs the at-exit shutdown that joins the io threads.
    std::exit(0);
}

}  // namespace

TEST(AsyncRuntimeInstance, ThreadCountComesFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_instance_in_child(nullptr, 1), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_instance_in_child("0", 1), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_instance_in_child("-5", 1), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_instance_in_child("4", 4), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_instance_in_child("8", 8), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_instance_in_child("200", 64), ::testing::ExitedWithCode(0), "");
}

// Handlers of two runs interleaved on one io thread each see their own run's
// ids, whatever ran before them; plain io handlers in between see the io
// thread's own (empty) context, so nothing of a run leaks into them.
TEST(AsyncRuntime, SessionExecutorsInstallTheirOwnContextAroundEachHandler) {
    ar::Runtime rt(1);
    vesko::trace::TraceContext a = vesko::trace::make_root_context("session-a", "run-a");
    vesko::trace::TraceContext b;
    b.run_id = "b";  // shorter than a's ids: kept buffers must not leave stale text
    b.agent_id = "agent-b-with-a-rather-long-identifier";
    auto ex_a = ar::make_session_executor(rt, a);
    auto ex_b = ar::make_session_executor(rt, b);

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    constexpr int kRounds = 20;
    auto record = [&](std::string what) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(std::move(what));
        cv.notify_all();
    };
    for (int i = 0; i < kRounds; ++i) {
        boost::asio::post(ex_a, [&] {
            const auto& c = vesko::trace::current_context();
            record("a:" + c.session_id + "/" + c.run_id + "/" + c.agent_id + "/" + c.trace_id);
        });
        boost::asio::post(rt.io, [&] {
            const auto& c = vesko::trace::current_context();
            record("io:" + c.session_id + c.run_id + c.agent_id + c.trace_id);
        });
        boost::asio::post(ex_b, [&] {
            const auto& c = vesko::trace::current_context();
            record("b:" + c.session_id + "/" + c.run_id + "/" + c.agent_id + "/" + c.trace_id);
        });
    }
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return seen.size() == 3u * kRounds; }));
    const std::string want_a = "a:session-a/run-a//" + a.trace_id;
    const std::string want_b = "b:/b/agent-b-with-a-rather-long-identifier/";
    for (const std::string& s : seen) {
        if (s.rfind("a:", 0) == 0) EXPECT_EQ(s, want_a);
        else if (s.rfind("b:", 0) == 0) EXPECT_EQ(s, want_b);
        else EXPECT_EQ(s, "io:");
    }
}
