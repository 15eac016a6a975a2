// Dynamic expansion: merging the follow-up nodes an accepted node returned
// from RunOptions::expand into the running graph.
#include <vector>

#include "dag/run_state.hpp"
#include "dag/validate.hpp"

namespace vesko::dag::detail {

namespace {

std::string refuse(RunState& state, std::string message) {
    state.error = message;  // refusals replace any earlier text
    return message;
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

    std::vector<std::size_t> placed;
    placed.reserve(added.size());
    for (Node& node : added) {
        if (node.id.empty()) return refuse(state, "dynamic expansion contains empty node id");
        if (state.ids.count(node.id) != 0) return refuse(state, "dynamic expansion duplicates node id: " + node.id);
        placed.push_back(state.append(std::move(node)));
        ++state.total;
    }

    for (std::size_t index : placed) {
        const Node& node = state.nodes[index];
        for (const std::string& dep : node.depends_on) {
            auto it = state.ids.find(dep);
            if (it == state.ids.end()) {
                return refuse(state, "dynamic node '" + node.id + "' depends on unknown node '" + dep + "'");
            }
            if (state.result.outputs.count(dep) != 0) continue;  // finished and returned (or restored)
            state.dependants[it->second].push_back(index);
            ++state.remaining[index];
        }
        if (state.remaining[index] == 0) state.make_ready(index);
    }

    const std::vector<Node> copy(state.nodes.begin(), state.nodes.end());
    if (std::string problem = validate(copy); !problem.empty()) {
        return refuse(state, "dynamic expansion invalid: " + problem);
    }
    state.recompute_ranks();
    return {};
}

}  // namespace vesko::dag::detail
