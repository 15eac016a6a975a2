// The tasks the agent DAG runner puts into scheduler nodes: the tool task (one
// call of the host's tool dispatch) for nodes of kind "tool", and the agent
// task (one agent turn, local through run_host_turn or on a cluster worker
// through the host's remote agent) for "agent", "router" and "remote_agent".
//
// A task fails by throwing std::runtime_error; the scheduler catches it,
// retries the node up to its attempts and records the message. Tasks are
// copied freely (every scheduler node keeps one and calls it once per
// attempt); each call starts from the captured values, so attempts share
// nothing but the host's own shared services and the run's token counters.
// They run on the scheduler's worker threads, several at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agents_bridge/host_turn.hpp"
#include "dag/records.hpp"
#include "dag/dag_file.hpp"

namespace vesko::dag {

// Largest upstream block handed to a model, in bytes.
inline constexpr std::size_t kUpstreamBlockLimit = 48000;

// The prompt unchanged without upstream outputs; else the block
// "## Upstream results (JSON)" with the outputs (sorted by id, indented by 2)
// in a json fence, cut to kUpstreamBlockLimit bytes, followed by the prompt.
std::string build_node_prompt(const Inputs& upstream, const std::string& prompt);

// What a remote-agent node sends to the host's remote agent.
nlohmann::json remote_node_description(const DagNodeSpec& node);

class ToolNodeTask {
public:
    ToolNodeTask(std::string tool, std::string args, vesko::agents_bridge::ToolDispatch dispatch)
        : tool_(std::move(tool)), args_(std::move(args)), dispatch_(std::move(dispatch)) {}

    // {"is_error": false, "text": result}; throws "tool '<tool>' failed: <text>"
    // (with "no dispatch" when the host has none). Upstream outputs are unused.
    nlohmann::json operator()(const Inputs& upstream) const;

private:
    std::string tool_;
    std::string args_;
    vesko::agents_bridge::ToolDispatch dispatch_;
};

// The run-wide token totals every agent task adds to.
struct TokenCounters {
    std::shared_ptr<std::atomic<std::int64_t>> input = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> output = std::make_shared<std::atomic<std::int64_t>>(0);
};

class AgentNodeTask {
public:
    // `host` is the run's prepared spec: its cancel check is the run's
    // combined check and its token the run token.
    AgentNodeTask(DagNodeSpec node, vesko::agents_bridge::HostTurnSpec host,
                  vesko::agents_bridge::StreamCallback on_event, TokenCounters counters);

    // {"text"} (+ "milestone"; a router also "__spawn__"), or throws.
    nlohmann::json operator()(const Inputs& upstream) const;

    // The turn settings of one attempt (exposed for tests): engine, envelope,
    // a child of the run token, a child budget, the model tier and thread.
    // Throws when the budget is already spent.
    vesko::agents_bridge::HostTurnSpec turn_spec() const;

private:
    DagNodeSpec node_;
    vesko::agents_bridge::HostTurnSpec host_;
    vesko::agents_bridge::StreamCallback on_event_;
    TokenCounters counters_;
    bool is_router_;
    bool is_remote_;
};

// The runner's node builder: a DagNodeSpec in, a scheduler node out, with the
// tool task or the agent task over the run's prepared host spec, stream
// callback and counters. Tool nodes calling a tool with side effects that a
// retry would repeat ("bash", "PowerShell", "agent", "EnterWorktree",
// "ExitWorktree", any "mcp__" tool) get one attempt whatever the node says.
class DagNodeBuilder {
public:
    DagNodeBuilder(vesko::agents_bridge::HostTurnSpec host, vesko::agents_bridge::StreamCallback on_event,
                   TokenCounters counters)
        : host_(std::move(host)), on_event_(std::move(on_event)), counters_(std::move(counters)) {}

    Node operator()(const DagNodeSpec& spec) const;

private:
    vesko::agents_bridge::HostTurnSpec host_;
    vesko::agents_bridge::StreamCallback on_event_;
    TokenCounters counters_;
};

}  // namespace vesko::dag
