#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "cluster/executor.hpp"
#include "task_builders.hpp"

namespace vesko::cluster {
namespace {

using namespace std::chrono_literals;
using fixtures::fleet_of;

TEST(StragglerThreshold, FollowsTheMedianWithAFloor) {
    struct Row {
        const char* name;
        std::vector<std::int64_t> durations;
        std::uint32_t after_ms;
        double factor;
        std::int64_t expected;
    };
    const Row rows[] = {
        {"too few durations", {40}, 0, 1.5, 3000},
        {"floor of 50", {10, 20}, 0, 1.5, 50},
        {"odd count median", {100, 300, 200}, 0, 1.5, 300},
        {"other factor", {100, 300, 200}, 0, 2.25, 450},
        {"even count takes the upper middle", {10, 400, 100, 200}, 0, 1.0, 200},
        {"fixed threshold has no floor", {100, 300, 200}, 10, 1.5, 10},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(straggler_threshold_ms(row.durations, row.after_ms, row.factor), row.expected) << row.name;
    }
}

// Each attempt on a node named in `gated` waits for that node's gate (at
// most 10 s) and then answers with the node's scripted outcome. Every call
// is counted per task.
class GatedNodes : public ITransport {
public:
    struct Script {
        bool gated = false;
        bool ok = true;
    };
    explicit GatedNodes(std::map<std::string, Script> script) : script_(std::move(script)) {}

    TaskResult run(const NodeSpec& node, const TaskSpec& task) override {
        Script s;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++calls_[task.id];
            started_.push_back(node.id);
            s = script_[node.id];
            changed_.notify_all();
            if (s.gated) changed_.wait_for(lock, 10s, [&] { return open_.count(node.id) > 0; });
            s = script_[node.id];
        }
        TaskResult r;
        r.task_id = task.id;
        r.node_id = node.id;
        r.ok = s.ok;
        if (s.ok) r.output = node.id;
        else r.error = "failed on " + node.id;
        return r;
    }
    NodeHealth health(const NodeSpec& node) override { return {node.id, NodeState::online, 0, 4, 0, 0}; }

    void release(const std::string& node, bool ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_[node].ok = ok;
        open_.insert(node);
        changed_.notify_all();
    }
    bool wait_started(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
    }
    int calls(const std::string& task) {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_[task];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Script> script_;
    std::set<std::string> open_;
    std::map<std::string, int> calls_;
    std::vector<std::string> started_;
};

NodeSpec attempt_node(std::string id, int max_parallel = 1) {
    NodeSpec n;
    n.id = std::move(id);
    n.max_parallel = max_parallel;
    return n;
}

TaskSpec attempt_task(std::string id, int max_attempts = 1) {
    TaskSpec t;
    t.id = std::move(id);
    t.max_attempts = max_attempts;
    return t;
}

// Collects the threads a speculative run hands off, and joins them at the end.
struct ThreadSink {
    std::mutex mutex;
    std::vector<std::thread> threads;
    std::function<void(std::thread)> hand_off() {
        return [this](std::thread t) {
            std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(std::move(t));
        };
    }
    // A joined watchdog may have handed over one more backup meanwhile.
    ~ThreadSink() {
        for (;;) {
            std::vector<std::thread> all;
            {
                std::lock_guard<std::mutex> lock(mutex);
                all.swap(threads);
            }
            if (all.empty()) return;
            for (auto& t : all) t.join();
        }
    }
};

ExecutorOptions speculative_options(ThreadSink& sink, std::atomic<int>& callbacks) {
    ExecutorOptions o;
    o.probe_health = false;
    o.speculative = true;
    o.speculate_after_ms = 10;
    o.hand_off = sink.hand_off();
    o.on_result = [&callbacks](const TaskResult&) { callbacks.fetch_add(1); };
    return o;
}

TEST(Speculation, FirstResultDecidesAndTheOtherIsDropped) {
    struct Row {
        const char* name;
        bool primary_ok;
        bool backup_ok;
        bool backup_first;
        std::string winner_node;  // empty: the task fails
        int attempts;  // a winning backup counts one above the primary's finished attempts
    };
    const Row rows[] = {
        {"backup finishes first", true, true, true, "b", 1},
        {"primary finishes first", true, true, false, "a", 1},
        {"primary fails on its last attempt first", false, true, false, "", 1},
        {"failed backup leaves the primary", true, false, true, "a", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> callbacks{0};
        auto nodes = std::make_shared<GatedNodes>(std::map<std::string, GatedNodes::Script>{
            {"a", {true, row.primary_ok}}, {"b", {true, row.backup_ok}}});
        Executor exec(fleet_of({attempt_node("a"), attempt_node("b")}), nodes);
        BatchResult result;
        {
            ThreadSink sink;
            std::thread runner([&] { result = exec.run({attempt_task("t")}, speculative_options(sink, callbacks)); });
            ASSERT_TRUE(nodes->wait_started(2));  // primary on a, then its backup on b
            if (row.backup_first) {
                nodes->release("b", row.backup_ok);
                if (!row.backup_ok) nodes->release("a", row.primary_ok);
            } else {
                nodes->release("a", row.primary_ok);
            }
            runner.join();  // returns without waiting for the losing attempt
            nodes->release("a", row.primary_ok);
            nodes->release("b", row.backup_ok);
        }  // every handed-off thread has ended here
        ASSERT_EQ(result.results.size(), 1u);
        const auto& r = result.results[0];
        EXPECT_EQ(r.ok, !row.winner_node.empty());
        if (r.ok) EXPECT_EQ(r.node_id, row.winner_node);
        EXPECT_EQ(r.attempts, row.attempts);
        EXPECT_EQ(callbacks.load(), 1);  // the loser is never reported
        EXPECT_EQ(nodes->calls("t"), 2);
    }
}

TEST(Speculation, ADecidedTaskIsNeverDispatchedAgain) {
    // The primary fails with attempts left while its backup still runs; the
    // task goes back to the queue, the backup then succeeds. The queued copy
    // must not run a third time.
    std::atomic<int> callbacks{0};
    auto nodes = std::make_shared<GatedNodes>(
        std::map<std::string, GatedNodes::Script>{{"a", {true, false}}, {"b", {true, true}}});
    Executor exec(fleet_of({attempt_node("a"), attempt_node("b")}), nodes);
    BatchResult result;
    {
        ThreadSink sink;
        std::thread runner([&] { result = exec.run({attempt_task("t", 3)}, speculative_options(sink, callbacks)); });
        ASSERT_TRUE(nodes->wait_started(2));
        nodes->release("a", false);
        std::this_thread::sleep_for(100ms);  // the failed primary is queued again; b is busy
        nodes->release("b", true);
        runner.join();
    }
    ASSERT_TRUE(result.results[0].ok);
    EXPECT_EQ(result.results[0].node_id, "b");
    EXPECT_EQ(nodes->calls("t"), 2);
    EXPECT_EQ(callbacks.load(), 1);
}

TEST(Speculation, NoBackupWithoutAnotherNodeAndJoinsWithoutHandOff) {
    auto nodes = std::make_shared<GatedNodes>(std::map<std::string, GatedNodes::Script>{{"a", {true, true}}});
    Executor exec(fleet_of({attempt_node("a", 2)}), nodes);
    ExecutorOptions o;
    o.probe_health = false;
    o.speculative = true;
    o.speculate_after_ms = 10;  // no hand_off: run() joins everything itself
    BatchResult result;
    std::thread runner([&] { result = exec.run({attempt_task("t1"), attempt_task("t2")}, o); });
    ASSERT_TRUE(nodes->wait_started(2));
    std::this_thread::sleep_for(150ms);  // many watchdog passes
    nodes->release("a", true);
    runner.join();
    EXPECT_EQ(result.succeeded, 2);
    EXPECT_EQ(nodes->calls("t1") + nodes->calls("t2"), 2);
}

TEST(Speculation, AFullDrainDoesNotStallTheRun) {
    // Handing the backup thread over blocks until the task is decided, as a
    // full drain would; that decision needs the run's lock, so the watchdog
    // must hand threads over without holding it.
    auto nodes = std::make_shared<GatedNodes>(
        std::map<std::string, GatedNodes::Script>{{"a", {true, true}}, {"b", {false, true}}});
    Executor exec(fleet_of({attempt_node("a"), attempt_node("b")}), nodes);
    std::mutex m;
    std::condition_variable cv;
    bool decided = false;
    ThreadSink sink;
    ExecutorOptions o;
    o.probe_health = false;
    o.speculative = true;
    o.speculate_after_ms = 10;
    o.on_result = [&](const TaskResult&) {
        std::lock_guard<std::mutex> lock(m);
        decided = true;
        cv.notify_all();
    };
    auto collect = sink.hand_off();
    o.hand_off = [&, collect](std::thread t) {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, 5s, [&] { return decided; });
        }
        collect(std::move(t));
    };
    const auto start = std::chrono::steady_clock::now();
    BatchResult result = exec.run({attempt_task("t")}, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(result.results[0].ok);
    EXPECT_EQ(result.results[0].node_id, "b");
    nodes->release("a", true);
}

}  // namespace
}  // namespace vesko::cluster
