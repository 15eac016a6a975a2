// Host turns on the distributed worker cluster: remote-agent DAG nodes sent
// to workers as "agent" tasks, and the attachment of a fleet file to a spec.
//
// Attaching a fleet builds a cluster executor over it whose local nodes run
// the task's prompt as a host turn in this process (never going back to the
// cluster); a remote-agent function without an executor answers "remote
// agent: no cluster executor". What a worker reports back is judged by
// remote_agent_result.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "agents_bridge/host_turn.hpp"

namespace vesko::cluster {
class Executor;
}

namespace vesko::agents_bridge {

// Filled from the command line; fleet attachment reads the fleet path only.
struct ClusterAttachOptions {
    std::string fleet_path;    // --cluster
    std::string worker_token;  // --worker-token
    bool insecure = false;
    bool verbose = false;
    std::string tls_ca_file, tls_cert_file, tls_key_file, tls_server_name;
};

// The payload of the cluster task of one remote-agent node: "prompt",
// "engine" (default "graph"), "model_tier", "token_budget", "milestone",
// "sandbox_profile". A member of the wrong JSON type raises the JSON
// library's type error.
nlohmann::json remote_agent_payload(const nlohmann::json& node, const std::string& prompt);

// The turn result of a worker's successful output: a policy the worker used
// other than the node asked for fails ("remote policy mismatch for <key>:
// requested=<a> actual=<b>", keys in the order engine, model_tier,
// sandbox_profile); otherwise ok with the output's "result" (or the output as
// compact JSON), streamed once to `stream` when it is set.
TurnResult remote_agent_result(const nlohmann::json& node, const nlohmann::json& output, const StreamCallback& stream);

// The node ids a remote-agent call treats as draining.
using CordonFunction = std::function<std::unordered_set<std::string>()>;

// A remote-agent function: each call runs the node as one "agent" task on
// `executor` (with health probes; `cordons`, when set, names draining
// nodes) and judges the worker's output with remote_agent_result. Without
// an executor every call fails with "remote agent: no cluster executor".
std::function<TurnResult(const nlohmann::json&, const std::string&, const StreamCallback&)> make_cluster_remote_agent(
    std::shared_ptr<vesko::cluster::Executor> executor = nullptr, CordonFunction cordons = {});

// True without touching the spec for an empty fleet path. Otherwise the file
// must read ("cannot open fleet file: <path>"), parse ("invalid fleet
// JSON") and hold a valid fleet ("invalid fleet: <reason>"); then the spec's
// remote_agent runs on an executor over that fleet (ssh and http nodes
// through their transports, http ones with the worker token). On failure
// the spec is unchanged.
bool attach_cluster_fleet(const ClusterAttachOptions& options, HostTurnSpec& spec, std::string* error);

}  // namespace vesko::agents_bridge
