// Dynamic expansion: merging the follow-up nodes an accepted node returned
// from RunOptions::expand into the running graph.
//
// A merge costs the size of the follow-up list (and of the region upstream
// of it whose ranks it changes), not of the graph: the graph before it is
// valid, and the new nodes have new ids that no earlier node names, so the
// checks validate would make of the whole graph only need the new nodes.
#include <deque>
#include <vector>

#include "dag/run_state.hpp"

namespace vesko::dag::detail {

namespace {

std::string refuse(RunState& state, std::string message) {
    state.error = message;  // refusals replace any earlier text
    // Nodes appended before the refusal stay in the store, unwired or half
    // wired: the critical path stays that of the graph before them.
    if (state.nodes.size() != state.charted) state.chart_frozen = true;
    return message;
}

// What validate would report for the graph once the nodes from `first` on,
// already wired, were added: a self dependency (node by node, entry by
// entry), else a cycle among them; empty when there is none.
std::string new_node_problem(const RunState& state, std::size_t first) {
    const std::size_t count = state.nodes.size() - first;
    for (std::size_t i = first; i < state.nodes.size(); ++i) {
        const Node& node = state.nodes[i];
        for (const std::string& dep : node.depends_on) {
            if (dep == node.id) return "node '" + node.id + "' depends on itself";
        }
    }
    // Kahn's count over the new nodes and the listings among them; the
    // dependants of a new node are new nodes.
    std::vector<std::size_t> in_degree(count, 0);
    std::deque<std::size_t> queue;
    for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t up : state.upstream[first + k]) {
            if (up >= first) ++in_degree[k];
        }
        if (in_degree[k] == 0) queue.push_back(first + k);
    }
    std::size_t ordered = 0;
    while (!queue.empty()) {
        const std::size_t n = queue.front();
        queue.pop_front();
        ++ordered;
        for (std::size_t d : state.dependants[n]) {
            if (--in_degree[d - first] == 0) queue.push_back(d);
        }
    }
    return ordered < count ? "cycle detected in DAG" : "";
}

}  // namespace

std::string merge_expansion(RunState& state, std::vector<Node> added) {
    if (added.empty()) return {};
    if (added.size() > state.options.max_expansion_per_node) {
        return refuse(state, "dynamic expansion exceeds per-node cap");
    }
    if (state.total + added.size() > state.options.max_nodes) {
        return refuse(state, "dynamic expansion exceeds graph node cap");
    }

    const std::size_t first = state.nodes.size();
    for (Node& node : added) {
        if (node.id.empty()) return refuse(state, "dynamic expansion contains empty node id");
        if (state.ids.count(node.id) != 0) return refuse(state, "dynamic expansion duplicates node id: " + node.id);
        state.append(std::move(node));
        ++state.total;
    }

    // New nodes with nothing to wait for join the ready set once they are
    // ranked; on a refusal they join it as they are (the run fails anyway).
    std::vector<std::size_t> fresh;
    auto refuse_wired = [&](std::string message) {
        for (std::size_t index : fresh) state.make_ready(index);
        return refuse(state, std::move(message));
    };
    for (std::size_t index = first; index < state.nodes.size(); ++index) {
        const Node& node = state.nodes[index];
        for (const std::string& dep : node.depends_on) {
            auto it = state.ids.find(dep);
            if (it == state.ids.end()) {
                return refuse_wired("dynamic node '" + node.id + "' depends on unknown node '" + dep + "'");
            }
            state.dependants[it->second].push_back(index);
            state.upstream[index].push_back(it->second);
            // A dependency that finished and returned (or was restored) is met.
            if (state.result.outputs.count(dep) == 0) ++state.remaining[index];
        }
        if (state.remaining[index] == 0) fresh.push_back(index);
    }

    if (std::string problem = new_node_problem(state, first); !problem.empty()) {
        return refuse_wired("dynamic expansion invalid: " + problem);
    }
    state.rank_expansion(first);
    for (std::size_t index : fresh) state.make_ready(index);
    if (!state.chart_frozen) state.charted = state.nodes.size();
    return {};
}

}  // namespace vesko::dag::detail
