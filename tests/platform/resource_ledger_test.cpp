/*
 * Exercises the resource ledger, which hands out ids, keeps one record per id and tells a single
 * listener about each change. Records move from active to released or to an outcome state, and the
 * tests pin which calls change a record, which are ignored and which of them reach the listener.
 * Registering again under an existing id starts that record over. The listener is called without
 * the ledger's lock held, so it may call back into the ledger. Registrations from several threads
 * each get their own id.
 */
#include "platform/resource_ledger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesko::resources::kind_name;
using ResourceLedger = vesko::resources::Ledger;
using vesko::resources::Resource;
namespace res = vesko::resources;
using namespace std::chrono_literals;

// Registers with only the parts most tests care about.
std::string add(ResourceLedger& ledger, int kind, const std::string& name, bool live,
                const std::string& id = {}) {
    // The sixth argument is the record's id; passing an empty one makes the ledger generate it.
    // The run extras, agent fields and counters are left empty or zero.
    return ledger.register_resource(kind, name, "summary of " + name, "run-1", "", id, live, "", 0,
                                    "", 0);
}

// Collects copies of every record the ledger reports. The mutex is needed because registrations
// from other threads call the listener concurrently, as in the concurrency test.
struct Recorder {
    std::mutex mutex;
    std::vector<Resource> seen;
    void install(ResourceLedger& ledger) {
        // The lambda captures this, so the recorder must outlive every ledger call made while it
        // is installed.
        ledger.set_listener([this](const Resource& r) {
            std::lock_guard lock(mutex);
            seen.push_back(r);
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

TEST(ResourceLedger, KindNames) {
    // Kinds 0 to 4 have their own names; every other value, here 7 and -1, falls back to "tool".
    const std::vector<std::pair<int, std::string>> table = {
        {0, "process"}, {1, "shell"}, {2, "subagent"}, {3, "mcp_link"},
        {4, "tool"},    {7, "tool"},  {-1, "tool"},
    };
    for (const auto& [kind, name] : table) EXPECT_EQ(kind_name(kind), name) << kind;
}

// One counter is shared across all kinds: after tool-1 to tool-3, the first process record is
// process-4. A given id is returned unchanged.
TEST(ResourceLedger, GeneratedIdsAreKindNameAndConsecutiveNumbers) {
    ResourceLedger ledger;
    std::string a = add(ledger, res::tool, "read", false);
    std::string b = add(ledger, res::tool, "write", false);
    std::string c = add(ledger, res::tool, "bash", false);
    EXPECT_EQ(a, "tool-1");
    EXPECT_EQ(b, "tool-2");
    EXPECT_EQ(c, "tool-3");
    EXPECT_EQ(add(ledger, res::process, "bash", true), "process-4");
    EXPECT_EQ(add(ledger, res::subagent, "explorer", true, "given-id"), "given-id");
    EXPECT_EQ(ledger.records().size(), 5u);
}

// Checks every field against what was passed; "agent-9" is the id, so it becomes the record's id.
TEST(ResourceLedger, RegistrationStoresEveryFieldAndRegisteringAgainStartsAfresh) {
    ResourceLedger ledger;
    std::string id = ledger.register_resource(res::subagent, "#1 explorer", "find things", "run-7",
                                              "extra", "agent-9", true, "uid-9", 1, "explorer", 1);
    ledger.add_usage(id, 10, 20);
    ledger.set_state(id, res::failed, 5, "broke");
    Resource r = *ledger.find(id);
    EXPECT_EQ(r.kind, res::subagent);
    EXPECT_EQ(r.name, "#1 explorer");
    EXPECT_EQ(r.summary, "find things");
    EXPECT_EQ(r.run_id, "run-7");
    EXPECT_EQ(r.extra_id, "extra");
    EXPECT_EQ(r.agent_uid, "uid-9");
    EXPECT_EQ(r.agent_seq, 1);
    EXPECT_EQ(r.agent_name, "explorer");
    EXPECT_EQ(r.is_agent, 1);
    EXPECT_EQ(r.usage_in, 10);
    EXPECT_EQ(r.usage_out, 20);

    // Registering under the same id replaces the record: the state goes back to active, usage,
    // code, end time and detail are cleared, and the new summary is kept.
    ledger.register_resource(res::subagent, "#1 explorer", "again", "run-8", "", id, true, "", 0, "",
                             0);
    Resource fresh = *ledger.find(id);
    EXPECT_EQ(fresh.state, res::active);
    EXPECT_EQ(fresh.ended_ms, 0);
    EXPECT_EQ(fresh.usage_in, 0);
    EXPECT_EQ(fresh.usage_out, 0);
    EXPECT_EQ(fresh.code, 0);
    EXPECT_EQ(fresh.detail, "");
    EXPECT_EQ(fresh.summary, "again");
}

TEST(ResourceLedger, LiveRecordsEndOnceAndKeepTheFirstEndTime) {
    ResourceLedger ledger;
    std::string id = add(ledger, res::subagent, "agent", true);
    Resource live = *ledger.find(id);
    EXPECT_EQ(live.state, res::active);
    EXPECT_EQ(live.ended_ms, 0);
    EXPECT_GT(live.created_ms, 0);

    ledger.release(id);
    Resource released = *ledger.find(id);
    EXPECT_EQ(released.state, res::released);
    EXPECT_GT(released.ended_ms, 0);
    // The pause makes sure a second end stamp would differ from the first.
    std::this_thread::sleep_for(5ms);
    ledger.release(id);  // ignored
    EXPECT_EQ(ledger.find(id)->ended_ms, released.ended_ms);

    std::string other = add(ledger, res::subagent, "agent 2", true);
    ledger.set_state(other, res::cancelled, 3, "stopped");
    std::int64_t first_end = ledger.find(other)->ended_ms;
    std::this_thread::sleep_for(5ms);
    // A later outcome replaces the state, code and detail, but the end time stays that of the
    // first outcome.
    ledger.set_state(other, res::failed, 9, "later");
    ledger.release(other);  // ignored after an outcome
    Resource ended = *ledger.find(other);
    EXPECT_EQ(ended.ended_ms, first_end);
    EXPECT_EQ(ended.state, res::failed);
    EXPECT_EQ(ended.code, 9);
    EXPECT_EQ(ended.detail, "later");
    // The update time still moves forward even though the end time does not.
    EXPECT_GE(ended.updated_ms, first_end);
}

// A queued resource that begins its work keeps its state and gets one start
// time; a second start, or one of an unknown id, changes nothing.
TEST(ResourceLedger, StartingARecordSetsItsStartTimeOnce) {
    ResourceLedger ledger;
    Recorder recorder;
    recorder.install(ledger);
    std::string id = add(ledger, res::subagent, "#1 worker", true);
    EXPECT_EQ(ledger.find(id)->started_ms, 0);
    ledger.mark_started(id);
    const Resource started = *ledger.find(id);
    EXPECT_EQ(started.state, res::active);
    EXPECT_GE(started.started_ms, started.created_ms);
    EXPECT_EQ(started.ended_ms, 0);
    std::this_thread::sleep_for(5ms);
    ledger.mark_started(id);
    ledger.mark_started("missing");
    EXPECT_EQ(ledger.find(id)->started_ms, started.started_ms);
    // Two notifications: the registration and the first start. A repeated start and a start for an
    // unknown id send nothing.
    EXPECT_EQ(recorder.count(), 2u);
    ledger.set_state(id, res::failed, 2, "boom");
    EXPECT_EQ(std::string(res::state_name(ledger.find(id)->state)), "failed");
    // Out-of-range state values are named "unknown".
    EXPECT_EQ(std::string(res::state_name(9)), "unknown");
}

// A record registered as not live is released at once, with an end time equal to its creation time
// and no update time yet.
TEST(ResourceLedger, NotLiveRecordsStartReleasedUntilAnOutcomeIsSet) {
    ResourceLedger ledger;
    std::string id = add(ledger, res::tool, "read", false);
    Resource r = *ledger.find(id);
    EXPECT_EQ(r.state, res::released);
    EXPECT_EQ(r.ended_ms, r.created_ms);
    EXPECT_EQ(r.updated_ms, 0);
    ledger.add_usage(id, 100, 0);
    // Usage adds up per direction: (100, 0) then (0, 42) gives 100 in and 42 out.
    ledger.add_usage(id, 0, 42);
    ledger.set_state(id, res::succeeded, 0, "");
    Resource done = *ledger.find(id);
    EXPECT_EQ(done.state, res::succeeded);
    EXPECT_EQ(done.ended_ms, r.created_ms);
    EXPECT_EQ(done.usage_in, 100);
    EXPECT_EQ(done.usage_out, 42);
}

// Three notifications come from the registration, the usage and the outcome. A release after an
// outcome and all three calls with an unknown id send none.
TEST(ResourceLedger, ListenerSeesACopyAfterEveryChangeAndNothingForUnknownIds) {
    ResourceLedger ledger;
    Recorder recorder;
    recorder.install(ledger);
    std::string id = add(ledger, res::shell, "bash_1", true);
    ledger.add_usage(id, 1, 2);
    ledger.set_state(id, res::succeeded, 0, "ok");
    ledger.release(id);  // ignored: no call
    ledger.add_usage("missing", 1, 1);
    ledger.set_state("missing", res::failed, 1, "x");
    ledger.release("missing");
    ASSERT_EQ(recorder.count(), 3u);
    EXPECT_EQ(recorder.seen[0].state, res::active);
    EXPECT_EQ(recorder.seen[1].usage_out, 2);
    EXPECT_EQ(recorder.seen[2].detail, "ok");
    EXPECT_TRUE(ledger.find("missing") == std::nullopt);
    // An empty function removes the listener, so the next registration reaches no one.
    ledger.set_listener({});
    add(ledger, res::shell, "bash_2", true);
    EXPECT_EQ(recorder.count(), 3u);
}

TEST(ResourceLedger, TheListenerMayCallBackIntoTheLedger) {
    ResourceLedger ledger;
    int calls = 0;
    // The ledger calls this while the registration is in progress. The usage_in check stops the
    // loop after one re-entrant add_usage, which makes the second call.
    ledger.set_listener([&](const Resource& r) {
        ++calls;
        if (r.usage_in == 0) ledger.add_usage(r.id, 7, 0);  // would deadlock under the lock
    });
    std::string id = add(ledger, res::tool, "grep", true);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ledger.find(id)->usage_in, 7);
}

// 4 threads × 50 registrations give 200 records. A clash of ids would replace a record and leave
// fewer than 200.
TEST(ResourceLedger, ConcurrentRegistrationsGetDistinctIds) {
    ResourceLedger ledger;
    Recorder recorder;
    recorder.install(ledger);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) add(ledger, res::tool, "t", false);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ledger.records().size(), 200u);
    EXPECT_EQ(recorder.count(), 200u);
}

}  // namespace
