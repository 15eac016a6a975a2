// The asynchronous transport against the Python test worker on loopback,
// over plain HTTP and over TLS with a test CA made by `openssl req`.
#include "cluster_asio/async_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "cluster_worker.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::cluster {
namespace {

using testing::TempDir;
using testing::TestWorker;

// Builds an http node with id n1; the address alone decides scheme, host and port, and
// max_parallel defaults to 3.
NodeSpec node_at(const std::string& address, std::int32_t max_parallel = 3) {
    NodeSpec n;
    n.id = "n1";
    n.transport = TransportKind::http;
    n.address = address;
    n.max_parallel = max_parallel;
    return n;
}

// Each task carries the same small payload and a 10 s deadline unless a test shortens it to force
// a read time-out.
TaskSpec task(std::string id, std::int32_t timeout_ms = 10000) {
    TaskSpec t;
    t.id = std::move(id);
    t.payload = {{"x", 1}};
    t.timeout_ms = timeout_ms;
    return t;
}

// Parsing runs with exceptions off, so a missing or partial stats file yields a discarded value,
// which the TLS test checks with is_discarded().
Json stats_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Json::parse(text, nullptr, false);
}

TEST(WorkerEndpoint, AddressTable) {
    struct Case { const char* address; bool valid; const char* host; const char* port; const char* origin; bool tls; };
    // Only lower-case http and https with a non-empty host parse. https without a port gets 443
    // and http gets 80. The origin always spells out the port, and any path or query is dropped.
    // The escaped host w%31 comes back as w1, and text after the port rejects the whole address.
    const Case cases[] = {
        {"http://w1:8787", true, "w1", "8787", "http://w1:8787", false},
        {"https://w1", true, "w1", "443", "https://w1:443", true},
        {"http://w1:80/x/y?q=1", true, "w1", "80", "http://w1:80", false},
        {"http://w1/", true, "w1", "80", "http://w1:80", false},
        {"http://w%31:9", true, "w1", "9", "http://w1:9", false},
        {"HTTP://w1:1", false, "", "", "", false},
        {"w1:8787", false, "", "", "", false},
        {"http://:8787", false, "", "", "", false},
        {"ssh://w1", false, "", "", "", false},
        {"http://w1:1 trailing", false, "", "", "", false},
    };
    for (const Case& c : cases) {
        auto endpoint = parse_worker_address(c.address);
        // An ASSERT here stops on a validity mismatch; invalid cases then skip the field checks.
        ASSERT_EQ(endpoint.has_value(), c.valid) << c.address;
        if (!c.valid) continue;
        EXPECT_EQ(endpoint->host, c.host) << c.address;
        EXPECT_EQ(endpoint->port, c.port) << c.address;
        EXPECT_EQ(endpoint->origin, c.origin) << c.address;
        EXPECT_EQ(endpoint->tls, c.tls) << c.address;
    }
}

TEST(AsioHttpTransport, PooledConnectionsRepliesAndBatches) {
    TempDir dir;
    TestWorker worker(Json{{"echo", true}}, dir / "w");
    ASSERT_TRUE(worker.started());
    AsioHttpTransport transport;
    const NodeSpec node = node_at(worker.address());
    for (int i = 0; i < 5; ++i) {
        TaskResult r = transport.run(node, task("t" + std::to_string(i)));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.output["task"]["id"], "t" + std::to_string(i));
        EXPECT_EQ(r.output["content_type"], "application/json");
    }
    EXPECT_EQ(transport.health(node).state, NodeState::online);
    // The worker's own counters: tasks counts deliveries, and connections counts accepted sockets,
    // including the one stats() itself opens.
    const Json stats = worker.stats();
    EXPECT_EQ(stats["tasks"], 5);
    // Five tasks and a probe over one kept-alive connection (stats adds its own).
    EXPECT_EQ(stats["connections"], 2);
    // After five runs and one probe, exactly one connection should be idle in the pool, keyed by
    // the worker's origin with its port.
    EXPECT_EQ(transport.idle_count("http://127.0.0.1:" + std::to_string(worker.port())), 1u);

    std::vector<TaskSpec> tasks;
    for (int i = 0; i < 10; ++i) tasks.push_back(task("b" + std::to_string(i)));
    tasks[4].id = "bad\xff";  // cannot be serialised: fails alone
    // With limit 1 the batch still returns ten results in task order; only the unserialisable task
    // fails, with a transport error, and the other nine succeed.
    auto results = transport.run_batch(node, tasks, 1);
    ASSERT_EQ(results.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(results[i].task_id, tasks[i].id);
        EXPECT_EQ(results[i].ok, i != 4) << i << results[i].error;
    }
    EXPECT_EQ(results[4].error.rfind("asio transport error: ", 0), 0u) << results[4].error;
    // Limit 0 on the four valid tasks must also succeed throughout.
    results = transport.run_batch(node, std::vector<TaskSpec>(tasks.begin(), tasks.begin() + 4), 0);
    for (const auto& r : results) EXPECT_TRUE(r.ok) << r.error;

    // Requests always go to the fixed paths, whatever path the address has.
    EXPECT_TRUE(transport.run(node_at(worker.address() + "/elsewhere"), task("p")).ok);

    // Each canned reply must fail the task. A non-200 status puts the status and body in the
    // error, a non-JSON 200 body gives a parse error, and a 200 body of {} fails with output kept
    // as an empty object. The empty error_start accepts any message, because substr(0, 0) is
    // always empty.
    struct Reply { int status; const char* body; std::string error_start; };
    for (const Reply& c : {Reply{503, "overloaded", "asio transport: status 503: overloaded"},
                           Reply{200, "not json", "asio transport: bad result JSON: "},
                           Reply{200, "{}", ""}}) {
        // Each fixed worker gets its own directory, named from its status and body.
        TestWorker fixed(Json{{"reply", {{"status", c.status}, {"body", c.body}}}}, dir / ("r" + std::to_string(c.status) + c.body));
        ASSERT_TRUE(fixed.started());
        // The single-task path and the batch path must give the same failure for the same reply.
        for (bool batch : {false, true}) {
            const NodeSpec n = node_at(fixed.address());
            TaskResult r = batch ? transport.run_batch(n, {task("r")}, 1).at(0) : transport.run(n, task("r"));
            EXPECT_FALSE(r.ok) << c.body;
            EXPECT_EQ(r.error.substr(0, c.error_start.size()), c.error_start) << c.body << ": " << r.error;
            if (c.error_start.empty()) {
                EXPECT_EQ(r.output, Json::object());
            }
        }
    }
    // An ssh address is rejected with the address quoted in the error, and an empty batch to it
    // returns no results instead of an error result.
    TaskResult ssh = transport.run(node_at("ssh://h"), task("s"));
    EXPECT_EQ(ssh.error, "asio transport: unsupported address (need http/https): ssh://h");
    EXPECT_TRUE(transport.run_batch(node_at("ssh://h"), {}, 0).empty());
}

TEST(AsioHttpTransport, WorkerTokenSent) {
    TempDir dir;
    std::ofstream(dir / "token") << "tok-123";
    TestWorker worker(Json{{"echo", true}, {"token_file", (dir / "token").string()}}, dir / "w");
    ASSERT_TRUE(worker.started());
    const NodeSpec node = node_at(worker.address());
    // The third constructor argument is the token sent to the worker, which reads the expected
    // value from its token_file; a mismatch is refused with status 401.
    EXPECT_TRUE(AsioHttpTransport(0, true, "tok-123").run(node, task("a")).ok);
    TaskResult refused = AsioHttpTransport(0, true, "wrong").run(node, task("b"));
    EXPECT_EQ(refused.error.rfind("asio transport: status 401", 0), 0u) << refused.error;
}

// A worker that drops every connection after its reply: the next task finds
// its pooled connection closed and goes out on a new one, sent once.
TEST(AsioHttpTransport, StaleIdleConnectionNeverCarriesATask) {
    TempDir dir;
    // close_after_reply makes the worker drop each connection right after it answers, so every
    // pooled connection goes stale.
    TestWorker worker(Json{{"echo", true}, {"close_after_reply", true}}, dir / "w");
    ASSERT_TRUE(worker.started());
    AsioHttpTransport transport;
    const NodeSpec node = node_at(worker.address());
    for (int i = 0; i < 3; ++i) {
        TaskResult r = transport.run(node, task("t" + std::to_string(i)));
        EXPECT_TRUE(r.ok) << r.error;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the worker's close arrive
    }
    auto results = transport.run_batch(node, {task("b0"), task("b1")}, 1);
    for (const auto& r : results) EXPECT_TRUE(r.ok) << r.error;
    // Three single tasks plus two batch tasks make 5. An equal count shows none was sent twice
    // after meeting a closed pooled connection.
    EXPECT_EQ(worker.stats()["tasks"], 5);
}

// A read time-out on a pooled connection: the task was delivered, so it is
// not sent again; the worker sees it once.
TEST(AsioHttpTransport, ReadTimeoutNeverRetried) {
    TempDir dir;
    // The worker holds each reply 1500 ms, while each task below allows only 300 ms.
    TestWorker worker(Json{{"echo", true}, {"delay_ms", 1500}}, dir / "w");
    ASSERT_TRUE(worker.started());
    AsioHttpTransport transport;
    const NodeSpec slow = node_at(worker.address());
    for (bool batch : {false, true}) {
        // The probe leaves a connection pooled, so the timed-out task travels on a pooled
        // connection.
        ASSERT_EQ(transport.health(slow).state, NodeState::online);  // pools a connection
        const Json before = worker.stats();
        TaskResult r = batch ? transport.run_batch(slow, {task("late", 300)}, 1).at(0) : transport.run(slow, task("late", 300));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind("asio transport error: ", 0), 0u) << r.error;
        // Under 1400 ms shows the 300 ms deadline ended the wait; otherwise the call would have
        // waited out the 1500 ms reply.
        EXPECT_LT(r.elapsed_ms, 1400);
        // Sleeping past the worker's delay lets any resend arrive before counting; the worker must
        // have received the task exactly once.
        std::this_thread::sleep_for(std::chrono::milliseconds(1700));
        EXPECT_EQ(worker.stats()["tasks"].get<int>() - before["tasks"].get<int>(), 1) << "batch " << batch;
    }
}

// Two calls block on a worker that holds replies for 20 s. Once the io thread ends, both must
// return within 5 s with the same error, and later calls and health must see it dead too.
TEST(AsioHttpTransport, IoThreadDeathFailsCallsAtOnce) {
    TempDir dir;
    std::filesystem::create_directories(dir / "started");
    // The worker writes a file named by each task id into started_dir when the task arrives. The
    // wait loop below polls for both files so the failure hits calls that are in flight.
    TestWorker worker(Json{{"echo", true}, {"delay_ms", 20000}, {"started_dir", (dir / "started").string()}}, dir / "w");
    ASSERT_TRUE(worker.started());
    AsioHttpTransport transport;
    const NodeSpec node = node_at(worker.address());
    auto pending = std::async(std::launch::async, [&] { return transport.run(node, task("stuck", 60000)); });
    auto batch = std::async(std::launch::async, [&] { return transport.run_batch(node, {task("b", 60000)}, 1); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!std::filesystem::exists(dir / "started/stuck") || !std::filesystem::exists(dir / "started/b")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // However many failures are injected, io_alive() afterwards shows the io thread has ended.
    for (int i = 0; i < 3; ++i) transport.inject_io_failure();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(batch.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(pending.get().error, "asio transport error: io thread ended");
    EXPECT_EQ(batch.get().at(0).error, "asio transport error: io thread ended");
    EXPECT_FALSE(transport.io_alive());
    // A call made after the thread ended fails at once with the same error, instead of hanging.
    EXPECT_EQ(transport.run(node, task("later")).error, "asio transport error: io thread ended");
    EXPECT_EQ(transport.health(node).state, NodeState::offline);
}

// A test CA and two server certificates: one for localhost and 127.0.0.1,
// one for another name.
class AsioTls : public ::testing::Test {
protected:
    // Builds, once for the suite, a self-signed CA and two keys signed by it, whose subjectAltName
    // comes from the .ext files. The build stops at the first failing step, and the combined
    // output is shown. SSL_CERT_FILE then points at the CA, so default verification trusts it.
    static void SetUpTestSuite() {
        ASSERT_TRUE(testing::have_program("openssl")) << "openssl is missing: run scripts/setup.sh";
        // Allocated on the heap so the directory outlives each test until TearDownTestSuite
        // deletes it.
        dir_ = new TempDir();
        // Quoted because the directory path is pasted into a shell command.
        const std::string d = testing::sh_quote(dir_->str());
        auto make = testing::run_command(
            "cd " + d + " && exec 2>&1 && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=vesko-test-ca && "
            "for n in good wrong; do openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n; done && "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > good.ext && "
            "printf 'subjectAltName=DNS:elsewhere.example\\n' > wrong.ext && "
            "for n in good wrong; do openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out $n.pem -days 2 -extfile $n.ext; done");
        ASSERT_EQ(make.status, 0) << make.out;
        ::setenv("SSL_CERT_FILE", (dir_->path() / "ca.pem").c_str(), 1);
    }
    // Unsets the variable before deleting the directory that holds the CA it names.
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        delete dir_;
        dir_ = nullptr;
    }
    // Worker config for one certificate pair; the worker writes its counters to the given stats
    // file, which the test reads after the run.
    static Json tls_config(const std::string& name, const std::filesystem::path& stats) {
        return Json{{"echo", true},
                    {"stats_file", stats.string()},
                    {"tls", {{"cert", (dir_->path() / (name + ".pem")).string()},
                             {"key", (dir_->path() / (name + ".key")).string()}}}};
    }
    static TempDir* dir_;
};
TempDir* AsioTls::dir_ = nullptr;

TEST_F(AsioTls, HostNameVerifiedAndConnectionsReused) {
    TempDir dir;
    TestWorker good(tls_config("good", dir / "good.json"), dir / "g");
    TestWorker wrong(tls_config("wrong", dir / "wrong.json"), dir / "x");
    ASSERT_TRUE(good.started() && wrong.started());
    AsioHttpTransport transport;
    // Both spellings match the good certificate's DNS or IP name, and each is its own origin with
    // its own pooled connection.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        const NodeSpec node = node_at("https://" + std::string(host) + ":" + std::to_string(good.port()));
        for (int i = 0; i < 3; ++i) {
            TaskResult r = transport.run(node, task("t"));
            ASSERT_TRUE(r.ok) << host << ": " << r.error;
        }
        auto results = transport.run_batch(node, {task("a"), task("b")}, 1);
        for (const auto& r : results) EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(transport.health(node).state, NodeState::online);
    }
    // One connection per origin carried its three tasks, batch and probe.
    Json stats = stats_file(dir / "good.json");
    // Three single tasks plus two batch tasks per host, over two hosts, make 10.
    EXPECT_EQ(stats["tasks"], 10);
    EXPECT_EQ(stats["connections"], 2);

    // The wrong certificate names only elsewhere.example, so verification for localhost must fail.
    const NodeSpec misnamed = node_at("https://localhost:" + std::to_string(wrong.port()));
    TaskResult refused = transport.run(misnamed, task("w"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.rfind("asio transport error: ", 0), 0u) << refused.error;
    EXPECT_EQ(transport.health(misnamed).state, NodeState::offline);
    EXPECT_EQ(transport.run_batch(misnamed, {task("w2")}, 1).at(0).ok, false);
    // A stats file that is absent or does not parse shows that no request reached the wrong worker
    // before the failure.
    EXPECT_TRUE(stats_file(dir / "wrong.json").is_discarded()) << "the worker saw a request";
    // Without peer verification the same worker is reached.
    EXPECT_TRUE(AsioHttpTransport(0, false).run(misnamed, task("w3")).ok);
}

}  // namespace
}  // namespace vesko::cluster
