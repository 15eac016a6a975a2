// The HTTP transport against the Python test worker on loopback: one worker
// stands for many node addresses through path prefixes, each prefix with its
// own scripted answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cluster/executor.hpp"
#include "cluster/http_transport.hpp"
#include "cluster/wire.hpp"
#include "cluster_worker.hpp"
#include "node_server.hpp"
#include "temp_dir.hpp"
#include "trace_capture.hpp"

namespace vesko::cluster {
namespace {

using testing::TempDir;
using testing::TestWorker;

// Three slots and weight 2. HealthReplies expects capacity 6 when the worker gives none, and that
// figure comes from this node, so changing these numbers changes those rows.
NodeSpec http_node(std::string id, std::string address) {
    NodeSpec n;
    n.id = std::move(id);
    n.transport = TransportKind::http;
    n.address = std::move(address);
    n.max_parallel = 3;
    n.weight = 2;
    return n;
}

TaskSpec task(std::string id, Json payload = Json::object()) {
    TaskSpec t;
    t.id = std::move(id);
    t.kind = "shell";
    t.payload = std::move(payload);
    return t;
}

// Route settings that make the test worker answer a task with this status and body.
Json reply(int status, std::string body) { return Json{{"reply", {{"status", status}, {"body", std::move(body)}}}}; }

TEST(ClusterHttpTransport, RepliesBecomeResults) {
    struct Row {
        const char* name;
        int status;
        std::string body;
        bool ok;
        Json output;
        std::string error;         // exact, unless error_prefix is set
        std::string error_prefix;  // the error starts with this and holds `error`
        std::string warning;       // the warning traced, "" for none
    };
    const std::string decode = "stage=response_decode";
    const std::vector<Row> rows = {
        {"worker_ok_with_number", 200, R"({"ok":true,"output":42,"error":""})", true, 42, "", "", ""},
        {"worker_failure_passed_on", 200, R"({"ok":false,"output":{"x":1},"error":"boom"})", false, Json{{"x", 1}},
         "boom", "", ""},
        {"empty_object_defaults", 200, "{}", false, Json::object(), "", "", ""},
        {"server_error_with_body", 503, "overloaded", false, nullptr, "http transport: status 503: overloaded", "",
         "stage=http_status status=503"},
        {"redirect_not_followed", 307, "moved", false, nullptr, "http transport: status 307: moved", "",
         "stage=http_status status=307"},
        {"body_not_json", 200, "not json", false, nullptr, "parse_error", "http transport: bad result JSON: ", decode},
        {"array_not_object", 200, "[1,2]", false, nullptr, "must be object", "http transport: bad result JSON: ", decode},
        {"ok_not_boolean", 200, R"({"ok":"yes"})", false, nullptr, "must be boolean", "http transport: bad result JSON: ",
         decode},
        {"error_not_string_overrides_ok", 200, R"({"ok":true,"error":5})", false, nullptr, "must be string",
         "http transport: bad result JSON: ", decode},
        // Deep enough to overflow the stack of a thread that copies it.
        {"nesting_too_deep", 200, R"({"ok":true,"output":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
         false, nullptr, "nested deeper than 1000 levels", "http transport: bad result JSON: ", decode},
    };
    TempDir dir;
    Json routes = Json::object();
    // Each row gets its own path on the one worker, so the node address selects the row's scripted
    // reply.
    for (const auto& row : rows) routes[std::string("/") + row.name] = reply(row.status, row.body);
    // The redirect points at a route that would run the task: following it
    // would send the task somewhere its node does not say.
    routes["/redirect_not_followed"]["reply"]["headers"] = {{"Location", "/elsewhere/v1/task"}};
    // Any request reaching this route would be echoed as a success, so a followed redirect would
    // show up as a passing task.
    routes["/elsewhere"] = Json{{"echo", true}};
    TestWorker worker(Json{{"routes", routes}}, dir / "w");
    HttpTransport transport;
    testing::TraceCapture trace(0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Trace records accumulate across rows, so each row compares against the count taken
        // before its own call.
        const auto warnings_before = trace.in_area("cluster.http_submit.failed").size();
        const auto r = transport.run(http_node("n1", worker.address() + "/" + row.name), task("t-" + std::string(row.name)));
        const auto warnings = trace.in_area("cluster.http_submit.failed");
        if (row.warning.empty()) {
            EXPECT_EQ(warnings.size(), warnings_before);
        } else {
            ASSERT_EQ(warnings.size(), warnings_before + 1);
            // The record is compared as exact text, including its leading figure and the stage
            // fields.
            EXPECT_EQ(warnings.back(), "3 cluster.http_submit.failed " + row.warning);
        }
        EXPECT_EQ(r.task_id, "t-" + std::string(row.name));
        EXPECT_EQ(r.node_id, "n1");
        EXPECT_EQ(r.ok, row.ok);
        // The transport itself reports 0 attempts; counting them is the executor's job.
        EXPECT_EQ(r.attempts, 0);
        if (row.error_prefix.empty()) {
            EXPECT_EQ(r.error, row.error);
            EXPECT_EQ(r.output, row.output);
        } else {
            // rfind with position 0 tests only whether the error starts with the prefix.
            EXPECT_EQ(r.error.rfind(row.error_prefix, 0), 0u) << r.error;
            EXPECT_NE(r.error.find(row.error), std::string::npos) << r.error;
        }
    }
}

TEST(ClusterHttpTransport, SendsTheCompactTaskVerbatimToTheAddress) {
    TempDir dir;
    TestWorker worker(Json{{"echo", true}, {"name", "w1"}}, dir / "w");
    HttpTransport transport;
    TaskSpec t = task("echo-1", Json{{"command", "printf 'é'"}, {"n", 3}});
    t.required_labels = {"gpu"};
    t.timeout_ms = 5000;
    const auto r = transport.run(http_node("n1", worker.address()), t);
    ASSERT_TRUE(r.ok) << r.error;
    // The worker echoes the task it received, so equality with task_to_json shows that labels,
    // timeout and payload arrive unchanged.
    EXPECT_EQ(r.output["task"], task_to_json(t));
    EXPECT_EQ(r.output["content_type"], "application/json");
    EXPECT_GE(r.elapsed_ms, 0);
}

TEST(ClusterHttpTransport, WorkerTokenIsSentAndRequired) {
    TempDir dir;
    testing::write_text(dir / "token", "s3cret-token\n");
    TestWorker worker(Json{{"echo", true}, {"token_file", (dir / "token").string()}}, dir / "w");
    const NodeSpec node = http_node("n1", worker.address());
    testing::TraceCapture trace(0);

    const auto without = HttpTransport().run(node, task("a"));
    EXPECT_FALSE(without.ok);
    EXPECT_EQ(without.error, "http transport: status 401: worker: missing or wrong worker token");
    // A wrong token gets the same refusal as a missing one, and the error carries no part of
    // either token.
    const auto wrong = HttpTransport(0, "s3cret-tokeX").run(node, task("b"));
    EXPECT_EQ(wrong.error, without.error);
    EXPECT_EQ(wrong.error.find("s3cret"), std::string::npos);
    const auto right = HttpTransport(0, "s3cret-token").run(node, task("c"));
    EXPECT_TRUE(right.ok) << right.error;

    EXPECT_EQ(HttpTransport(0, "wrong").health(node).state, NodeState::offline);
    EXPECT_EQ(HttpTransport(0, "s3cret-token").health(node).state, NodeState::online);

    const Json stats = worker.stats();
    EXPECT_EQ(stats["tasks"], 1);      // only the task with the right token ran
    // Three refusals: the run with no token, the run with the wrong token and the health probe
    // with the wrong token.
    EXPECT_EQ(stats["refused"], 3);

    // A token over plain http to a host off loopback is warned about; the
    // token itself is in no trace record.
    TaskSpec quick = task("far");
    quick.timeout_ms = 200;
    // A host off loopback with a 200 ms timeout, so the call fails quickly but the plain-http
    // warning is still traced once.
    HttpTransport(0, "s3cret-token").run(http_node("far", "http://198.18.0.1:9"), quick);
    EXPECT_EQ(trace.in_area("cluster.http_submit.plain_http").size(), 1u);
    const auto records = trace.taken();
    EXPECT_FALSE(records.empty());
    // Every trace record taken is searched, the warning and the failure records included.
    for (const auto& record : records) EXPECT_EQ(record.find("s3cret"), std::string::npos) << record;
}

TEST(ClusterHttpTransport, HealthReplies) {
    struct Row {
        const char* name;
        int status;
        std::string body;
        NodeState state;
        std::int32_t in_flight;
        double load;
        std::int32_t capacity;
    };
    const std::vector<Row> rows = {
        {"no_capacity_keeps_node_figure", 200, R"({"in_flight":1,"load":0.25})", NodeState::online, 1, 0.25, 6},
        {"integer_capacity_taken", 200, R"({"in_flight":0,"load":0,"capacity":9})", NodeState::online, 0, 0, 9},
        {"float_in_flight_truncated_float_capacity_ignored", 200, R"({"in_flight":2.9,"load":0.5,"capacity":2.5})",
         NodeState::online, 2, 0.5, 6},
        {"wrong_type_stops_reading", 200, R"({"in_flight":"x","load":3,"capacity":9})", NodeState::online, 0, 0, 6},
        {"huge_capacity_saturates", 200, R"({"capacity":99999999999})", NodeState::online, 0, 0, 2147483647},
        {"plain_text_is_online", 200, "fine", NodeState::online, 0, 0, 6},
        {"not_found_is_offline", 404, "{}", NodeState::offline, 0, 0, 6},
    };
    TempDir dir;
    Json routes = Json::object();
    for (const auto& row : rows)
        routes[std::string("/") + row.name] = Json{{"health", {{"status", row.status}, {"body", row.body}}}};
    TestWorker worker(Json{{"routes", routes}}, dir / "w");
    HttpTransport transport;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = monotonic_ms();
        const auto h = transport.health(http_node("n1", worker.address() + "/" + row.name));
        EXPECT_EQ(h.node_id, "n1");
        EXPECT_EQ(h.state, row.state);
        EXPECT_EQ(h.in_flight, row.in_flight);
        EXPECT_DOUBLE_EQ(h.load, row.load);
        EXPECT_EQ(h.capacity, row.capacity);
        EXPECT_GE(h.checked_ms, before);
    }
    // free_port gives a port with nothing listening on it, so the probe is refused and the node is
    // offline.
    const auto refused = transport.health(http_node("gone", "http://127.0.0.1:" + std::to_string(testing::free_port())));
    EXPECT_EQ(refused.state, NodeState::offline);
}

TEST(ClusterHttpTransport, NoReplyIsATransportError) {
    TempDir dir;
    TestWorker worker(Json{{"routes", {{"/slow", {{"delay_ms", 20000}, {"echo", true}}}}}}, dir / "w");
    HttpTransport transport;
    TaskSpec t = task("slow");
    // A 300 ms timeout against a 20 s delay, so staying under 15000 ms shows the transport did not
    // wait for the reply.
    t.timeout_ms = 300;
    const auto slow = transport.run(http_node("n1", worker.address() + "/slow"), t);
    EXPECT_EQ(slow.error, "http transport error: timeout");
    EXPECT_LT(slow.elapsed_ms, 15000);

    const auto refused = transport.run(http_node("n1", "http://127.0.0.1:" + std::to_string(testing::free_port())), t);
    EXPECT_EQ(refused.error, "http transport error: connect_failure");
    EXPECT_FALSE(refused.ok);
}

TEST(ClusterHttpTransport, TaskThatCannotBeSerialisedThrows) {
    HttpTransport transport;
    // A payload string that nlohmann::json cannot dump. run lets the type_error escape instead of
    // returning a failed result, and the unreachable address is never contacted.
    TaskSpec t = task("bad", Json{{"command", std::string("\xff\xfe")}});
    EXPECT_THROW(transport.run(http_node("n1", "http://127.0.0.1:1"), t), nlohmann::json::type_error);
}

TEST(ClusterHttpTransport, LoopbackHosts) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"http://127.0.0.1:8787", true},   {"http://localhost/x", true},     {"http://[::1]:80/", true},
        {"http://user@127.0.0.9", true},   {"http://127.0.0.1.example.com", false},
        {"http://10.0.0.1:8787", false},   {"http://worker-1:8787", false},  {"127.0.0.1", false},
    };
    for (const auto& [url, loopback] : rows) EXPECT_EQ(url_host_is_loopback(url), loopback) << url;
}

// A worker cut off mid-task (killed while it holds the request) is a failed
// attempt; the executor retries the task on the other node.
TEST(ClusterHttpTransport, NodeCutOffMidTaskIsRetriedElsewhere) {
    TempDir dir;
    std::filesystem::create_directories(dir / "started");
    // The doomed worker would hold each request for 30 s and, going by the cutter below, marks a
    // task as started by creating a file named after its id in started_dir.
    TestWorker doomed(Json{{"delay_ms", 30000}, {"echo", true}, {"name", "doomed"},
                           {"started_dir", (dir / "started").string()}},
                      dir / "a");
    TestWorker healthy(Json{{"echo", true}, {"name", "healthy"}}, dir / "b");
    FleetSpec fleet;
    fleet.nodes = {http_node("a", doomed.address()), http_node("b", healthy.address())};
    Executor executor(fleet, std::make_shared<HttpTransport>());

    std::atomic<bool> stop{false};
    // Polls every 10 ms for up to 20 s and kills the doomed worker once t1 has started on it. The
    // stop flag lets it exit if the run ends first.
    std::thread cutter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(dir / "started" / "t1")) {
                doomed.kill();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    ExecutorOptions options;
    TaskSpec t = task("t1");
    // Two attempts: the first on a, listed first, cut off mid-request; the second on b.
    t.max_attempts = 2;
    const BatchResult batch = executor.run({t}, options);
    stop = true;
    cutter.join();

    ASSERT_EQ(batch.results.size(), 1u);
    const TaskResult& r = batch.results[0];
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.node_id, "b");
    EXPECT_EQ(r.attempts, 2);
    EXPECT_EQ(r.output["worker"], "healthy");
    // The healthy worker ran the task once, so the cut-off attempt was not also retried there.
    EXPECT_EQ(healthy.stats()["tasks"], 1);
}

// Real workers: each task runs through `vesko --worker-exec` behind an HTTP
// test worker that checks the token. The worker started with another token
// refuses every task, which then runs on the others.
TEST(ClusterHttpTransport, WorkerExecTasksOverSeveralTokenWorkers) {
    const auto vesko = testing::build_path("vesko");
    ASSERT_TRUE(std::filesystem::exists(vesko)) << vesko;
    TempDir dir;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "project");
    testing::write_text(dir / "token", "fleet-token");
    testing::write_text(dir / "other-token", "another-token");
    auto exec_worker = [&](const std::string& name, const std::string& token_file) {
        return std::make_unique<TestWorker>(
            Json{{"exec", {vesko.string(), "--worker-exec", "--run-mode", "everything"}},
                 {"env", {{"HOME", (dir / "home").string()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"}}},
                 {"cwd", (dir / "project").string()},
                 {"token_file", (dir / token_file).string()}},
            dir / name);
    };
    std::vector<std::unique_ptr<TestWorker>> workers;
    workers.push_back(exec_worker("w1", "token"));
    workers.push_back(exec_worker("w2", "token"));
    workers.push_back(exec_worker("w3", "token"));
    // The fourth worker checks a different token, so it refuses every task the fleet sends.
    workers.push_back(exec_worker("stranger", "other-token"));

    FleetSpec fleet;
    for (std::size_t i = 0; i < workers.size(); ++i)
        fleet.nodes.push_back(http_node("n" + std::to_string(i + 1), workers[i]->address()));
    Executor executor(fleet, std::make_shared<HttpTransport>(0, "fleet-token"));
    std::vector<TaskSpec> tasks;
    for (int i = 0; i < 12; ++i)
        tasks.push_back(task("t" + std::to_string(i), Json{{"command", "printf '{\"n\":%d}' " + std::to_string(i)}}));
    ExecutorOptions options;
    // With health probing off, the stranger stays eligible; its refusals become failed attempts
    // that the executor retries on the other nodes.
    options.probe_health = false;  // the stranger answers no probe either; let it refuse tasks
    const BatchResult batch = executor.run(tasks, options);

    EXPECT_EQ(batch.succeeded, 12);
    int ran = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const TaskResult& r = batch.results[i];
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.output["n"], static_cast<int>(i));
        // n4 is the stranger, the last node added.
        EXPECT_NE(r.node_id, "n4");
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const Json stats = workers[i]->stats();
        EXPECT_EQ(stats["refused"], 0);
        ran += stats["tasks"].get<int>();
    }
    // The task counts of the three accepting workers add up to exactly 12, so no task ran on two
    // of them.
    EXPECT_EQ(ran, 12);  // each task ran once
    const Json stranger = workers[3]->stats();
    EXPECT_EQ(stranger["tasks"], 0);
    EXPECT_GT(stranger["refused"].get<int>(), 0);
}

// The test worker started as the deploy files start a worker program
// (--worker-serve <port> --worker-token <t> --sandbox <p>) serves the wire
// protocol on that port behind that token.
TEST(ClusterHttpTransport, WorkerProgramStartedAsOnANode) {
    const auto vesko = testing::build_path("vesko");
    ASSERT_TRUE(std::filesystem::exists(vesko)) << vesko;
    TempDir dir;
    // The worker is started with the same flags the deploy files give a node's worker program, and
    // the env points it at the built vesko and a run mode.
    testing::WorkerServeStart start;
    start.port = testing::free_port();
    start.token = "node-token";
    start.sandbox = "build";
    start.env = {{"VESKO_WORKER_EXEC", vesko.string()}, {"VESKO_WORKER_RUN_MODE", "everything"},
                 {"HOME", dir.str()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"}};
    TestWorker worker(start);
    const NodeSpec node = http_node("n1", worker.address());
    const auto r = HttpTransport(0, "node-token").run(node, task("s", Json{{"command", "printf '[1,2]'"}}));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output, Json::array({1, 2}));
    EXPECT_EQ(HttpTransport().run(node, task("t")).error,
              "http transport: status 401: worker: missing or wrong worker token");
    // The worker's stats report the sandbox it was started with.
    EXPECT_EQ(worker.stats()["sandbox"], "build");
}

}  // namespace
}  // namespace vesko::cluster
