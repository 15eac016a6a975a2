/*
 * Exercises the process-wide health supervisor through its public calls. Scripted probes feed
 * chosen Health results either to poll_once or to the polling thread, and each test then reads
 * status entries, fire counts and recorded call times. The fixture stops the supervisor before and
 * after every test, but registered probes persist, so each probe keeps its state in a shared
 * Script held by its closures. Thread tests wait with wait_until instead of fixed sleeps. They
 * check the first-pass delay, that a second start is ignored, that stop fails on the poller
 * thread, and that stop_for gives up on a hanging check.
 */
#include "platform/health_supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "os/thread.hpp"

namespace {

using vesko::supervise::Health;
using vesko::supervise::Probe;
using vesko::supervise::Supervisor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a probe's check reports next and what its calls saw. Shared so that a
// probe left registered after its test (probes are never removed from the
// process-wide supervisor) stays harmless.
struct Script {
    std::mutex mutex;
    std::vector<Health> results;  // the next results, front first; then `healthy`
    // One timestamp per next() call, in call order; call_count and the interval test read it under
    // mutex.
    std::vector<Clock::time_point> calls;
    // Filled alongside calls, so index i of both lists describes the same call.
    std::vector<std::string> thread_names;
    // Counted by the failure action from add_scripted; atomic because the action may run on the
    // poller thread while a test reads it.
    std::atomic<int> fires{0};

    // Records the call, then pops the front result; once drained, every later call reports
    // healthy, e.g. results {failed} yields failed, then healthy forever.
    Health next() {
        std::lock_guard lock(mutex);
        calls.push_back(Clock::now());
        thread_names.push_back(vesko::os::current_thread_name());
        if (results.empty()) return Health::healthy;
        Health h = results.front();
        results.erase(results.begin());
        return h;
    }
    std::size_t call_count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// Registers a probe of kind "test" that replays script and returns the id status() looks up;
// with_action adds an on_failure counting into fires.
std::uint64_t add_scripted(const std::shared_ptr<Script>& script, bool with_action = true) {
    Probe probe{"test", "scripted", [script] { return script->next(); }, {}};
    if (with_action) probe.on_failure = [script] { ++script->fires; };
    return Supervisor::instance().add_probe(std::move(probe));
}

// Re-checks done every 2 ms until it holds or limit passes; false means timeout, which callers
// assert on instead of hanging.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        // The deadline is tested only after done fails, so a condition that turns true right at
        // the limit still counts.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class HealthSupervisor : public ::testing::Test {
protected:
    // Stopping in both hooks means a test begins with no poller thread left over from another
    // test.
    void SetUp() override { Supervisor::instance().stop(); }
    void TearDown() override { Supervisor::instance().stop(); }
};

TEST_F(HealthSupervisor, FailureActionRunsOncePerFailureUntilHealthyReArmsIt) {
    // passes holds one scripted result per poll_once pass; fires and last are the expected action
    // count and final last_health.
    struct Case {
        const char* name;
        std::vector<Health> passes;
        int fires;
        Health last;
    };
    // Trace of "healthy re-arms": failed fires (1), failed does not, healthy re-arms, failed fires
    // again (2); degraded or unhealthy between failures leave it disarmed.
    const std::vector<Case> cases = {
        {"three failures in a row", {Health::failed, Health::failed, Health::failed}, 1,
         Health::failed},
        {"healthy re-arms", {Health::failed, Health::failed, Health::healthy, Health::failed}, 2,
         Health::failed},
        {"degraded does not re-arm", {Health::failed, Health::degraded, Health::failed}, 1,
         Health::failed},
        {"value 2 does not re-arm", {Health::failed, Health::unhealthy, Health::failed}, 1,
         Health::failed},
        {"never failing", {Health::degraded, Health::healthy}, 0, Health::healthy},
    };
    for (const Case& c : cases) {
        auto script = std::make_shared<Script>();
        script->results = c.passes;
        std::uint64_t id = add_scripted(script);
        // One poll_once per scripted result, so the last pass uses the last entry; probes from
        // earlier cases are polled too but their drained scripts report healthy.
        for (std::size_t i = 0; i < c.passes.size(); ++i) Supervisor::instance().poll_once();
        auto entry = Supervisor::instance().status(id);
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(script->fires.load(), c.fires) << c.name;
        // The supervisor's own fire_count must agree with the action's counter.
        EXPECT_EQ(entry->fire_count, static_cast<std::uint64_t>(c.fires)) << c.name;
        EXPECT_EQ(entry->last_health, c.last) << c.name;
        EXPECT_EQ(entry->probe.kind, "test");
    }
}

TEST_F(HealthSupervisor, StatusRecordsWhenTheHealthChangedAndEmptyChecksStayHealthy) {
    auto script = std::make_shared<Script>();
    script->results = {Health::degraded, Health::degraded};
    std::uint64_t id = add_scripted(script);
    // Empty check with a no-op action; the test expects it to read healthy and never fire.
    std::uint64_t empty = Supervisor::instance().add_probe(Probe{"test", "empty", {}, [] {}});
    // changed_at_ns at registration is the baseline: the first degraded result must move it, the
    // repeated one must not.
    auto registered = Supervisor::instance().status(id)->changed_at_ns;
    Supervisor::instance().poll_once();
    auto changed = Supervisor::instance().status(id)->changed_at_ns;
    EXPECT_GT(changed, registered);
    Supervisor::instance().poll_once();
    EXPECT_EQ(Supervisor::instance().status(id)->changed_at_ns, changed);  // same result again
    auto e = Supervisor::instance().status(empty);
    EXPECT_EQ(e->last_health, Health::healthy);
    EXPECT_EQ(e->fire_count, 0u);
    // An id never handed out yields an empty optional.
    EXPECT_FALSE(Supervisor::instance().status(999999999).has_value());
}

TEST_F(HealthSupervisor, AThrowingCheckOrActionDoesNotSilenceTheOtherProbes) {
    auto thrower = Supervisor::instance().add_probe(
        Probe{"test", "throws", []() -> Health { throw std::runtime_error("probe broke"); }, {}});
    auto bad_action = std::make_shared<Script>();
    bad_action->results = {Health::failed};
    // Fails once so its throwing action runs; fire_count still counts that run.
    std::uint64_t bad_id = Supervisor::instance().add_probe(
        Probe{"test", "bad action", [bad_action] { return bad_action->next(); },
              [] { throw std::runtime_error("action broke"); }});
    std::vector<std::shared_ptr<Script>> others;
    for (int i = 0; i < 5; ++i) {
        others.push_back(std::make_shared<Script>());
        add_scripted(others.back());
    }
    // poll_once must absorb both the check's and the action's exceptions.
    ASSERT_NO_THROW(Supervisor::instance().poll_once());
    for (auto& s : others) EXPECT_EQ(s->call_count(), 1u);  // every probe polled in the pass
    EXPECT_EQ(Supervisor::instance().status(thrower)->last_health, Health::healthy);
    EXPECT_EQ(Supervisor::instance().status(bad_id)->fire_count, 1u);
}

TEST_F(HealthSupervisor, ThreadPollsAtTheIntervalAndIgnoresASecondStart) {
    auto script = std::make_shared<Script>();
    add_scripted(script);
    auto started = Clock::now();
    // The first pass is expected a full 60 ms after start; the 1 ms start is ignored, so gaps stay
    // near 60 ms.
    Supervisor::instance().start(60);
    Supervisor::instance().start(1);  // ignored, its interval too
    ASSERT_TRUE(wait_until([&] { return script->call_count() >= 3; }, 5s));
    Supervisor::instance().stop();
    std::lock_guard lock(script->mutex);
    EXPECT_GE(script->calls[0] - started, 60ms);
    for (std::size_t i = 1; i < script->calls.size(); ++i) {
        // 55 ms leaves a 5 ms allowance under the 60 ms interval.
        EXPECT_GE(script->calls[i] - script->calls[i - 1], 55ms) << i;
    }
    EXPECT_EQ(script->thread_names[0], "supervise.poller");
}

TEST_F(HealthSupervisor, StopIsHarmlessWhenStoppedAndStartWorksAgainAfterStop) {
    Supervisor::instance().stop();
    Supervisor::instance().stop();
    auto script = std::make_shared<Script>();
    add_scripted(script);
    // With a 5000 ms interval, stop must interrupt the wait rather than sleep it out.
    Supervisor::instance().start(5000);
    Supervisor::instance().stop();  // returns at once, before the first pass
    EXPECT_EQ(script->call_count(), 0u);
    Supervisor::instance().start(10);
    EXPECT_TRUE(wait_until([&] { return script->call_count() >= 1; }, 5s));
    Supervisor::instance().stop();
    auto after_stop = script->call_count();
    // Several 10 ms intervals pass with no new call, showing the thread is gone.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(script->call_count(), after_stop);
}

TEST_F(HealthSupervisor, ProbesAddedFromACheckArePolledInALaterPass) {
    auto added = std::make_shared<Script>();
    auto adder_done = std::make_shared<std::atomic<bool>>(false);
    // Registers a new probe from inside its check, only on its first call; exchange keeps later
    // passes from adding more.
    Supervisor::instance().add_probe(Probe{"test", "adder", [added, adder_done] {
                                               if (!adder_done->exchange(true)) add_scripted(added);
                                               return Health::healthy;
                                           },
                                           {}});
    Supervisor::instance().start(10);
    // The added probe must be polled in a later pass, so add_probe from a check neither blocks nor
    // is lost.
    EXPECT_TRUE(wait_until([&] { return added->call_count() >= 1; }, 5s));
    Supervisor::instance().stop();
}

TEST_F(HealthSupervisor, StopFromTheThreadFailsAndStopIsBoundedByABlockedCheck) {
    auto stop_error = std::make_shared<std::atomic<int>>(-1);
    auto asked = std::make_shared<std::atomic<bool>>(false);
    // Calls stop from the poller thread once and records the error code, expected to be
    // resource_deadlock_would_occur.
    Supervisor::instance().add_probe(Probe{"test", "self stop", [stop_error, asked] {
                                               if (asked->exchange(true)) return Health::healthy;
                                               try {
                                                   Supervisor::instance().stop();
                                                   stop_error->store(0);
                                               } catch (const std::system_error& e) {
                                                   stop_error->store(e.code().value());
                                               }
                                               return Health::healthy;
                                           },
                                           {}});
    Supervisor::instance().start(10);
    ASSERT_TRUE(wait_until([&] { return stop_error->load() != -1; }, 5s));
    EXPECT_EQ(stop_error->load(), static_cast<int>(std::errc::resource_deadlock_would_occur));
    // stop_for returns true when the thread ended within the limit.
    EXPECT_TRUE(Supervisor::instance().stop_for(5s));

    // A check that hangs: stop gives up after its limit and the thread, once
    // the check returns, ends without polling again.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> entered{0};
    };
    auto gate = std::make_shared<Gate>();
    auto after = std::make_shared<Script>();
    Supervisor::instance().add_probe(Probe{"test", "hangs", [gate] {
                                               ++gate->entered;
                                               std::unique_lock lock(gate->mutex);
                                               // The 10 s bound lets the thread finish even if the
                                               // gate never opens.
                                               gate->cv.wait_for(lock, 10s, [&] { return gate->open; });
                                               return Health::healthy;
                                           },
                                           {}});
    Supervisor::instance().start(10);
    ASSERT_TRUE(wait_until([&] { return gate->entered.load() >= 1; }, 5s));
    auto before = Clock::now();
    // Returns false because the check is still blocked after 100 ms.
    EXPECT_FALSE(Supervisor::instance().stop_for(100ms));
    EXPECT_LT(Clock::now() - before, 5s);  // the probe hangs for 10 s
    // A new start while the old thread still hangs: only the new one polls.
    Supervisor::instance().start(10);
    {
        // Opening the gate lets the old thread's check return so that thread can end.
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    // After stopping the new thread, stop_for(1s) is expected to report nothing still running.
    Supervisor::instance().stop();
    EXPECT_TRUE(Supervisor::instance().stop_for(1s));
}

}  // namespace
