// The DAG scheduler's own cost: N no-op nodes as a chain, a fan-out (one
// root, N - 1 leaves) and a random DAG (up to three earlier dependencies per
// node), each run with W workers, beside Python's graphlib feeding a
// ThreadPoolExecutor of the same width on the same graphs in the same run
// (bench/dag_scheduler_ref.py): the rounds alternate between the two, and
// each side keeps its best. Then a graph of N no-op nodes grown at run time
// by expansion (each node adds two follow-ups until N exist; no Python
// counterpart: graphlib cannot grow a prepared graph), whose cost per node
// should not grow with N. Last, the makespan of a random DAG of sleeping
// nodes against its critical path and against total work / W.
//   build/bench/bench_dag_scheduler [workers=8] [rounds=5] [nodes=1024]
// bench/dag_scheduler.sh runs it at 1,024 and 10,000 nodes, 1 and 8 workers.
// Needs python3 (graphlib is in its standard library).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dag/scheduler.hpp"

namespace {

using vesko::dag::Node;

int kNodes = 1024;  // set from the command line

std::vector<Node> chain() {
    std::vector<Node> nodes(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        nodes[i].id = "n" + std::to_string(i);
        if (i > 0) nodes[i].depends_on = {"n" + std::to_string(i - 1)};
    }
    return nodes;
}

std::vector<Node> fan_out() {
    std::vector<Node> nodes(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        nodes[i].id = "n" + std::to_string(i);
        if (i > 0) nodes[i].depends_on = {"n0"};
    }
    return nodes;
}

std::vector<Node> random_dag(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Node> nodes(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        nodes[i].id = "n" + std::to_string(i);
        const int deps = i == 0 ? 0 : static_cast<int>(rng() % 4);
        for (int k = 0; k < deps; ++k) {
            std::string dep = "n" + std::to_string(rng() % i);
            if (std::find(nodes[i].depends_on.begin(), nodes[i].depends_on.end(), dep) == nodes[i].depends_on.end())
                nodes[i].depends_on.push_back(std::move(dep));
        }
    }
    return nodes;
}

void with_noop_tasks(std::vector<Node>& nodes) {
    for (Node& n : nodes) n.task = [](const vesko::dag::Inputs&) { return nlohmann::json(); };
}

// One run of the graph (its copy into the run is timed too: the caller of
// run hands over its list the same way).
double vesko_seconds(const std::vector<Node>& nodes, int workers) {
    vesko::dag::RunOptions options;
    options.max_concurrency = workers;
    options.max_nodes = std::max<std::size_t>(options.max_nodes, nodes.size());
    const auto start = std::chrono::steady_clock::now();
    const auto result = vesko::dag::run(nodes, options);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok) {
        std::fprintf(stderr, "run failed: %s\n", result.error.c_str());
        std::exit(1);
    }
    return s;
}

// One run of a single node that grows into kNodes by expansion: node k adds
// nodes 2k+1 and 2k+2 (those below kNodes), each depending on it.
double grown_seconds(int workers) {
    auto task = [](const vesko::dag::Inputs&) { return nlohmann::json(); };
    vesko::dag::RunOptions options;
    options.max_concurrency = workers;
    options.max_nodes = static_cast<std::size_t>(kNodes);
    options.expand = [task](const std::string& id, const nlohmann::json&) {
        const long k = std::atol(id.c_str() + 1);
        std::vector<Node> added;
        for (long child = 2 * k + 1; child <= 2 * k + 2 && child < kNodes; ++child) {
            added.emplace_back();
            added.back().id = "n" + std::to_string(child);
            added.back().depends_on = {id};
            added.back().task = task;
        }
        return added;
    };
    std::vector<Node> root(1);
    root[0].id = "n0";
    root[0].task = task;
    const auto start = std::chrono::steady_clock::now();
    const auto result = vesko::dag::run(root, options);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok || result.records.size() != static_cast<std::size_t>(kNodes)) {
        std::fprintf(stderr, "grown run failed: %s\n", result.error.c_str());
        std::exit(1);
    }
    return s;
}

void write_graph(const std::vector<Node>& nodes, const std::filesystem::path& graph) {
    std::ofstream out(graph);
    for (const Node& n : nodes) {
        out << n.id;
        for (const auto& d : n.depends_on) out << ' ' << d;
        out << '\n';
    }
}

// Best of `rounds` runs of the Python reference on the graph file.
double python_seconds(const std::filesystem::path& graph, int workers, int rounds) {
    const std::string script = std::string(VESKO_BENCH_SOURCE_DIR) + "/bench/dag_scheduler_ref.py";
    const std::string command = "python3 '" + script + "' '" + graph.string() + "' " + std::to_string(workers) + " " +
                                std::to_string(rounds);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buf[128] = {0};
    const bool got = std::fgets(buf, sizeof buf, pipe) != nullptr;
    const int status = ::pclose(pipe);
    if (!got || status != 0) {
        std::fprintf(stderr, "the python reference failed (status %d): is python3 installed?\n", status);
        std::exit(1);
    }
    return std::atof(buf);
}

}  // namespace

int main(int argc, char** argv) {
    const int workers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const auto dir = std::filesystem::temp_directory_path() / ("vesko-dag-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    if (argc > 3) kNodes = std::max(2, std::atoi(argv[3]));
    std::printf("%d no-op nodes, %d workers, best of %d interleaved rounds\n", kNodes, workers, rounds);
    std::printf("%-10s %14s %14s %8s\n", "graph", "vesko us/node", "python us/node", "ratio");
    struct Shape {
        const char* name;
        std::vector<Node> nodes;
    };
    std::vector<Shape> shapes = {{"chain", chain()}, {"fan-out", fan_out()}, {"random", random_dag(1)}};
    for (Shape& shape : shapes) {
        const auto graph = dir / "graph.txt";
        write_graph(shape.nodes, graph);
        with_noop_tasks(shape.nodes);
        double py = 1e9, ours = 1e9;
        for (int r = 0; r < rounds; ++r) {
            py = std::min(py, python_seconds(graph, workers, 1));
            ours = std::min(ours, vesko_seconds(shape.nodes, workers));
        }
        std::printf("%-10s %14.2f %14.2f %8.2f\n", shape.name, ours * 1e6 / kNodes, py * 1e6 / kNodes, ours / py);
    }

    {
        double best = 1e9;
        for (int r = 0; r < rounds; ++r) best = std::min(best, grown_seconds(workers));
        std::printf("%-10s %14.2f %14s\n", "grown", best * 1e6 / kNodes, "-");
    }

    // Makespan: 256 nodes sleeping 1..8 ms on a random DAG.
    std::mt19937 rng(2);
    std::vector<Node> sleepers = random_dag(3);
    sleepers.resize(256);
    for (Node& n : sleepers) {
        n.depends_on.erase(std::remove_if(n.depends_on.begin(), n.depends_on.end(),
                                          [](const std::string& d) { return std::stoi(d.substr(1)) >= 256; }),
                           n.depends_on.end());
    }
    std::int64_t work = 0;
    for (Node& n : sleepers) {
        n.estimated_ms = 1 + static_cast<std::int64_t>(rng() % 8);
        work += n.estimated_ms;
        const auto ms = n.estimated_ms;
        n.task = [ms](const vesko::dag::Inputs&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return nlohmann::json();
        };
    }
    vesko::dag::RunOptions options;
    options.max_concurrency = workers;
    const auto result = vesko::dag::run(sleepers, options);
    const double bound = std::max<double>(static_cast<double>(result.critical_path.length_ms),
                                          static_cast<double>(work) / workers);
    std::printf("\nmakespan of 256 sleeping nodes (1-8 ms) on %d workers: %lld ms; critical path %lld ms, "
                "work/W %.1f ms; makespan / max(both) = %.2f\n",
                workers, static_cast<long long>(result.duration_ms), static_cast<long long>(result.critical_path.length_ms),
                static_cast<double>(work) / workers, static_cast<double>(result.duration_ms) / bound);
    std::filesystem::remove_all(dir);
    return 0;
}
