/*
 * Checks a node list and measures it without running it. validate requires non-empty unique ids
 * and dependencies that name another existing node, then asks kahn to order every node, which
 * fails only for a cycle. topological_order and critical_path first build an id-to-position map
 * and per-node dependant lists, then pass them to kahn and longest_chain. Those two are templates,
 * so a vector and a run's deque store share one code path; detail::critical_path skips the setup
 * by taking precomputed dependants and only the first count nodes.
 */
#include "dag/validate.hpp"

#include <deque>
#include <unordered_map>

namespace vesko::dag {

namespace {

// Zero or negative estimates count as 1 ms, so every node on a chain adds to its length.
std::int64_t estimate_of(const Node& node) { return node.estimated_ms < 1 ? 1 : node.estimated_ms; }

// Position of every id; the first occurrence wins (validate refuses repeats).
std::unordered_map<std::string, std::size_t> index_ids(const std::vector<Node>& nodes) {
    std::unordered_map<std::string, std::size_t> ids;
    ids.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) ids.emplace(nodes[i].id, i);
    return ids;
}

// dependants[d] lists every node that names d, once per listing, in list order.
std::vector<std::vector<std::size_t>> dependant_lists(const std::vector<Node>& nodes,
                                                      const std::unordered_map<std::string, std::size_t>& ids) {
    std::vector<std::vector<std::size_t>> dependants(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (const std::string& dep : nodes[i].depends_on) {
            auto it = ids.find(dep);
            if (it != ids.end()) dependants[it->second].push_back(i);
        }
    }
    return dependants;
}

// Kahn's order of nodes[0, count), whose dependencies all lie in that range;
// dependant positions at `count` or above are ignored.
template <class Nodes>
std::vector<std::size_t> kahn(const Nodes& nodes, std::size_t count,
                              const std::vector<std::vector<std::size_t>>& dependants) {
    std::vector<std::size_t> in_degree(count);
    std::deque<std::size_t> queue;
    for (std::size_t i = 0; i < count; ++i) {
        // In-degree counts each listing, as dependant_lists does, so a dependency named twice is
        // released by two decrements.
        in_degree[i] = nodes[i].depends_on.size();
        if (in_degree[i] == 0) queue.push_back(i);
    }
    std::vector<std::size_t> order;
    order.reserve(count);
    while (!queue.empty()) {
        const std::size_t n = queue.front();
        queue.pop_front();
        order.push_back(n);
        for (std::size_t d : dependants[n]) {
            // Dependants at or above count lie outside the measured prefix; skipping them keeps
            // the index inside in_degree and keeps them out of the order.
            if (d < count && --in_degree[d] == 0) queue.push_back(d);
        }
    }
    return order;
}

template <class Nodes>
CriticalPath longest_chain(const Nodes& nodes, std::size_t count,
                           const std::vector<std::vector<std::size_t>>& dependants) {
    CriticalPath path;
    if (count == 0) return path;
    const std::vector<std::size_t> order = kahn(nodes, count, dependants);

    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::int64_t> distance(count, 0);
    std::vector<std::size_t> successor(count, kNone);
    // Walking the order backwards makes every dependant's distance final before its dependency
    // reads it; distance[n] is n's own estimate plus the heaviest chain behind it.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const std::size_t n = *it;
        std::int64_t best = 0;
        for (std::size_t d : dependants[n]) {
            if (d >= count) continue;
            // The first in-range dependant is always taken, and only a strictly longer one
            // replaces it, so ties keep the earliest listed; dependants at 5, 9 and 9 pick the
            // first 9.
            if (successor[n] == kNone || distance[d] > best) {
                best = distance[d];
                successor[n] = d;
            }
        }
        distance[n] = estimate_of(nodes[n]) + best;
    }

    // For A(2) with dependants B(3) and C(1), distance[A] is 5 and the walk from A through
    // successor yields A, B with length_ms 5.
    std::size_t start = kNone;
    for (std::size_t i = 0; i < count; ++i) {
        if (!nodes[i].depends_on.empty()) continue;
        if (start == kNone || distance[i] > distance[start]) start = i;
    }
    if (start == kNone) return path;  // unreachable for a valid, non-empty list
    path.length_ms = distance[start];
    for (std::size_t n = start; n != kNone; n = successor[n]) path.nodes.push_back(nodes[n].id);
    return path;
}

}  // namespace

std::string validate(const std::vector<Node>& nodes) {
    std::unordered_map<std::string, std::size_t> ids;
    ids.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].id.empty()) return "node with empty id";
        // The bool in emplace's result is false for a repeated key, so the first duplicate in list
        // order is the one named.
        if (!ids.emplace(nodes[i].id, i).second) return "duplicate node id: " + nodes[i].id;
    }
    for (const Node& node : nodes) {
        for (const std::string& dep : node.depends_on) {
            if (dep == node.id) return "node '" + node.id + "' depends on itself";
            if (ids.find(dep) == ids.end()) return "node '" + node.id + "' depends on unknown node '" + dep + "'";
        }
    }
    // Kahn leaves out every node on or behind a cycle, so a shorter order means a cycle; this runs
    // only after the id and dependency checks have passed.
    if (kahn(nodes, nodes.size(), dependant_lists(nodes, ids)).size() < nodes.size()) return "cycle detected in DAG";
    return {};
}

std::vector<std::size_t> topological_order(const std::vector<Node>& nodes) {
    return kahn(nodes, nodes.size(), dependant_lists(nodes, index_ids(nodes)));
}

CriticalPath critical_path(const std::vector<Node>& nodes) {
    // An invalid list yields an empty CriticalPath rather than an error message.
    if (nodes.empty() || !validate(nodes).empty()) return {};
    return longest_chain(nodes, nodes.size(), dependant_lists(nodes, index_ids(nodes)));
}

namespace detail {

CriticalPath critical_path(const std::deque<Node>& nodes, std::size_t count,
                           const std::vector<std::vector<std::size_t>>& dependants) {
    return longest_chain(nodes, count, dependants);
}

}  // namespace detail

}  // namespace vesko::dag
