// HTTP workers on another "host": a coordinator namespace and a worker
// namespace joined by a veth pair (198.18.0.1 and 198.18.0.2, the
// benchmarking range; neither namespace has a route anywhere else). The
// executor runs in a child process that enters the coordinator namespace, so
// the machine's own network is never touched.
//
// Needs root and network namespaces; the delay and loss cases also need the
// kernel's netem queue. Where these are missing the tests say so and skip.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cluster/executor.hpp"
#include "cluster/http_transport.hpp"
#include "cluster_worker.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::cluster {
namespace {

using testing::run_command;
using testing::TempDir;
using testing::TestWorker;

constexpr const char* kCoordinatorAddress = "198.18.0.1";
constexpr const char* kWorkerAddress = "198.18.0.2";

// Two namespaces and the veth pair between them, removed when the object goes.
class NamespacePair {
public:
    NamespacePair() {
        const std::string id = std::to_string(::getpid() % 100000) + "x" + std::to_string(serial());
        coordinator_ = "vc" + id;
        worker_ = "vw" + id;
        link_c_ = "vc" + id;  // interface names stay within 15 bytes
        link_w_ = "vw" + id;
        const std::string script =
            "set -e; ip netns add " + coordinator_ + "; ip netns add " + worker_ + "; ip link add " + link_c_ +
            " type veth peer name " + link_w_ + "; ip link set " + link_c_ + " netns " + coordinator_ +
            "; ip link set " + link_w_ + " netns " + worker_ + "; " + in_coordinator("ip addr add " +
            std::string(kCoordinatorAddress) + "/30 dev " + link_c_) + "; " + in_worker("ip addr add " +
            std::string(kWorkerAddress) + "/30 dev " + link_w_) + "; " + in_coordinator("ip link set lo up") + "; " +
            in_worker("ip link set lo up") + "; " + in_coordinator("ip link set " + link_c_ + " up") + "; " +
            in_worker("ip link set " + link_w_ + " up");
        const auto made = run_command("(" + script + ") 2>&1");
        ok_ = made.status == 0;
        problem_ = made.out;
    }
    ~NamespacePair() {
        run_command("ip netns del " + coordinator_ + " >/dev/null 2>&1; ip netns del " + worker_ + " >/dev/null 2>&1");
    }
    bool ok() const { return ok_; }
    const std::string& problem() const { return problem_; }
    std::string in_coordinator(const std::string& command) const { return "ip netns exec " + coordinator_ + " " + command; }
    std::string in_worker(const std::string& command) const { return "ip netns exec " + worker_ + " " + command; }
    std::vector<std::string> coordinator_launcher() const { return {"ip", "netns", "exec", coordinator_}; }
    std::vector<std::string> worker_launcher() const { return {"ip", "netns", "exec", worker_}; }
    const std::string& coordinator() const { return coordinator_; }
    // The worker end of the link, inside the worker namespace.
    const std::string& worker_link() const { return link_w_; }

private:
    static int serial() {
        static int n = 0;
        return ++n;
    }
    std::string coordinator_, worker_, link_c_, link_w_;
    bool ok_ = false;
    std::string problem_;
};

// Why these tests cannot run here; empty when they can.
std::string namespaces_missing() {
    if (::geteuid() != 0) return "network namespace tests need root (they create namespaces and veth links)";
    if (!testing::have_program("ip")) return "network namespace tests need iproute2 (scripts/setup.sh installs it)";
    return {};
}

// Runs the tasks in a child that enters the coordinator namespace; the
// batch comes back as JSON through a pipe. Bounded by `limit`.
Json run_in_coordinator(const NamespacePair& ns, const FleetSpec& fleet, const std::vector<TaskSpec>& tasks,
                        std::chrono::seconds limit) {
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int netns = ::open(("/run/netns/" + ns.coordinator()).c_str(), O_RDONLY | O_CLOEXEC);
        std::string out = "null";
        if (netns >= 0 && ::setns(netns, CLONE_NEWNET) == 0) {
            Executor executor(fleet, std::make_shared<HttpTransport>());
            out = executor.run(tasks, ExecutorOptions{}).to_json().dump();
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            exited = true;
            while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(fds[0]);
    return Json::parse(text, nullptr, false);
}

NodeSpec plain_http_node(std::string id, std::string address) {
    NodeSpec n;
    n.id = std::move(id);
    n.transport = TransportKind::http;
    n.address = std::move(address);
    return n;
}

TaskSpec echo_task(std::string id, std::int32_t timeout_ms) {
    TaskSpec t;
    t.id = std::move(id);
    t.timeout_ms = timeout_ms;
    t.max_attempts = 2;
    return t;
}

struct ClusterNetns : ::testing::Test {
    void SetUp() override {
        if (const std::string missing = namespaces_missing(); !missing.empty()) GTEST_SKIP() << missing;
        ns = std::make_unique<NamespacePair>();
        if (!ns->ok()) GTEST_SKIP() << "network namespaces are not available here: " << ns->problem();
    }
    std::unique_ptr<NamespacePair> ns;
    TempDir dir;
};

// The remote worker's link goes down while it holds the task: the request
// times out and the executor runs the task on the coordinator's own worker.
TEST_F(ClusterNetns, NodeCutOffIsRetriedOnAnotherNode) {
    std::filesystem::create_directories(dir / "started");
    // The delay gives the cutter time to take the link down on a loaded
    // machine; it stays below the task's 3000 ms limit.
    TestWorker far(Json{{"host", kWorkerAddress}, {"echo", true}, {"name", "far"}, {"delay_ms", 2000},
                        {"started_dir", (dir / "started").string()}},
                   dir / "far", ns->worker_launcher());
    TestWorker near(Json{{"echo", true}, {"name", "near"}}, dir / "near", ns->coordinator_launcher());
    ASSERT_TRUE(far.started() && near.started());
    FleetSpec fleet;
    fleet.nodes = {plain_http_node("far", far.address(kWorkerAddress)), plain_http_node("near", near.address())};

    std::thread cutter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(dir / "started" / "cut")) {
                run_command(ns->in_worker("ip link set " + ns->worker_link() + " down"));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const Json batch = run_in_coordinator(*ns, fleet, {echo_task("cut", 3000)}, std::chrono::seconds(40));
    cutter.join();
    ASSERT_TRUE(batch.is_object()) << batch.dump();
    const Json& r = batch["results"][0];
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["node_id"], "near");
    EXPECT_EQ(r["attempts"], 2);
    EXPECT_EQ(r["output"]["worker"], "near");
}

// Delay and loss on the worker's link: a reply slower than the task's limit
// and a link that drops everything are both time-outs; with a limit above
// the delay the task completes.
TEST_F(ClusterNetns, NetemDelayAndLoss) {
    const auto probe = run_command(ns->in_worker("tc qdisc add dev " + ns->worker_link() + " root netem delay 600ms") + " 2>&1");
    if (probe.status != 0) GTEST_SKIP() << "netem is not available in this kernel (tc: " << probe.out << ")";
    TestWorker far(Json{{"host", kWorkerAddress}, {"echo", true}, {"name", "far"}}, dir / "far", ns->worker_launcher());
    ASSERT_TRUE(far.started());
    FleetSpec fleet;
    fleet.nodes = {plain_http_node("far", far.address(kWorkerAddress))};

    TaskSpec slow = echo_task("slow", 1000);
    slow.max_attempts = 1;
    TaskSpec patient = echo_task("patient", 10000);
    patient.max_attempts = 1;
    Json batch = run_in_coordinator(*ns, fleet, {slow, patient}, std::chrono::seconds(40));
    ASSERT_TRUE(batch.is_object()) << batch.dump();
    EXPECT_EQ(batch["results"][0]["error"], "http transport error: timeout");
    EXPECT_EQ(batch["results"][1]["ok"], true) << batch["results"][1].dump();

    run_command(ns->in_worker("tc qdisc change dev " + ns->worker_link() + " root netem loss 100%"));
    batch = run_in_coordinator(*ns, fleet, {slow}, std::chrono::seconds(40));
    ASSERT_TRUE(batch.is_object()) << batch.dump();
    EXPECT_EQ(batch["results"][0]["ok"], false);
    EXPECT_EQ(batch["results"][0]["error"], "http transport error: timeout");
}

}  // namespace
}  // namespace vesko::cluster
