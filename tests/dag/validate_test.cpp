// Graph validation, the critical path, status names and context elision.
// Random graphs are checked against Python's graphlib (cycles) and networkx's
// longest path (critical-path length).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "base/text.hpp"
#include "dag/records.hpp"
#include "dag/validate.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace {

using vesko::dag::Node;
namespace vt = vesko::testing;

Node node(std::string id, std::vector<std::string> deps = {}, std::int64_t estimate = 0) {
    Node n;
    n.id = std::move(id);
    n.depends_on = std::move(deps);
    n.estimated_ms = estimate;
    return n;
}

TEST(DagValidate, FirstProblemInCheckOrder) {
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty list is valid", {}, ""},
        {"empty id before duplicates", {node("a"), node(""), node("a")}, "node with empty id"},
        {"duplicate before empty id", {node("a"), node("a"), node("")}, "duplicate node id: a"},
        {"self dependency before a later unknown one",
         {node("a", {"a"}), node("b", {"zz"})},
         "node 'a' depends on itself"},
        {"unknown dependency", {node("a"), node("b", {"a", "q"})}, "node 'b' depends on unknown node 'q'"},
        {"ids checked before dependencies", {node("a", {"q"}), node("a")}, "duplicate node id: a"},
        {"two-node cycle", {node("a", {"b"}), node("b", {"a"})}, "cycle detected in DAG"},
        {"cycle behind a valid root", {node("r"), node("a", {"r", "c"}), node("b", {"a"}), node("c", {"b"})},
         "cycle detected in DAG"},
        {"repeated dependency is valid", {node("a"), node("b", {"a", "a"})}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(vesko::dag::validate(c.nodes), c.expected) << c.name;
}

TEST(DagCriticalPath, LongestChainWithTieBreaks) {
    // b's estimate of 0 counts as 1, so a -> c (10 + 5) wins over a -> b.
    auto p = vesko::dag::critical_path({node("a", {}, 10), node("b", {"a"}, 0), node("c", {"a"}, 5)});
    EXPECT_EQ(p.nodes, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(p.length_ms, 15);

    // Equal chains: the earlier root, and the earlier dependant, win.
    p = vesko::dag::critical_path({node("x", {}, 3), node("y", {}, 3), node("x1", {"x"}, 2), node("x2", {"x"}, 2)});
    EXPECT_EQ(p.nodes, (std::vector<std::string>{"x", "x1"}));
    EXPECT_EQ(p.length_ms, 5);

    // A join: the path runs through the heavier branch into the join.
    p = vesko::dag::critical_path(
        {node("s", {}, 1), node("l", {"s"}, 7), node("r", {"s"}, 2), node("j", {"l", "r"}, 4)});
    EXPECT_EQ(p.nodes, (std::vector<std::string>{"s", "l", "j"}));
    EXPECT_EQ(p.length_ms, 12);

    EXPECT_TRUE(vesko::dag::critical_path({}).nodes.empty());
    const auto invalid = vesko::dag::critical_path({node("a", {"b"}), node("b", {"a"})});
    EXPECT_TRUE(invalid.nodes.empty());
    EXPECT_EQ(invalid.length_ms, 0);
}

TEST(DagStatus, Names) {
    EXPECT_STREQ(vesko::dag::status_name(0), "pending");
    EXPECT_STREQ(vesko::dag::status_name(1), "running");
    EXPECT_STREQ(vesko::dag::status_name(vesko::dag::NodeStatus::ok), "ok");
    EXPECT_STREQ(vesko::dag::status_name(3), "error");
    EXPECT_STREQ(vesko::dag::status_name(4), "skipped");
    EXPECT_STREQ(vesko::dag::status_name(7), "?");
    EXPECT_STREQ(vesko::dag::status_name(-1), "?");
}

TEST(DagElideContext, MarkerHeadAndTail) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text.push_back(static_cast<char>('a' + i % 26));
    EXPECT_EQ(vesko::dag::elide_context(text, 0), text);
    EXPECT_EQ(vesko::dag::elide_context(text, 1000), text);

    const std::string marker = "\n\n\xE2\x80\xA6[context elided: 900 chars]\xE2\x80\xA6\n\n";
    ASSERT_EQ(marker.size(), 37u);
    const std::string cut = vesko::dag::elide_context(text, 100);
    ASSERT_EQ(cut.size(), 100u);
    EXPECT_EQ(cut, text.substr(0, 37) + marker + text.substr(1000 - 26));

    // No room for the marker: a plain head.
    EXPECT_EQ(vesko::dag::elide_context(text, 50), text.substr(0, 50));
}

TEST(DagElideContext, CutsNeverSplitCharacters) {
    // Three-byte characters throughout: every byte budget lands inside one
    // somewhere, and the result must stay valid UTF-8 within the limit.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "\xE2\x82\xAC";  // U+20AC
    for (std::size_t limit : {50u, 69u, 70u, 71u, 100u, 101u, 102u, 500u, 1199u}) {
        const std::string cut = vesko::dag::elide_context(text, limit);
        EXPECT_TRUE(vesko::text::is_valid_utf8(cut)) << limit;
        EXPECT_LE(cut.size(), limit);
        EXPECT_GE(cut.size() + 6, limit) << limit;  // at most one partial character lost at each cut
    }
}

// Random DAGs (and graphs made cyclic by one back edge), written as lines
// "id dep dep ..."; Python reports for each graph whether graphlib finds a
// cycle and networkx's longest weighted path.
TEST(DagValidate, AgreesWithGraphlibAndNetworkx) {
    const char* python = "/usr/bin/python3";
    ASSERT_EQ(vt::run_command(std::string(python) + " -c 'import graphlib, networkx' 2>&1").status, 0)
        << "needs Debian's python3 with python3-networkx: run scripts/setup.sh";

    std::mt19937 rng(20261216);
    vt::TempDir dir;
    std::ostringstream input;
    std::vector<std::vector<Node>> graphs;
    for (int g = 0; g < 60; ++g) {
        const int n = 1 + static_cast<int>(rng() % 40);
        std::vector<Node> nodes;
        // Ids in a shuffled order so list order differs from topological order.
        std::vector<int> perm(n);
        for (int i = 0; i < n; ++i) perm[i] = i;
        std::shuffle(perm.begin(), perm.end(), rng);
        for (int i = 0; i < n; ++i) {
            Node x = node("n" + std::to_string(perm[i]), {}, static_cast<std::int64_t>(rng() % 50));
            for (int j = 0; j < i; ++j) {
                if (rng() % 5 == 0) x.depends_on.push_back("n" + std::to_string(perm[j]));
            }
            nodes.push_back(std::move(x));
        }
        if (g % 3 == 0 && n > 2) {
            // A back edge from an early node to a later node that (transitively
            // or not) may depend on it: sometimes a cycle, sometimes not.
            nodes[0].depends_on.push_back(nodes[n - 1].id);
        }
        std::shuffle(nodes.begin(), nodes.end(), rng);
        input << "graph\n";
        for (const Node& x : nodes) {
            input << x.id << ' ' << (x.estimated_ms < 1 ? 1 : x.estimated_ms);
            for (const auto& d : x.depends_on) input << ' ' << d;
            input << '\n';
        }
        graphs.push_back(std::move(nodes));
    }
    vt::write_text(dir / "graphs.txt", input.str());
    vt::write_text(dir / "oracle.py", R"PY(
import sys, graphlib, networkx as nx
graphs, cur = [], None
for line in open(sys.argv[1]):
    parts = line.split()
    if parts == ['graph']:
        cur = []; graphs.append(cur)
    elif parts:
        cur.append((parts[0], int(parts[1]), parts[2:]))
for g in graphs:
    ts = graphlib.TopologicalSorter()
    for nid, _, deps in g:
        ts.add(nid, *deps)
    try:
        ts.prepare(); cyclic = False
    except graphlib.CycleError:
        cyclic = True
    if cyclic:
        print('cycle'); continue
    # Node weights become the weights of the edges into each node; a source
    # joined to every root carries the roots' own weights.
    G = nx.DiGraph()
    weight = {nid: w for nid, w, _ in g}
    for nid, w, deps in g:
        G.add_node(nid)
        if not deps:
            G.add_edge('__source__', nid, weight=w)
        for d in deps:
            G.add_edge(d, nid, weight=w)
    length = nx.dag_longest_path_length(G, weight='weight')
    print(length)
)PY");
    const auto run = vt::run_command(std::string(python) + " " + vt::sh_quote((dir / "oracle.py").string()) + " " +
                                     vt::sh_quote((dir / "graphs.txt").string()) + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    std::istringstream lines(run.out);
    std::string line;
    int cycles = 0;
    for (std::size_t g = 0; g < graphs.size(); ++g) {
        ASSERT_TRUE(std::getline(lines, line)) << "oracle output ended early:\n" << run.out;
        const std::string verdict = vesko::dag::validate(graphs[g]);
        const auto path = vesko::dag::critical_path(graphs[g]);
        if (line == "cycle") {
            ++cycles;
            EXPECT_EQ(verdict, "cycle detected in DAG") << "graph " << g;
            EXPECT_TRUE(path.nodes.empty());
        } else {
            EXPECT_EQ(verdict, "") << "graph " << g;
            EXPECT_EQ(path.length_ms, std::stoll(line)) << "graph " << g;
            // The reported chain is a real chain whose estimates sum to the length.
            std::int64_t sum = 0;
            for (std::size_t i = 0; i < path.nodes.size(); ++i) {
                const Node* x = nullptr;
                for (const Node& c : graphs[g]) {
                    if (c.id == path.nodes[i]) x = &c;
                }
                ASSERT_NE(x, nullptr);
                sum += x->estimated_ms < 1 ? 1 : x->estimated_ms;
                if (i == 0) {
                    EXPECT_TRUE(x->depends_on.empty());
                } else {
                    EXPECT_NE(std::find(x->depends_on.begin(), x->depends_on.end(), path.nodes[i - 1]),
                              x->depends_on.end());
                }
            }
            EXPECT_EQ(sum, path.length_ms) << "graph " << g;
        }
    }
    EXPECT_GT(cycles, 0) << "the sample should hold some cyclic graphs";
}

}  // namespace
