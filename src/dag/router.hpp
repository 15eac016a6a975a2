// Router nodes: an agent node whose answer names follow-up tasks in the DAG
// specification format, added to the running graph after the router.
//
// Inside the router's task: the instruction appended to its prompt, then the
// check of its reply (attach_spawn_list), which fails the attempt — so the
// scheduler retries it — when the reply holds no "nodes" array, when the list
// does not parse as DAG nodes, when a task asks for more than the router's
// own envelope allows, or when it lists more than 128 tasks. A list that
// passes is kept in the router's output as "__spawn__".
//
// expand_spawned_nodes is the scheduler's expansion callback for every run of
// the agent DAG runner: it turns a "__spawn__" list into scheduler nodes built
// like the initial ones. It runs for restored routers too, so a resumed run
// restores or runs their follow-ups by their own ids.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dag/node_tasks.hpp"
#include "dag/records.hpp"
#include "dag/dag_file.hpp"

namespace vesko::dag {

// Most follow-up tasks one router reply may name.
inline constexpr std::size_t kMaxRouterFollowUps = 128;

// The text appended to a router's prompt (221 bytes).
const std::string& router_instruction();

// Reads the follow-up list out of `output["text"]` and stores it, narrowed to
// the router's envelope when it has one, as `output["__spawn__"]`. Throws
// std::runtime_error with "router returned invalid expansion: ...",
// "router expansion node must be an object", "router capability/budget
// violation: ..." or "router expansion exceeds per-node cap".
void attach_spawn_list(const DagNodeSpec& router, nlohmann::json& output);

// Nothing for an output without a "__spawn__" array. Follow-ups without
// dependencies depend on `spawner`. A list the DAG parser refuses (possible
// only for a stored output edited by hand) throws its message, so the run
// fails instead of passing over the tasks.
// `parsed` (when given) receives the follow-ups as parsed, dependencies set.
std::vector<Node> expand_spawned_nodes(const DagNodeBuilder& builder, const std::string& spawner,
                                       const nlohmann::json& output, std::vector<DagNodeSpec>* parsed = nullptr);

}  // namespace vesko::dag
