// Dynamic expansion: what follow-ups are merged, how they are wired, and the
// refusal texts.
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "scheduler_support.hpp"

namespace {

using namespace dagtest;
using nlohmann::json;
using namespace std::chrono_literals;

// Exercises the scheduler's dynamic expansion. After a node finishes, the expand callback in
// RunOptions gets its id and output and may return follow-up nodes, and run_bounded merges them
// into the running graph. A table of refused lists checks each error text, and checks that a
// refusal fails the run before any follow-up task starts. Gated nodes check that follow-ups can
// wire to finished and still-running nodes and then lead the critical path. Other tests cover
// empty lists, a throwing callback, restored results that expand again, and many workers expanding
// at once; the helper builds count nodes named prefix plus index, all sharing deps.
std::vector<Node> numbered(const std::string& prefix, std::size_t count, std::vector<std::string> deps = {}) {
    std::vector<Node> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(node(prefix + std::to_string(i), deps));
    return out;
}

TEST(DagExpansion, RefusalsFailTheRun) {
    struct Case {
        const char* name;
        std::size_t graph_size;  // nodes besides the expanding root
        std::vector<Node> added;
        std::string expected;  // "" when accepted
    };
    // Two nodes with the same id in one returned list, so the refusal names t rather than an id
    // already in the graph.
    std::vector<Node> twins = {node("t"), node("t")};
    // p and q depend on each other, so neither dependency is unknown and only the cycle check can
    // refuse the list.
    std::vector<Node> loop = {node("p", {"q"}), node("q", {"p"})};
    // The caps show in the pairs. 128 follow-ups from one node pass and 129 fail. 1 root + 999 +
    // 24 = 1024 nodes pass, while 25 follow-ups make 1025 and fail.
    const std::vector<Case> cases = {
        {"129 from one node", 0, numbered("x", 129), "dynamic expansion exceeds per-node cap"},
        {"128 from one node", 0, numbered("x", 128), ""},
        {"past the graph cap", 999, numbered("x", 25), "dynamic expansion exceeds graph node cap"},
        {"up to the graph cap", 999, numbered("x", 24), ""},
        {"empty id", 0, {node("ok1"), node("")}, "dynamic expansion contains empty node id"},
        {"id already in the graph", 0, {node("root")}, "dynamic expansion duplicates node id: root"},
        {"id twice in one list", 0, twins, "dynamic expansion duplicates node id: t"},
        {"unknown dependency", 0, {node("f", {"nowhere"})}, "dynamic node 'f' depends on unknown node 'nowhere'"},
        {"cycle among new nodes", 0, loop, "dynamic expansion invalid: cycle detected in DAG"},
        {"self dependency", 0, {node("s", {"s"})}, "dynamic expansion invalid: node 's' depends on itself"},
    };
    for (const Case& c : cases) {
        std::vector<Node> nodes = {node("root")};
        // The extra nodes depend on root, so they are already in the graph and count toward the
        // graph cap when root expands.
        for (Node& n : numbered("g", c.graph_size, {"root"})) nodes.push_back(std::move(n));
        std::atomic<int> added_runs{0};
        std::vector<Node> added = c.added;
        // Each follow-up counts its runs, so a refused list can be shown to have started none of
        // its tasks.
        for (Node& n : added) {
            n.task = [&added_runs](const vesko::dag::Inputs&) {
                ++added_runs;
                return json();
            };
        }
        RunOptions options;
        options.max_concurrency = 4;
        // Only root expands; the empty list from every other node adds nothing.
        options.expand = [&](const std::string& id, const json&) {
            return id == "root" ? added : std::vector<Node>{};
        };
        auto r = run_bounded(nodes, options);
        if (c.expected.empty()) {
            EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
            // One record per original node and per accepted follow-up.
            EXPECT_EQ(r.records.size(), nodes.size() + c.added.size()) << c.name;
        } else {
            EXPECT_FALSE(r.ok) << c.name;
            EXPECT_EQ(r.error, c.expected) << c.name;
            // A refused list fails the whole run: none of its tasks ran, and the root that
            // produced it still has a record, with status 2 as in the throwing-callback test.
            EXPECT_EQ(added_runs.load(), 0) << c.name;
            ASSERT_NE(record_of(r, "root"), nullptr) << c.name;
            EXPECT_EQ(record_of(r, "root")->status, 2) << c.name;
        }
    }
}

TEST(DagExpansion, FollowUpsWireAgainstFinishedAndRunningNodes) {
    // slow blocks on this gate until on_root opens it, so slow is still running when root's
    // follow-ups are merged.
    Gate slow_release;
    Arrivals slow_started;
    std::vector<std::string> seen_inputs;
    std::mutex mutex;
    Node slow = node("slow", {}, [&](const vesko::dag::Inputs&) {
        slow_started.arrive();
        slow_release.wait();
        return json("slow out");
    });
    Node root = node("root", {}, [&](const vesko::dag::Inputs&) {
        // root returns only after slow has started, so root's expansion always happens while slow
        // is in flight.
        slow_started.wait_for(1);
        return json("root out");
    });
    RunOptions options;
    // slow holds a worker while blocked, so another must be free for on_root to run and release
    // it.
    options.max_concurrency = 3;
    options.expand = [&](const std::string& id, const json& output) {
        if (id != "root") return std::vector<Node>{};
        // expand receives the finishing node's own output.
        EXPECT_EQ(output, "root out");
        Node on_root = node("on_root", {"root"}, [&](const vesko::dag::Inputs& in) {
            std::lock_guard<std::mutex> lock(mutex);
            seen_inputs.push_back("on_root<-" + in.at("root").get<std::string>());
            slow_release.open();  // slow may finish only after on_root ran
            return json();
        });
        // Estimates feed the critical path. root counts 1 in the expected length, so root,
        // on_root, on_slow give 1 + 500 + 700 = 1201, which the test expects to beat the path
        // through slow.
        on_root.estimated_ms = 500;
        Node on_slow = node("on_slow", {"slow", "on_root"}, [&](const vesko::dag::Inputs& in) {
            std::lock_guard<std::mutex> lock(mutex);
            seen_inputs.push_back("on_slow<-" + in.at("slow").get<std::string>());
            return json();
        });
        on_slow.estimated_ms = 700;
        return std::vector<Node>{on_root, on_slow};
    };
    auto r = run_bounded({root, slow}, options);
    ASSERT_TRUE(r.ok) << r.error;
    // The order is forced by the gate: on_slow needs slow, and slow can finish only after on_root
    // ran.
    EXPECT_EQ(seen_inputs, (std::vector<std::string>{"on_root<-root out", "on_slow<-slow out"}));
    // The critical path now runs through the added nodes.
    EXPECT_EQ(r.critical_path.nodes, (std::vector<std::string>{"root", "on_root", "on_slow"}));
    EXPECT_EQ(r.critical_path.length_ms, 1 + 500 + 700);
    // on_slow is second in the returned list after two original nodes, so it gets index 3.
    EXPECT_EQ(record_of(r, "on_slow")->index, 3u);
}

TEST(DagExpansion, EmptyListThrowsAndRestoredNodes) {
    {
        RunOptions options;
        // A callback that always returns an empty list leaves the graph as given: two nodes, two
        // records.
        options.expand = [](const std::string&, const json&) { return std::vector<Node>{}; };
        auto r = run_bounded({node("a"), node("b", {"a"})}, options);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.records.size(), 2u);
    }
    {
        RunOptions options;
        options.expand = [](const std::string& id, const json&) -> std::vector<Node> {
            // A throw from expand fails the run, with the node id and the exception text in the
            // error.
            if (id == "a") throw std::runtime_error("bad spawn list");
            return {};
        };
        auto r = run_bounded({node("a", {}, [](const vesko::dag::Inputs&) { return json("x"); }), node("b", {"a"})},
                             options);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "dynamic expansion failed at 'a': bad spawn list");
        // The expanding node gets status 2 but keeps its output; b, which depends on it, never
        // gets a record.
        EXPECT_EQ(record_of(r, "a")->status, 2);
        EXPECT_EQ(r.outputs.at("a"), "x");
        EXPECT_EQ(record_of(r, "b"), nullptr);
    }
    {
        // A node restored from an earlier run spawns its follow-ups again; the
        // follow-up is itself restored by its id.
        RunOptions options;
        // Stored results by id: router's output names the node to spawn, child has one of its own,
        // and any other id has none.
        options.load_result = [](const std::string& id) -> std::optional<json> {
            if (id == "router") return json({{"spawn", "child"}});
            if (id == "child") return json("child from before");
            return std::nullopt;
        };
        std::atomic<int> expanded{0};
        options.expand = [&](const std::string& id, const json& out) {
            ++expanded;
            if (id != "router") return std::vector<Node>{};
            return std::vector<Node>{node(out["spawn"].get<std::string>(), {"router"})};
        };
        auto r = run_bounded({node("router")}, options);
        ASSERT_TRUE(r.ok) << r.error;
        // Two calls: router expands from its restored output, and child, restored too, is also
        // offered to expand and returns nothing.
        EXPECT_EQ(expanded.load(), 2);
        ASSERT_NE(record_of(r, "child"), nullptr);
        // child takes its output from load_result instead of running, and its record has status 4.
        EXPECT_EQ(record_of(r, "child")->status, 4);
        EXPECT_EQ(r.outputs.at("child"), "child from before");
    }
}

// Many workers expanding at once: follow-ups depend on original nodes (some
// still waiting or running), on the node that spawned them and on earlier
// follow-ups of the same list. Every node runs once, after its dependencies.
TEST(DagExpansion, ConcurrentExpansionsKeepDependencyOrder) {
    std::mutex mutex;
    std::map<std::string, int> state;  // 1 running, 2 done
    // Incremented under the mutex by any task that sees a broken order, and checked once the run
    // returns.
    int violations = 0;
    // Fixed seed, so the initial graph is the same each run; the draws inside expand depend on
    // which worker takes the mutex first.
    std::mt19937 rng(11);
    auto body = [&](const std::string& id, std::vector<std::string> deps) {
        // id and deps are copied into each task; everything else is captured by reference and
        // outlives the run.
        return [&, id, deps](const vesko::dag::Inputs& in) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& d : deps) {
                    // Each dependency must be done and its output present in the inputs.
                    if (state[d] != 2 || in.count(d) == 0) ++violations;
                }
                // Any value but 0 means this node was started before.
                if (state[id] != 0) ++violations;
                state[id] = 1;
            }
            // Yield between marking running and done, so other workers get a chance to observe the
            // running state.
            std::this_thread::yield();
            std::lock_guard<std::mutex> lock(mutex);
            state[id] = 2;
            return json(id);
        };
    };
    const int initial = 120;
    std::vector<Node> nodes;
    for (int i = 0; i < initial; ++i) {
        std::vector<std::string> deps;
        // Each later node depends, half the time, on one lower-numbered node, so the initial graph
        // is acyclic.
        if (i > 0 && rng() % 2) deps.push_back("n" + std::to_string(rng() % i));
        const std::string id = "n" + std::to_string(i);
        nodes.push_back(node(id, deps, body(id, deps)));
    }
    // Atomic, so follow-up ids stay unique across expansions running on several workers.
    std::atomic<int> next{0};
    std::atomic<int> added{0};
    RunOptions options;
    options.max_concurrency = 8;
    options.expand = [&](const std::string& id, const json&) {
        std::vector<Node> out;
        unsigned pick;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // rng is shared by every worker calling expand, so each draw is taken under the mutex.
            pick = static_cast<unsigned>(rng());
        }
        if (id[0] != 'n' || pick % 3 != 0) return out;  // follow-ups do not expand again
        // Example: pick = 30 expands (30 % 3 == 0) and adds 1 + 10 % 3 = 2 follow-ups, both
        // depending on n3 (30 / 9 = 3).
        const int count = 1 + static_cast<int>(pick / 3 % 3);
        for (int k = 0; k < count; ++k) {
            const std::string fid = "f" + std::to_string(next++);
            std::vector<std::string> deps = {id, "n" + std::to_string(pick / 9 % initial)};
            // Later follow-ups also chain to the previous one in the same list.
            if (k > 0) deps.push_back(out.back().id);
            out.push_back(node(fid, deps, body(fid, deps)));
        }
        added += count;
        return out;
    };
    auto r = run_bounded(nodes, options);
    ASSERT_TRUE(r.ok) << r.error;
    // Checks that expansions really happened: each original draws a one-in-three chance to add 1
    // to 3 follow-ups.
    EXPECT_GT(added.load(), 10);
    EXPECT_EQ(r.records.size(), static_cast<std::size_t>(initial + added.load()));
    EXPECT_EQ(violations, 0);
}

}  // namespace
