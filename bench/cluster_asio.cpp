// Requests per second of the asynchronous cluster transport over 1 and 64
// pooled connections, beside `curl --parallel` posting the same task to the
// same loopback test worker in the same run.
//
//   asio x1     N tasks one after another through run(): one kept-alive connection
//   asio x64    N tasks through run_batch with 64 coroutines: up to 64 connections
//   curl x1/x64 the same N POSTs from one `curl --parallel --parallel-max K` process
//
// The worker (tests/support/cluster_worker.py, Python's threading HTTP
// server) answers each task with an echo, so the figures are bounded by the
// worker; the point is the transport beside a standard client against it.
//
// Usage: bench_cluster_asio [requests per row, default 2000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cluster_asio/async_transport.hpp"
#include "cluster/wire.hpp"
#include "cluster_worker.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace {

using vesko::cluster::Json;
namespace vt = vesko::testing;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

vesko::cluster::TaskSpec make_task(int i) {
    vesko::cluster::TaskSpec task;
    task.id = "t" + std::to_string(i);
    task.kind = "shell";
    task.payload = {{"command", "printf 1"}};
    return task;
}

void print_row(const char* what, int n, double wall, int failed) {
    std::printf("  %-10s %6d requests  %8.3f s  %9.0f req/s  failed %d\n", what, n, wall, n / wall, failed);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    if (!vt::have_program("curl")) {
        std::fprintf(stderr, "bench_cluster_asio: curl is missing (scripts/setup.sh installs it)\n");
        return 1;
    }
    vt::TempDir dir;
    vt::ClusterWorkerProcess worker(Json{{"echo", true}}, dir / "w");
    if (!worker.started()) {
        std::fprintf(stderr, "bench_cluster_asio: %s\n", worker.problem().c_str());
        return 1;
    }
    vesko::cluster::NodeSpec node;
    node.id = "w";
    node.transport = vesko::cluster::TransportKind::http;
    node.address = worker.address();
    std::vector<vesko::cluster::TaskSpec> tasks;
    for (int i = 0; i < n; ++i) tasks.push_back(make_task(i));

    std::printf("bench_cluster_asio: %d requests per row against %s\n", n, node.address.c_str());
    vesko::cluster::AsioHttpTransport transport;
    {
        auto start = std::chrono::steady_clock::now();
        int failed = 0;
        for (const auto& task : tasks) failed += transport.run(node, task).ok ? 0 : 1;
        print_row("asio x1", n, seconds_since(start), failed);
    }
    {
        auto start = std::chrono::steady_clock::now();
        int failed = 0;
        for (const auto& r : transport.run_batch(node, tasks, 64)) failed += r.ok ? 0 : 1;
        print_row("asio x64", n, seconds_since(start), failed);
    }
    // curl: one config file of N POSTs of the same body.
    const std::string body = vesko::cluster::wire::encode_task(tasks[0]);
    vt::write_text(dir / "body.json", body);
    {
        // Options apply to every URL; each URL has its own output.
        std::ofstream config(dir / "curl.cfg");
        config << "data-binary = \"@" << (dir / "body.json").string() << "\"\n"
               << "header = \"Content-Type: application/json\"\n"
               << "write-out = \"%{http_code}\\n\"\n";
        for (int i = 0; i < n; ++i) config << "url = \"" << node.address << "/v1/task\"\noutput = \"/dev/null\"\n";
    }
    for (int width : {1, 64}) {
        auto start = std::chrono::steady_clock::now();
        auto r = vt::run_command("curl -s --no-progress-meter --parallel --parallel-max " + std::to_string(width) +
                                 " -K " + vt::sh_quote((dir / "curl.cfg").string()) + " 2>/dev/null");
        const double wall = seconds_since(start);
        int ok = 0;
        for (std::size_t at = 0; (at = r.out.find("200\n", at)) != std::string::npos; at += 4) ++ok;
        print_row(width == 1 ? "curl x1" : "curl x64", n, wall, n - ok);
    }
    return 0;
}
