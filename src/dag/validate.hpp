// Checks and measures of a node list that do not run it: graph validation
// (ids, dependencies, cycles) and the critical path of estimated times. Used
// by the scheduler before a run, and by the planner
// on the graphs it proposes. Pure functions; any thread.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "dag/records.hpp"

namespace vesko::dag {

// Empty when the graph is valid, else the first problem, checked in this
// order: empty or duplicate ids (node by node), self and unknown dependencies
// (node by node, entry by entry), then a cycle ("cycle detected in DAG").
std::string validate(const std::vector<Node>& nodes);

// The longest chain of estimated time (each node at least 1 ms), starting at
// the heaviest node without dependencies (the earliest on ties). Empty for an
// empty or invalid list.
CriticalPath critical_path(const std::vector<Node>& nodes);

// Kahn's order of the positions: in-degree-0 nodes in list order first, each
// dependant joining the back once its last listed dependency is taken. Fewer
// positions than nodes means a cycle. Requires ids and dependencies to have
// passed the first two checks of validate.
std::vector<std::size_t> topological_order(const std::vector<Node>& nodes);

namespace detail {

// critical_path of nodes[0, count) of a run's node store, which must be a
// valid graph on its own, given every node's dependants (positions, once per
// listing, in list order; positions at `count` or above are ignored), so
// that the run need not copy its nodes or look their ids up again.
CriticalPath critical_path(const std::deque<Node>& nodes, std::size_t count,
                           const std::vector<std::vector<std::size_t>>& dependants);

}  // namespace detail

}  // namespace vesko::dag
