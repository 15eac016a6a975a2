/*
 * Exercises placement planning and the Executor against an in-process transport that runs each
 * task's "cmd" through a real shell. FlakyNodes wraps LocalTransport, fails or throws on chosen
 * node ids, and records every attempt in call order. This lets tests check retries, the node that
 * ran the task, and the number of attempts. ShortReply overrides run_batch per node id to test how
 * batch mode handles short replies and thrown errors. Results are checked in task order along with
 * the succeeded, failed and unschedulable counts of the BatchResult.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "cluster/executor.hpp"
#include "os/shell.hpp"
#include "platform/subprocess.hpp"
#include "task_builders.hpp"

namespace vesko::cluster {
namespace {

// On a launch failure the result has ok false, null output and "shell: " plus the error name. A
// nonzero exit gives "exit N", and a zero exit gives an empty error.
LocalResult run_shell(const TaskSpec& task) {
    subprocess::Options opts;
    opts.argv = os::shell_command_argv(task.payload.value("cmd", ""));
    opts.timeout_ms = 10000;
    auto run = subprocess::run(opts);
    if (!run) return {false, nullptr, "shell: " + std::string(subprocess::error_name(run.error()))};
    return {run->exit_code == 0, run->out, run->exit_code == 0 ? "" : "exit " + std::to_string(run->exit_code)};
}

// Runs shell tasks in-process but fails every attempt on the listed nodes,
// the way a cut-off node would, and counts the attempts per node.
class FlakyNodes : public ITransport {
public:
    explicit FlakyNodes(std::set<std::string> broken, bool throws = false)
        : broken_(std::move(broken)), throws_(throws) {}
    // The attempt is recorded under the lock before the node is checked, so failed and throwing
    // attempts are counted too.
    TaskResult run(const NodeSpec& node, const TaskSpec& task) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            attempts_.push_back(node.id);
        }
        if (broken_.count(node.id)) {
            if (throws_) throw std::runtime_error("connection reset");
            // Only the ids and the error text are set; every other field keeps the TaskResult
            // defaults.
            TaskResult r;
            r.task_id = task.id;
            r.node_id = node.id;
            r.error = "node unreachable";
            return r;
        }
        return local_.run(node, task);
    }
    NodeHealth health(const NodeSpec& node) override { return local_.health(node); }
    // Returns a copy taken under the lock, because worker threads may still be appending.
    std::vector<std::string> attempts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return attempts_;
    }

private:
    // A LocalTransport built on run_shell, so tasks on healthy nodes run in a real shell.
    LocalTransport local_{run_shell};
    std::set<std::string> broken_;
    bool throws_;
    std::mutex mutex_;
    std::vector<std::string> attempts_;
};

NodeSpec node(std::string id, int max_parallel, std::vector<std::string> labels = {}) {
    NodeSpec n;
    n.id = std::move(id);
    n.max_parallel = max_parallel;
    n.labels = std::move(labels);
    return n;
}

using fixtures::fleet_of;
using fixtures::shell_task;

TEST(ClusterPlacement, ScoresLabelsAndReasons) {
    FleetSpec f = fleet_of({node("a", 4), node("b", 4, {"gpu"})});
    auto plan = plan_placements(f, {shell_task("t", "")}, {});
    // Without health data both nodes tie, and the first listed wins.
    EXPECT_EQ(plan[0].node_id, "a");  // ties go to the node listed first
    NodeHealth ha{"a", NodeState::online, 0, 4, 0, 0.5};
    NodeHealth hb{"b", NodeState::online, 0, 4, 0, 0.0};
    // The two health records differ only in their last figure, 0.5 for a and 0.0 for b, and with
    // it b is chosen.
    EXPECT_EQ(plan_placements(f, {shell_task("t", "")}, {ha, hb})[0].node_id, "b");

    TaskSpec gpu = shell_task("g", "");
    gpu.required_labels = {"gpu"};
    TaskSpec tpu = shell_task("x", "");
    tpu.required_labels = {"tpu"};
    TaskSpec huge = shell_task("h", "");
    huge.cost = 5;
    // Plan entries follow task order: gpu fits only b, no node has "tpu", and cost 5 exceeds both
    // nodes' 4 slots.
    plan = plan_placements(f, {gpu, tpu, huge}, {});
    EXPECT_EQ(plan[0].node_id, "b");
    EXPECT_EQ(plan[1].reason, "no node carries required labels");
    EXPECT_EQ(plan[2].reason, "no eligible node has free capacity");

    f.max_total_parallel = 1;
    // With a global cap of 1, the second task is refused even though a has free slots.
    plan = plan_placements(f, {shell_task("1", ""), shell_task("2", "")}, {});
    EXPECT_EQ(plan[0].node_id, "a");
    EXPECT_EQ(plan[1].reason, "global concurrency cap exhausted");
}

TEST(ClusterExecutor, PerTaskRunsRealShellTasksInOrder) {
    auto transport = std::make_shared<FlakyNodes>(std::set<std::string>{});
    Executor exec(fleet_of({node("a", 2), node("b", 2)}), transport);
    std::vector<TaskSpec> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(shell_task("t" + std::to_string(i), "echo " + std::to_string(i * i)));
    std::atomic<int> callbacks{0};
    ExecutorOptions opts;
    // Each success adds 1 and each failure adds 100, so a total of 8 proves all eight succeeded
    // and each was reported exactly once.
    opts.on_result = [&](const TaskResult& r) { callbacks.fetch_add(r.ok ? 1 : 100); };
    BatchResult b = exec.run(tasks, opts);
    ASSERT_EQ(b.results.size(), 8u);
    EXPECT_EQ(b.succeeded, 8);
    EXPECT_TRUE(b.to_json()["all_ok"].get<bool>());
    for (int i = 0; i < 8; ++i) {
        // Results are in task order, whatever order the four slots finished them in.
        EXPECT_EQ(b.results[i].task_id, "t" + std::to_string(i));
        EXPECT_EQ(b.results[i].output, std::to_string(i * i) + "\n");
        EXPECT_EQ(b.results[i].attempts, 1);
    }
    EXPECT_EQ(callbacks.load(), 8);

    // An empty task list returns an empty result list.
    EXPECT_TRUE(exec.run({}, opts).results.empty());
}

TEST(ClusterExecutor, RetriesElsewhereAndKeepsTheLastError) {
    // A cut-off node: the task is retried on the other node and succeeds.
    {
        auto transport = std::make_shared<FlakyNodes>(std::set<std::string>{"a"});
        Executor exec(fleet_of({node("a", 4), node("b", 1)}), transport);
        BatchResult b = exec.run({shell_task("t", "echo moved")}, ExecutorOptions{});
        EXPECT_TRUE(b.results[0].ok) << b.results[0].error;
        EXPECT_EQ(b.results[0].node_id, "b");
        // The first attempt goes to a, which is listed first and is broken, and the retry goes to
        // b.
        EXPECT_EQ(b.results[0].attempts, 2);
        EXPECT_EQ(transport->attempts(), (std::vector<std::string>{"a", "b"}));
    }
    // Only one node carries the label and it fails: the task is retried
    // there up to max_attempts and keeps its real error, although an
    // unlabelled untried node exists.
    {
        auto transport = std::make_shared<FlakyNodes>(std::set<std::string>{"a"});
        Executor exec(fleet_of({node("a", 1, {"gpu"}), node("b", 1)}), transport);
        // The third argument sets the attempt limit used below, 3.
        TaskSpec t = shell_task("g", "true", 3);
        t.required_labels = {"gpu"};
        BatchResult b = exec.run({t}, ExecutorOptions{});
        EXPECT_EQ(b.results[0].error, "node unreachable");
        EXPECT_EQ(b.results[0].attempts, 3);
        EXPECT_EQ(b.failed, 1);
        // All three attempts stay on a because b lacks the required label.
        EXPECT_EQ(transport->attempts(), (std::vector<std::string>(3, "a")));
    }
    // A transport that throws fails the attempt with the failure text.
    {
        auto transport = std::make_shared<FlakyNodes>(std::set<std::string>{"a"}, true);
        Executor exec(fleet_of({node("a", 1)}), transport);
        BatchResult b = exec.run({shell_task("t", "true", 2)}, ExecutorOptions{});
        // A thrown exception becomes "worker_exception[cluster.submit.<node id>]: " followed by
        // its message.
        EXPECT_EQ(b.results[0].error, "worker_exception[cluster.submit.a]: connection reset");
        EXPECT_EQ(b.results[0].attempts, 2);
    }
    // Without a transport every attempt fails with "no transport".
    {
        Executor exec(fleet_of({node("a", 1)}), nullptr);
        BatchResult b = exec.run({shell_task("t", "true", 2)}, ExecutorOptions{});
        EXPECT_EQ(b.results[0].error, "no transport");
        EXPECT_EQ(b.results[0].attempts, 2);
    }
}

TEST(ClusterExecutor, UnschedulableAndCancelledRunNothing) {
    auto transport = std::make_shared<FlakyNodes>(std::set<std::string>{});
    Executor exec(fleet_of({node("a", 2), node("b", 1)}), transport);
    TaskSpec huge = shell_task("h", "true");
    // Cost 3 exceeds both nodes' slots, 2 and 1.
    huge.cost = 3;
    BatchResult b = exec.run({huge, shell_task("ok", "true")}, ExecutorOptions{});
    EXPECT_EQ(b.results[0].error, "unschedulable: no eligible node");
    EXPECT_TRUE(b.results[1].ok);
    EXPECT_EQ(b.unschedulable, 1);
    EXPECT_FALSE(b.to_json()["all_ok"].get<bool>());

    ExecutorOptions draining;
    // With every node draining, both tasks are unschedulable.
    draining.draining_nodes = {"a", "b"};
    b = exec.run({shell_task("x", "true"), shell_task("y", "true")}, draining);
    EXPECT_EQ(b.unschedulable, 2);

    std::atomic<bool> cancel{true};
    ExecutorOptions cancelled;
    cancelled.cancel = &cancel;
    // The cancel flag is already set, so the task fails as "cancelled" and counts as failed, not
    // unschedulable, without any attempt.
    b = exec.run({shell_task("c", "true")}, cancelled);
    EXPECT_EQ(b.results[0].error, "cancelled");
    EXPECT_EQ(b.failed, 1);
    // The attempt log spans every run on this transport, and only "ok" from the first run reached
    // it.
    EXPECT_TRUE(transport->attempts().size() == 1);  // only "ok" ever ran
}

TEST(ClusterExecutor, DeadWorkerLoopNeverHangsTheRun) {
    // The only worker's loop dies in the result callback: the queued tasks
    // end with the failure text instead of leaving run() waiting forever.
    Executor exec(fleet_of({node("a", 1)}), std::make_shared<FlakyNodes>(std::set<std::string>{}));
    ExecutorOptions opts;
    opts.max_workers = 1;
    // The callback throws after the first task's result, which stops the only worker loop.
    opts.on_result = [](const TaskResult&) { throw std::runtime_error("callback failed"); };
    BatchResult b = exec.run({shell_task("1", "true"), shell_task("2", "true"), shell_task("3", "true")}, opts);
    EXPECT_TRUE(b.results[0].ok);
    EXPECT_EQ(b.results[1].error, "worker_exception[cluster.worker.0]: callback failed");
    // Each task still queued gets the same error text naming worker loop 0.
    EXPECT_EQ(b.results[2].error, b.results[1].error);
}

class ShortReply : public ITransport {
public:
    // Each call builds a fresh LocalTransport, so this class holds no state.
    TaskResult run(const NodeSpec& node, const TaskSpec& task) override { return LocalTransport(run_shell).run(node, task); }
    std::vector<TaskResult> run_batch(const NodeSpec& node, const std::vector<TaskSpec>& tasks, std::int32_t) override {
        // Returns one result however many tasks were sent, to test the executor's count check.
        if (node.id == "short") return {run(node, tasks[0])};
        if (node.id == "boom") throw std::runtime_error("worker died");
        return ITransport::run_batch(node, tasks, 0);
    }
    NodeHealth health(const NodeSpec& node) override { return LocalTransport(nullptr).health(node); }
};

TEST(ClusterExecutor, BatchMode) {
    FleetSpec f = fleet_of({node("short", 2, {"s"}), node("boom", 1, {"b"}), node("fine", 1, {"f"})});
    Executor exec(f, std::make_shared<ShortReply>());
    auto labelled = [](std::string id, std::string label) {
        TaskSpec t = shell_task(std::move(id), "echo hi");
        t.required_labels = {std::move(label)};
        return t;
    };
    ExecutorOptions opts;
    opts.batch = true;
    int calls = 0;
    opts.on_result = [&](const TaskResult&) { ++calls; };
    BatchResult b = exec.run({labelled("s1", "s"), labelled("s2", "s"), labelled("b1", "b"), labelled("f1", "f"),
                              labelled("none", "zzz")},
                             opts);
    EXPECT_TRUE(b.results[0].ok);
    EXPECT_EQ(b.results[0].attempts, 1);
    EXPECT_EQ(b.results[1].task_id, "s2");
    // With two tasks sent to "short" and one result returned, the task with no result gets an
    // error naming both counts.
    EXPECT_EQ(b.results[1].error, "transport returned 1 of 2 results");
    // A throwing run_batch fails its tasks with the batch area and node id in the error.
    EXPECT_EQ(b.results[2].error, "worker_exception[cluster.batch.boom]: worker died");
    EXPECT_TRUE(b.results[3].ok);
    EXPECT_EQ(b.results[4].error, "unschedulable: no node carries required labels");
    EXPECT_EQ(b.succeeded, 2);
    EXPECT_EQ(b.failed, 2);
    EXPECT_EQ(b.unschedulable, 1);
    // The callback fires for all five tasks, the unschedulable one included.
    EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace vesko::cluster
