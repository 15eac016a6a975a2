// Admission control: keys, settings, entries, permits, halving, recovery and
// the waiting coroutine (single-threaded for the wake-up, many threads for
// the limit).
#include "query/admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/thread_start.hpp"
#include "temp_dir.hpp"

namespace vesko::query {
namespace {

using namespace std::chrono_literals;
using vesko::testing::ScopedEnv;

TEST(AdmissionKey, Table) {
    struct Row {
        const char* base_url;
        const char* key;
    };
    const std::vector<Row> rows = {
        {"https://api.anthropic.com", "model:api.anthropic.com"},
        {"https://api.anthropic.com/v1/", "model:api.anthropic.com"},
        {"http://127.0.0.1:8080", "model:127.0.0.1:8080"},
        {"http://[::1]:9000/v1", "model:[::1]:9000"},
        {"api.example.com/path", "model:api.example.com"},
        {"http:///only-a-path", "http:///only-a-path"},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(admission_key(row.base_url), row.key) << row.base_url;
}

TEST(AdmissionKey, LoopbackHosts) {
    struct Row {
        const char* key;
        bool loopback;
    };
    const std::vector<Row> rows = {
        {"model:127.0.0.1:8080", true},
        {"model:127.45.0.9", true},
        {"model:localhost:11434", true},
        {"model:LOCALHOST", true},
        {"model:models.localhost:80", true},
        {"model:[::1]:9000", true},
        {"model:0.0.0.0:8000", false},
        {"model:user@127.0.0.1:1", true},
        {"model:127.0.0.1.example.com", false},
        {"model:localhost.example.com", false},
        {"model:evil-localhost", false},
        {"model:api.example.com:8080", false},
        {"model:128.0.0.1", false},
        {"model:10.0.0.1", false},
        {"model:1270.0.0.1", false},
        {"", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_loopback_admission_key(row.key), row.loopback) << row.key;
    }
}

TEST(AdmissionSettings, SwitchAndNumbers) {
    {
        ScopedEnv off("VESKO_MODEL_ADMISSION", nullptr);
        EXPECT_TRUE(admission_enabled());
    }
    struct Row {
        const char* value;
        bool enabled;
    };
    for (const Row& row : {Row{"0", false}, Row{"00", true}, Row{"", true}, Row{"1", true},
                           Row{"false", true}, Row{"0 ", true}}) {
        ScopedEnv env("VESKO_MODEL_ADMISSION", row.value);
        EXPECT_EQ(admission_enabled(), row.enabled) << "'" << row.value << "'";
    }

    ScopedEnv max_unset("VESKO_MODEL_MAX_INFLIGHT", nullptr);
    ScopedEnv min_unset("VESKO_MODEL_MIN_INFLIGHT", nullptr);
    EXPECT_EQ(model_max_inflight(), 8);
    EXPECT_EQ(model_min_inflight(), 3);
    EXPECT_EQ(recovery_ceiling(), 16);
    // Read at every use: a later change counts at once.
    struct NumberRow {
        const char* value;
        int expected;
    };
    for (const NumberRow& row : {NumberRow{"2", 2}, NumberRow{"24x", 24}, NumberRow{"0", 8},
                                 NumberRow{"-3", 8}, NumberRow{"abc", 8}, NumberRow{" 5", 8}}) {
        ScopedEnv env("VESKO_MODEL_MAX_INFLIGHT", row.value);
        EXPECT_EQ(model_max_inflight(), row.expected) << row.value;
    }
    ScopedEnv big("VESKO_MODEL_MAX_INFLIGHT", "40");
    EXPECT_EQ(recovery_ceiling(), 40);
}

TEST(AdmissionEntry, CreationHalvingAndFloor) {
    ScopedEnv max_unset("VESKO_MODEL_MAX_INFLIGHT", nullptr);
    ScopedEnv min_unset("VESKO_MODEL_MIN_INFLIGHT", nullptr);
    AdmissionController c;
    AdmissionEntry local = c.snapshot("model:127.0.0.1:9");
    EXPECT_TRUE(local.unlimited);
    EXPECT_EQ(local.limit, 16);
    AdmissionEntry remote = c.snapshot("model:api.example.com");
    EXPECT_FALSE(remote.unlimited);
    EXPECT_EQ(remote.limit, 8);
    EXPECT_EQ(remote.in_flight, 0);

    c.halve("model:api.example.com");
    EXPECT_EQ(c.snapshot("model:api.example.com").limit, 4);
    c.halve("model:api.example.com");
    EXPECT_EQ(c.snapshot("model:api.example.com").limit, 3);  // floor min(3, 8)
    c.halve("model:127.0.0.1:9");
    EXPECT_EQ(c.snapshot("model:127.0.0.1:9").limit, 16);  // unlimited: unchanged

    // Two ports of one host are two keys.
    EXPECT_EQ(c.snapshot("model:api.example.com:444").limit, 8);

    ScopedEnv two("VESKO_MODEL_MAX_INFLIGHT", "2");
    AdmissionController small;
    EXPECT_EQ(small.snapshot("model:a.example").limit, 2);
    small.halve("model:a.example");
    EXPECT_EQ(small.snapshot("model:a.example").limit, 2);  // floor min(3, 2)
}

TEST(AdmissionEntry, PermitsCountAndRecoverOverTime) {
    ScopedEnv max_unset("VESKO_MODEL_MAX_INFLIGHT", nullptr);
    AdmissionController c;
    const std::string key = "model:api.example.com";
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.entry(key).limit = 2;
    }
    auto a = c.try_acquire(key);
    auto b = c.try_acquire(key);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(c.try_acquire(key));
    EXPECT_EQ(c.snapshot(key).in_flight, 2);
    a->release();
    a->release();  // once only
    EXPECT_EQ(c.snapshot(key).in_flight, 1);
    {
        AdmissionPermit moved = std::move(*b);
        EXPECT_FALSE(b->held());
        EXPECT_TRUE(moved.held());
    }
    EXPECT_EQ(c.snapshot(key).in_flight, 0);
    c.release(key);  // never below 0
    EXPECT_EQ(c.snapshot(key).in_flight, 0);

    // Recovery: one step per full 3 s since the last change, up to the ceiling.
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.entry(key).last_change = std::chrono::steady_clock::now() - 7s;
    }
    auto p = c.try_acquire(key);
    ASSERT_TRUE(p);
    EXPECT_EQ(c.snapshot(key).limit, 4);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.entry(key).limit = 15;
        c.entry(key).last_change = std::chrono::steady_clock::now() - 60s;
    }
    auto q = c.try_acquire(key);
    EXPECT_EQ(c.snapshot(key).limit, 16);
    // Less than 3 s: no growth.
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.entry(key).limit = 2;
        c.entry(key).last_change = std::chrono::steady_clock::now() - 2s;
    }
    c.try_acquire(key);
    EXPECT_EQ(c.snapshot(key).limit, 2);
}

TEST(AdmissionWaiters, IdsAndWakeOutsideTheLock) {
    AdmissionController c;
    int woken = 0;
    std::uint64_t first = c.add_waiter([&] {
        // A callback may take the controller's lock again.
        c.snapshot("model:x.example");
        ++woken;
    });
    std::uint64_t second = c.add_waiter([&] { ++woken; });
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    c.wake_waiters();
    EXPECT_EQ(woken, 2);
    c.remove_waiter(first);
    c.release("model:x.example");  // a return wakes the waiters
    EXPECT_EQ(woken, 3);
    c.halve("model:x.example");  // so does a halving
    EXPECT_EQ(woken, 4);
}

// The waiting coroutine on a single-threaded io_context driven by poll():
// nothing here waits for a timer to expire, so a wake-up that works lets the
// waiter through within the same poll, and one that does not leaves it
// waiting for the 200 ms poll timer.
TEST(AcquireAdmission, WakeUpLetsTheWaiterThroughAtOnce) {
    AdmissionController c;
    const std::string key = "model:api.example.com";
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.entry(key).limit = 1;
    }
    auto held = c.try_acquire(key);
    ASSERT_TRUE(held);

    boost::asio::io_context io;
    std::atomic<bool> cancel{false};
    std::optional<AdmissionPermit> got;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            got = co_await acquire_admission(c, key, cancel);
            done = true;
        },
        boost::asio::detached);
    io.poll();
    EXPECT_FALSE(done);  // waiting on its timer
    held->release();     // wakes it: the cancel of its timer is posted to io
    io.poll();
    EXPECT_TRUE(done);
    ASSERT_TRUE(got && got->held());
    EXPECT_EQ(c.snapshot(key).in_flight, 1);
    got.reset();
    EXPECT_EQ(c.snapshot(key).in_flight, 0);
}

TEST(AcquireAdmission, CancellationEndsTheWaitWithoutAPermit) {
    AdmissionController c;
    const std::string key = "model:api.example.com";
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.entry(key).limit = 1;
    }
    auto held = c.try_acquire(key);
    boost::asio::io_context io;
    std::atomic<bool> cancel{false};
    bool done = false;
    bool got_permit = true;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto p = co_await acquire_admission(c, key, cancel);
            got_permit = p.has_value();
            done = true;
        },
        boost::asio::detached);
    io.poll();
    cancel = true;
    io.run_for(2s);  // noticed at the next 200 ms poll at the latest
    EXPECT_TRUE(done);
    EXPECT_FALSE(got_permit);
    EXPECT_EQ(c.snapshot(key).in_flight, 1);  // only the held permit
    // An already cancelled session takes no permit even when one is free.
    held.reset();
    done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto p = co_await acquire_admission(c, key, cancel);
            got_permit = p.has_value();
            done = true;
        },
        boost::asio::detached);
    io.restart();
    io.run_for(1s);
    EXPECT_TRUE(done);
    EXPECT_FALSE(got_permit);
}

// Many turns on their own strands over four io threads: the limit is never
// exceeded, it is reached, every turn gets through, and a halving in the
// middle lowers the concurrency of the turns that come after it.
TEST(AcquireAdmission, LimitHeldUnderThreads) {
    AdmissionController c;
    const std::string key = "model:api.example.com";
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.entry(key).limit = 8;
    }
    boost::asio::io_context io;
    std::atomic<bool> cancel{false};
    std::atomic<int> current{0};
    std::atomic<int> peak_before{0};
    std::atomic<int> peak_after{0};
    std::atomic<bool> halved{false};
    std::atomic<int> finished{0};
    constexpr int kTurns = 48;

    auto turn = [&](int index) -> boost::asio::awaitable<void> {
        auto permit = co_await acquire_admission(c, key, cancel);
        if (!permit) co_return;
        bool after = halved.load();
        int now = current.fetch_add(1) + 1;
        auto& peak = after ? peak_after : peak_before;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        boost::asio::steady_timer hold(co_await boost::asio::this_coro::executor);
        hold.expires_after(std::chrono::milliseconds(5 + index % 7));
        co_await hold.async_wait(boost::asio::use_awaitable);
        if (index == kTurns / 3) {
            c.halve(key);  // the provider reported overload
            halved = true;
        }
        current.fetch_sub(1);
        permit->release();
        finished.fetch_add(1);
    };
    for (int i = 0; i < kTurns; ++i) {
        boost::asio::co_spawn(boost::asio::make_strand(io), turn(i), boost::asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(vesko::spawn_worker_thread("admission-test-" + std::to_string(i),
                                                     [&io] { io.run_for(20s); }));
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(finished.load(), kTurns);
    EXPECT_LE(peak_before.load(), 8);
    EXPECT_GE(peak_before.load(), 2);
    EXPECT_EQ(c.snapshot(key).limit, 4);
    // Permits taken after the halving: at most the new limit plus the ones
    // that were still held from before it (at most 8 in all).
    EXPECT_LE(peak_after.load(), 8);
    EXPECT_EQ(c.snapshot(key).in_flight, 0);
}

}  // namespace
}  // namespace vesko::query
