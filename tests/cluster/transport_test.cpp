/*
 * Checks the in-process transport and the routing transport that dispatches by node kind.
 * LocalTransport wraps a TaskRunner callback that turns a TaskSpec into a LocalResult, and it
 * fills a TaskResult with the task and node ids around that result. The tests give it a real shell
 * runner, an empty runner, a recording runner and a throwing one. RoutingTransport is built with a
 * local transport and two null slots, so only local nodes reach a runner; the ssh, http and
 * unknown kinds each yield a fixed error result and an offline health report.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "cluster/transport.hpp"
#include "os/shell.hpp"
#include "platform/subprocess.hpp"
#include "task_builders.hpp"

namespace vesko::cluster {
namespace {

// Runs the task's payload "cmd" through the real POSIX shell.
LocalResult run_shell_output(const TaskSpec& task) {
    subprocess::Options opts;
    // value() falls back to an empty string when the payload has no "cmd" key, so the argv is
    // always built.
    opts.argv = os::shell_command_argv(task.payload.value("cmd", ""));
    opts.timeout_ms = 10000;
    auto run = subprocess::run(opts);
    // A subprocess that could not be run at all becomes a failed result with null output and the
    // error's name after "shell: ".
    if (!run) return {false, nullptr, "shell: " + std::string(subprocess::error_name(run.error()))};
    LocalResult out;
    // Only exit status 0 counts as success. Any other status keeps stdout and the code in output
    // and appends stderr to the error, so exit 3 with stderr "broken\n" gives "exit 3: broken\n".
    out.ok = run->exit_code == 0;
    out.output = Json{{"stdout", run->out}, {"exit_code", run->exit_code}};
    if (!out.ok) out.error = "exit " + std::to_string(run->exit_code) + ": " + run->err;
    return out;
}

using fixtures::shell_task;

// Every test node has max_parallel 3 and weight 2; the capacity of 6 expected from health()
// matches 3 times 2.
NodeSpec node(std::string id, TransportKind kind) {
    NodeSpec n;
    n.id = std::move(id);
    n.transport = kind;
    n.max_parallel = 3;
    n.weight = 2;
    return n;
}

TEST(ClusterLocalTransport, RunsRealShellCommands) {
    LocalTransport local(run_shell_output);
    auto n = node("here", TransportKind::local);
    // $((6*7)) is shell arithmetic, so stdout is "42" only if a real shell ran the command;
    // attempts is expected to stay 0 on a direct run.
    TaskResult ok = local.run(n, shell_task("t1", "printf '%s' \"$((6*7))\""));
    EXPECT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.task_id, "t1");
    EXPECT_EQ(ok.node_id, "here");
    EXPECT_EQ(ok.attempts, 0);
    EXPECT_EQ(ok.output["stdout"], "42");

    TaskResult bad = local.run(n, shell_task("t2", "echo broken >&2; exit 3"));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "exit 3: broken\n");

    // The limit 8 exceeds the three tasks; results must still come back one per task, in input
    // order.
    auto batch = local.run_batch(n, {shell_task("a", "echo a"), shell_task("b", "echo b"), shell_task("c", "echo c")}, 8);
    ASSERT_EQ(batch.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batch[i].task_id, std::string(1, static_cast<char>('a' + i)));
        EXPECT_EQ(batch[i].output["stdout"], batch[i].task_id + "\n");
    }
    NodeHealth h = local.health(n);
    EXPECT_EQ(h.state, NodeState::online);
    EXPECT_EQ(h.capacity, 6);
}

TEST(ClusterLocalTransport, EmptyRunnerAndBatchOrder) {
    // A default-constructed TaskRunner is empty: run() must report that as a failed result instead
    // of calling it, while health still reports the node online with capacity 6.
    LocalTransport none{TaskRunner{}};
    auto n = node("here", TransportKind::local);
    TaskResult r = none.run(n, shell_task("x", "true"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "LocalTransport: no runner configured");
    EXPECT_EQ(r.task_id, "x");
    EXPECT_EQ(none.health(n).state, NodeState::online);
    EXPECT_EQ(none.health(n).capacity, 6);

    std::vector<std::string> seen;
    LocalTransport counting([&](const TaskSpec& t) {
        seen.push_back(t.id);
        return LocalResult{true, t.id, ""};
    });
    // An empty batch must never call the runner. With limit 0, the three tasks below must reach
    // the runner in input order.
    EXPECT_TRUE(counting.run_batch(n, {}, 0).empty());
    EXPECT_TRUE(seen.empty());
    auto rs = counting.run_batch(n, {shell_task("1", ""), shell_task("2", ""), shell_task("3", "")}, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(rs[2].output, "3");

    // Runner exceptions are the executor's business, not the transport's.
    LocalTransport throwing([](const TaskSpec&) -> LocalResult { throw std::runtime_error("boom"); });
    EXPECT_THROW(throwing.run(n, shell_task("e", "")), std::runtime_error);
}

TEST(ClusterRoutingTransport, PicksByNodeKind) {
    auto local = std::make_shared<LocalTransport>(run_shell_output);
    // Only the local slot is filled; the ssh and http slots are null.
    RoutingTransport routing(local, nullptr, nullptr);
    TaskResult r = routing.run(node("l", TransportKind::local), shell_task("t", "echo routed"));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output["stdout"], "routed\n");

    struct Row {
        TransportKind kind;
        const char* error;
    };
    // A kind cast from a value outside the enum's named members is reported as "unknown".
    const Row rows[] = {{TransportKind::ssh, "no transport configured for ssh"},
                        {TransportKind::http, "no transport configured for http"},
                        {static_cast<TransportKind>(7), "no transport configured for unknown"}};
    for (const auto& row : rows) {
        auto n = node("far", row.kind);
        // The command would leave a file behind if any runner ran it. The miss must still carry
        // the task and node ids and null output.
        TaskResult miss = routing.run(n, shell_task("m", "touch should-not-exist"));
        EXPECT_FALSE(miss.ok);
        EXPECT_EQ(miss.error, row.error);
        EXPECT_EQ(miss.task_id, "m");
        EXPECT_EQ(miss.node_id, "far");
        EXPECT_TRUE(miss.output.is_null());
        // Each task in a batch to an unroutable node gets the same error result.
        auto batch = routing.run_batch(n, {shell_task("a", ""), shell_task("b", "")}, 2);
        ASSERT_EQ(batch.size(), 2u);
        EXPECT_EQ(batch[1].error, row.error);
        NodeHealth h = routing.health(n);
        EXPECT_EQ(h.state, NodeState::offline);
        EXPECT_EQ(h.capacity, 0);
        EXPECT_EQ(h.node_id, "far");
    }

    // Many executor threads share one transport; the local one keeps no state.
    std::atomic<int> calls{0};
    auto counting = std::make_shared<LocalTransport>([&](const TaskSpec&) {
        calls.fetch_add(1);
        return LocalResult{true, nullptr, ""};
    });
    RoutingTransport shared(counting, nullptr, nullptr);
    auto n = node("l", TransportKind::local);
    // Five copies of one task id all reach the runner, so none is merged or dropped because the
    // ids repeat.
    EXPECT_EQ(shared.run_batch(n, std::vector<TaskSpec>(5, shell_task("s", "")), 0).size(), 5u);
    EXPECT_EQ(calls.load(), 5);
}

}  // namespace
}  // namespace vesko::cluster
