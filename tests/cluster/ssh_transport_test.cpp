// The SSH transport: its argument lists, then real logins through the sshd
// fixture as the non-root test user.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "cluster/executor.hpp"
#include "cluster/ssh_transport.hpp"
#include "node_server.hpp"
#include "sshd_fixture.hpp"
#include "trace_capture.hpp"

namespace vesko::cluster {
namespace {

using testing::SshdFixture;

// An empty workdir means the remote command gets no cd prefix, as the argv rows show.
NodeSpec ssh_node(std::string id, std::string address, std::string workdir = {}) {
    NodeSpec n;
    n.id = std::move(id);
    n.transport = TransportKind::ssh;
    n.address = std::move(address);
    n.workdir = std::move(workdir);
    return n;
}

// The payload key is command; an empty one makes the worker answer missing command, as the last
// test shows.
TaskSpec command_task(std::string id, std::string command) {
    TaskSpec t;
    t.id = std::move(id);
    t.kind = "shell";
    t.payload = Json{{"command", std::move(command)}};
    return t;
}

// Each row pins the exact ssh argv for one transport and node. Transport options always come
// before the -- that ends ssh option parsing, and the address always comes after it.
TEST(ClusterSshTransport, ArgumentLists) {
    struct Row {
        const char* name;
        SshTransport transport;
        NodeSpec node;
        std::vector<std::string> argv;
    };
    // A run mode such as accept-edits passes through, while one with a capital, digit or
    // underscore is dropped. Workdirs are single-quoted, with '\'' for embedded quotes, so $( )
    // and ; stay text. A leading ~/ stays outside the quotes so the remote shell still expands it.
    // An address starting with - yields an empty argv, meaning refused.
    const std::vector<Row> rows = {
        {"default_command", SshTransport(), ssh_node("n", "host-a"),
         {"ssh", "--", "host-a", "vesko_agent --worker-exec"}},
        {"workdir_and_ssh_args", SshTransport({}, {"-p", "2222"}), ssh_node("n", "u@host-a", "/srv/work"),
         {"ssh", "-p", "2222", "--", "u@host-a", "cd -- /srv/work && vesko_agent --worker-exec"}},
        {"run_mode_passed_on", SshTransport({}, {}, "accept-edits"), ssh_node("n", "h"),
         {"ssh", "--", "h", "vesko_agent --worker-exec --run-mode accept-edits"}},
        {"run_mode_with_capital_dropped", SshTransport({}, {}, "Auto"), ssh_node("n", "h"),
         {"ssh", "--", "h", "vesko_agent --worker-exec"}},
        {"run_mode_with_digit_or_underscore_dropped", SshTransport({}, {}, "mode_2"), ssh_node("n", "h"),
         {"ssh", "--", "h", "vesko_agent --worker-exec"}},
        {"workdir_quoted_for_the_remote_shell", SshTransport(), ssh_node("n", "h", "/srv/it's $(rm -rf /); x"),
         {"ssh", "--", "h", "cd -- '/srv/it'\\''s $(rm -rf /); x' && vesko_agent --worker-exec"}},
        {"home_relative_workdir", SshTransport(), ssh_node("n", "h", "~/jobs/$(id)"),
         {"ssh", "--", "h", "cd -- ~/'jobs/$(id)' && vesko_agent --worker-exec"}},
        {"command_words_quoted", SshTransport({"/opt/my worker/bin", "--flag=a b", ""}), ssh_node("n", "h"),
         {"ssh", "--", "h", "'/opt/my worker/bin' '--flag=a b' ''"}},
        {"option_address_refused", SshTransport(), ssh_node("n", "-oProxyCommand=touch /tmp/x"), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.transport.task_argv(row.node), row.argv);
    }
    // The probe argv adds -n so ssh reads no standard input, runs just true, and ignores the
    // workdir.
    EXPECT_EQ(SshTransport({}, {"-F", "cfg"}).probe_argv(ssh_node("n", "h", "/w")),
              (std::vector<std::string>{"ssh", "-n", "-F", "cfg", "--", "h", "true"}));
}

TEST(ClusterSshTransport, DroppedRunModeIsTraced) {
    // Of the three transports, only the one with the dropped mode Auto may leave an entry; the
    // kept mode and the default add none.
    testing::TraceCapture trace(0);
    SshTransport dropped({}, {}, "Auto");
    SshTransport kept({}, {}, "everything");
    SshTransport none;
    EXPECT_EQ(trace.in_area("cluster.ssh.bad_run_mode"), std::vector<std::string>{"2 cluster.ssh.bad_run_mode Auto"});
}

// A remote command that ignores its input and prints `reply`, as a worker would.
std::vector<std::string> printing(const std::string& reply, const std::string& then = "") {
    // Draining standard input first consumes the task the transport writes. sh -c puts the word
    // after the script in $0, so the reply is printed verbatim with no quoting trouble, and then
    // can append an exit status.
    return {"sh", "-c", "cat >/dev/null; printf '%s' \"$0\"" + then, reply};
}

TEST(ClusterSshTransport, RemoteRepliesAndFailures) {
    SshdFixture sshd;
    ASSERT_TRUE(sshd.ready());
    const NodeSpec node = ssh_node("n1", sshd.host());
    struct Row {
        const char* name;
        std::vector<std::string> command;
        bool ok;
        Json output;
        std::string error;  // prefix
    };
    // error is an expected prefix checked with rfind at 0, so the empty prefix accepts any
    // message. A reply must be JSON alone apart from a trailing newline. When the worker sends a
    // failure reply and exits nonzero, its own error wins over the exit message.
    const std::vector<Row> rows = {
        {"reply_with_newline", printing("{\"ok\":true,\"output\":42,\"error\":\"\"}\n"), true, 42, ""},
        {"runs_as_the_test_user", {"sh", "-c", "cat >/dev/null; printf '{\"ok\":true,\"output\":\"%s\"}' \"$(id -un)\""},
         true, testing::kSshTestUser, ""},
        {"log_line_before_json", printing("starting\n{\"ok\":true}"), false, nullptr, "ssh transport: bad result JSON: "},
        {"remote_exit_with_stderr", {"sh", "-c", "cat >/dev/null; echo broken >&2; exit 3"}, false, nullptr,
         "ssh transport: remote exit 3: broken"},
        {"worker_failure_reply_kept", printing("{\"ok\":false,\"output\":null,\"error\":\"missing command\"}\n", "; exit 1"),
         false, nullptr, "missing command"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SshTransport transport(row.command, sshd.ssh_args());
        const TaskResult r = transport.run(node, command_task("t", "x"));
        EXPECT_EQ(r.ok, row.ok) << r.error;
        EXPECT_EQ(r.task_id, "t");
        EXPECT_EQ(r.node_id, "n1");
        // Output is compared only for successes; failing rows expect null.
        if (row.ok) {
            EXPECT_EQ(r.output, row.output);
        }
        EXPECT_EQ(r.error.rfind(row.error, 0), 0u) << r.error;
    }

    // The task JSON arrives whole on the remote standard input.
    SshTransport echo({"sh", "-c", "printf '{\"ok\":true,\"output\":%s}' \"$(cat)\""}, sshd.ssh_args());
    TaskSpec t = command_task("stdin", "printf 'é'");
    t.timeout_ms = 20000;
    EXPECT_EQ(echo.run(node, t).output, task_to_json(t));

    // sleep 30 against a 500 ms timeout: an elapsed time under 20000 ms shows the remote run was
    // cut off rather than waited for.
    SshTransport slow({"sleep", "30"}, sshd.ssh_args());
    TaskSpec quick = command_task("slow", "x");
    quick.timeout_ms = 500;
    const TaskResult timed_out = slow.run(node, quick);
    EXPECT_EQ(timed_out.error, "ssh transport: task timed out");
    EXPECT_LT(timed_out.elapsed_ms, 20000);
}

TEST(ClusterSshTransport, Health) {
    SshdFixture sshd;
    ASSERT_TRUE(sshd.ready());
    SshTransport transport({}, sshd.ssh_args());
    NodeSpec node = ssh_node("n1", sshd.host());
    node.max_parallel = 2;
    node.weight = 3;
    // Capacity is max_parallel times weight, 2 × 3 = 6.
    const NodeHealth up = transport.health(node);
    EXPECT_EQ(up.state, NodeState::online);
    EXPECT_EQ(up.capacity, 6);

    // Nothing listens on a port from free_port, so the health check must report offline.
    SshTransport closed({}, {"-F", sshd.config(), "-p", std::to_string(testing::free_port())});
    EXPECT_EQ(closed.health(ssh_node("n2", "127.0.0.1")).state, NodeState::offline);
}

// Fleet text that would run commands on the coordinator or the node runs
// nothing: an address read as an ssh option, and a workdir with "$( )".
TEST(ClusterSshTransport, HostileFleetTextRunsNothing) {
    SshdFixture sshd;
    ASSERT_TRUE(sshd.ready());
    const std::filesystem::path local = sshd.dir() / "ran-locally";
    const std::filesystem::path remote = sshd.work_dir() / "ran-remotely";
    SshTransport transport({}, sshd.ssh_args());

    // Read as an ssh option, this address would make ProxyCommand create the marker on the
    // coordinator. The transport must refuse it before anything runs, and health must report
    // offline too.
    const NodeSpec proxy = ssh_node("p", "-oProxyCommand=touch " + local.string());
    const TaskResult refused = transport.run(proxy, command_task("t", "true"));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("refused address"), std::string::npos) << refused.error;
    EXPECT_EQ(transport.health(proxy).state, NodeState::offline);

    // The $( ) stays inside quotes, so cd fails on a literal directory of that name and the remote
    // exits nonzero before the && reaches the worker.
    const NodeSpec injected = ssh_node("w", sshd.host(), "$(touch " + remote.string() + ")");
    const TaskResult no_dir = transport.run(injected, command_task("t", "true"));
    EXPECT_FALSE(no_dir.ok);
    EXPECT_EQ(no_dir.error.rfind("ssh transport: remote exit ", 0), 0u) << no_dir.error;

    // The ; is quoted as well, so the whole text is one path that does not exist and the run
    // fails.
    const NodeSpec chained = ssh_node("c", sshd.host(), sshd.work_dir().string() + "; touch " + remote.string());
    EXPECT_FALSE(transport.run(chained, command_task("t", "true")).ok);

    EXPECT_FALSE(std::filesystem::exists(local));
    EXPECT_FALSE(std::filesystem::exists(remote));

    // A home-relative workdir still reaches the remote home.
    SshTransport where({"sh", "-c", "cat >/dev/null; printf '{\"ok\":true,\"output\":\"%s\"}' \"$(pwd)\""},
                       sshd.ssh_args());
    // The remote command reports pwd, which must be the fixture's home, showing ~/ was expanded
    // remotely.
    const TaskResult home = where.run(ssh_node("h", sshd.host(), "~/"), command_task("t", "true"));
    EXPECT_EQ(home.output, (sshd.dir() / "home").string()) << home.error;
}

// The real worker: vesko installed on the node as vesko_agent, tasks placed
// over two ssh nodes (two names of one sshd) by the executor.
TEST(ClusterSshTransport, WorkerExecTasksOverTwoNodes) {
    SshdFixture sshd;
    ASSERT_TRUE(sshd.ready());
    const auto vesko = testing::build_path("vesko");
    ASSERT_TRUE(std::filesystem::exists(vesko)) << vesko;
    // The built vesko binary is installed under the name the default remote command invokes.
    sshd.install_remote_program(vesko, "vesko_agent");

    FleetSpec fleet;
    // Both names share one work directory, so each task's pwd is the same whichever node runs it.
    fleet.nodes = {ssh_node("node1", "node1", sshd.work_dir().string()),
                   ssh_node("node2", "node2", sshd.work_dir().string())};
    for (auto& n : fleet.nodes) n.max_parallel = 2;
    // An empty command list keeps the default vesko_agent invocation, and run mode everything is
    // passed to it.
    auto transport = std::make_shared<SshTransport>(std::vector<std::string>{}, sshd.ssh_args(), "everything");
    Executor executor(fleet, transport);
    std::vector<TaskSpec> tasks;
    for (int i = 0; i < 6; ++i) {
        TaskSpec t = command_task("t" + std::to_string(i),
                                "printf '{\"i\":%d,\"user\":\"%s\",\"dir\":\"%s\"}' " + std::to_string(i) +
                                    " \"$(id -un)\" \"$(pwd)\"");
        t.timeout_ms = 60000;
        tasks.push_back(std::move(t));
    }
    // Results come back in task order, so results[i] carries index i. With six tasks and two slots
    // per node, both nodes must end up with work.
    const BatchResult batch = executor.run(tasks, ExecutorOptions{});
    ASSERT_EQ(batch.results.size(), tasks.size());
    EXPECT_EQ(batch.succeeded, 6) << sshd.log();
    std::set<std::string> nodes;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const TaskResult& r = batch.results[i];
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.output["i"], static_cast<int>(i));
        EXPECT_EQ(r.output["user"], testing::kSshTestUser);
        EXPECT_EQ(r.output["dir"], sshd.work_dir().string());
        nodes.insert(r.node_id);
    }
    EXPECT_EQ(nodes.size(), 2u);

    // A worker-side failure comes back with the worker's own error.
    const TaskResult missing = transport->run(fleet.nodes[0], command_task("m", ""));
    EXPECT_EQ(missing.error, "missing command");
}

}  // namespace
}  // namespace vesko::cluster
