// Throughput of cluster tasks over loopback HTTP workers, beside GNU parallel
// running the same shell tasks in the same run.
//
// For 1, 4 and 16 workers (each a test worker that runs every task with
// `vesko --worker-exec`, one task at a time) the executor runs M shell tasks
// through the HTTP transport with a worker token. The same M tasks then run
// under `parallel -j N`, once as the bare shell command and once as
// `vesko --worker-exec` reading the task, so the table separates the cost of
// the worker process from the cost of the HTTP hop and the executor; a first
// row starts the worker process back to back from here, the floor of a task.
//
//   tasks/s        M / wall time
//   per-task ms    wall time x N / M: how long one slot spends per task
//
// Usage: bench_cluster_http [tasks per worker count, default 96]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cluster/executor.hpp"
#include "cluster/http_transport.hpp"
#include "platform/subprocess.hpp"
#include "cluster_worker.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace {

using vesko::cluster::Json;
namespace vt = vesko::testing;

constexpr const char* kCommand = "printf 1";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Row {
    std::string what;
    int workers = 0;
    int tasks = 0;
    double wall_s = 0;
    int failed = 0;
};

Row run_cluster(int workers, int tasks, const std::filesystem::path& vesko, const vt::TempDir& dir) {
    Row row{"cluster over HTTP", workers, tasks};
    vt::write_text(dir / "token", "bench-token");
    std::vector<std::unique_ptr<vt::ClusterWorkerProcess>> procs;
    vesko::cluster::FleetSpec fleet;
    for (int i = 0; i < workers; ++i) {
        procs.push_back(std::make_unique<vt::ClusterWorkerProcess>(
            Json{{"exec", {vesko.string(), "--worker-exec", "--run-mode", "everything"}},
                 {"env", {{"HOME", (dir / "home").string()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"}}},
                 {"cwd", (dir / "project").string()},
                 {"token_file", (dir / "token").string()}},
            dir / ("w" + std::to_string(workers) + "-" + std::to_string(i))));
        if (!procs.back()->started()) {
            std::fprintf(stderr, "bench: %s\n", procs.back()->problem().c_str());
            std::exit(1);
        }
        vesko::cluster::NodeSpec node;
        node.id = "w" + std::to_string(i);
        node.transport = vesko::cluster::TransportKind::http;
        node.address = procs.back()->address();
        node.max_parallel = 1;
        fleet.nodes.push_back(node);
    }
    std::vector<vesko::cluster::TaskSpec> list;
    for (int i = 0; i < tasks; ++i) {
        vesko::cluster::TaskSpec t;
        t.id = "t" + std::to_string(i);
        t.kind = "shell";
        t.payload = Json{{"command", kCommand}};
        list.push_back(std::move(t));
    }
    vesko::cluster::Executor executor(fleet, std::make_shared<vesko::cluster::HttpTransport>(0, "bench-token"));
    vesko::cluster::ExecutorOptions options;
    options.max_workers = workers;
    const auto start = std::chrono::steady_clock::now();
    const auto batch = executor.run(list, options);
    row.wall_s = seconds_since(start);
    row.failed = batch.failed + batch.unschedulable;
    return row;
}

Row run_parallel(const std::string& what, int workers, int tasks, const std::string& job) {
    Row row{what, workers, tasks};
    const std::string command = "seq " + std::to_string(tasks) + " | parallel --will-cite -N0 -j " +
                                std::to_string(workers) + " " + vt::sh_quote(job) + " >/dev/null";
    const auto start = std::chrono::steady_clock::now();
    const auto result = vt::run_command(command);
    row.wall_s = seconds_since(start);
    row.failed = result.status == 0 ? 0 : tasks;
    return row;
}

// The floor: the same worker process started back to back by this program.
Row run_direct(int tasks, const std::filesystem::path& vesko, const vt::TempDir& dir, const std::string& task_json) {
    Row row{"direct: vesko --worker-exec", 1, tasks};
    vesko::subprocess::Options options;
    options.argv = {vesko.string(), "--worker-exec", "--run-mode", "everything"};
    options.cwd = (dir / "project").string();
    options.env = {{"HOME", (dir / "home").string()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"}};
    options.stdin_data = task_json;
    options.timeout_ms = 60000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < tasks; ++i) {
        const auto run = vesko::subprocess::run(options);
        if (!run || run->exit_code != 0) ++row.failed;
    }
    row.wall_s = seconds_since(start);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const int tasks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 96;
    if (!vt::have_program("parallel") || !vt::have_program("python3")) {
        std::fprintf(stderr, "bench: needs GNU parallel and python3 (scripts/setup.sh installs them)\n");
        return 1;
    }
    const std::filesystem::path vesko = vt::build_path("vesko");
    vt::TempDir dir;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "project");
    const std::string task_json = Json{{"id", "p"}, {"kind", "shell"}, {"payload", {{"command", kCommand}}}}.dump();
    const std::string worker_job = "cd " + vt::sh_quote((dir / "project").string()) + " && printf '%s' " +
                                   vt::sh_quote(task_json) + " | HOME=" + vt::sh_quote((dir / "home").string()) +
                                   " VESKO_TRACE_OFF=1 VESKO_DUMP_OFF=1 " + vt::sh_quote(vesko.string()) +
                                   " --worker-exec --run-mode everything";

    std::vector<Row> rows;
    rows.push_back(run_direct(tasks, vesko, dir, task_json));
    for (int workers : {1, 4, 16}) {
        rows.push_back(run_cluster(workers, tasks, vesko, dir));
        rows.push_back(run_parallel("parallel: sh -c", workers, tasks, std::string("sh -c ") + vt::sh_quote(kCommand)));
        rows.push_back(run_parallel("parallel: vesko --worker-exec", workers, tasks, worker_job));
    }
    std::printf("%-32s %7s %6s %9s %10s %12s %7s\n", "runner", "workers", "tasks", "wall s", "tasks/s", "per-task ms",
                "failed");
    for (const auto& r : rows) {
        std::printf("%-32s %7d %6d %9.3f %10.1f %12.2f %7d\n", r.what.c_str(), r.workers, r.tasks, r.wall_s,
                    r.tasks / r.wall_s, r.wall_s * 1000.0 * r.workers / r.tasks, r.failed);
    }
    return 0;
}
