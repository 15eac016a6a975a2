/*
 * Turns remote-agent DAG nodes into cluster tasks and back into turn results. remote_agent_payload
 * builds a task's payload. The function from make_cluster_remote_agent runs that payload as one
 * task on an executor and reads the first result, and remote_agent_result checks the worker's
 * reported policy against the node before accepting its text. attach_cluster_fleet reads and
 * validates a fleet file, then installs such a function on a spec; the fleet's local nodes run the
 * prompt as a host turn in this process.
 */
#include "agents_bridge/cluster_agent.hpp"

#include "agents_bridge/host_turn_runner.hpp"
#include "base/path_text.hpp"
#include "cluster/command.hpp"
#include "cluster/executor.hpp"
#include "cluster/records.hpp"
#include "platform/fs.hpp"

namespace vesko::agents_bridge {
namespace {

using nlohmann::json;

// Empty when `object` is not an object or lacks `key`; a member that is present but not a string
// throws the JSON type error.
std::string text_member(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

}  // namespace

json remote_agent_payload(const json& node, const std::string& prompt) {
    const std::string engine = text_member(node, "engine");
    std::int64_t token_budget = 0;
    // token_budget defaults to 0; a member that is present must convert to an integer.
    if (node.is_object() && node.contains("token_budget")) token_budget = node.at("token_budget").get<std::int64_t>();
    // engine is "graph" only when the member is absent: {"engine":""} keeps the empty string,
    // while {} gives "graph".
    return json{{"prompt", prompt},
                {"engine", engine.empty() && !(node.is_object() && node.contains("engine")) ? "graph" : engine},
                {"model_tier", text_member(node, "model_tier")},
                {"token_budget", token_budget},
                {"milestone", text_member(node, "milestone")},
                {"sandbox_profile", text_member(node, "sandbox_profile")}};
}

TurnResult remote_agent_result(const json& node, const json& output, const StreamCallback& stream) {
    TurnResult result;
    if (output.is_object()) {
        auto policy = output.find("actual_policy");
        if (policy != output.end() && policy->is_object()) {
            for (const char* key : {"engine", "model_tier", "sandbox_profile"}) {
                const std::string requested = text_member(node, key);
                const std::string actual = text_member(*policy, key);
                // Only keys the node names are checked. Example: the node asks for model_tier
                // "fast" and the worker reports "slow", so the turn fails on that key before later
                // keys are looked at. A worker that reports no actual_policy object is not checked
                // at all.
                if (!requested.empty() && requested != actual) {
                    result.error = std::string("remote policy mismatch for ") + key + ": requested=" + requested +
                                   " actual=" + actual;
                    return result;
                }
            }
        }
    }
    result.ok = true;
    if (output.is_object() && output.contains("result")) {
        // "result" must be a string, or the JSON type error is thrown.
        result.text = output.at("result").get<std::string>();
    } else {
        // Without "result", the whole output becomes compact JSON, with invalid UTF-8 replaced
        // instead of throwing.
        result.text = output.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (stream) {
        StreamEvent e;
        e.kind = StreamEvent::kText;
        e.text = result.text;
        stream(e);
    }
    return result;
}

std::function<TurnResult(const json&, const std::string&, const StreamCallback&)> make_cluster_remote_agent(
    std::shared_ptr<vesko::cluster::Executor> executor, CordonFunction cordons) {
    // The executor and cordon function are captured by value, so every copy of the returned
    // function shares the one executor.
    return [executor, cordons](const json& node, const std::string& prompt, const StreamCallback& stream) {
        TurnResult result;
        if (!executor) {
            result.error = "remote agent: no cluster executor";
            return result;
        }
        vesko::cluster::TaskSpec task;
        task.id = node.is_object() && node.contains("id") ? node.at("id").get<std::string>() : "remote-agent";
        task.kind = "agent";
        task.payload = remote_agent_payload(node, prompt);
        if (node.is_object()) {
            if (auto labels = node.find("required_labels"); labels != node.end() && labels->is_array()) {
                for (const auto& label : *labels) task.required_labels.push_back(label.get<std::string>());
            }
            if (auto budget = node.find("time_budget_ms"); budget != node.end()) {
                const auto ms = budget->get<std::int64_t>();
                // Only positive budgets are used, clamped to the 32-bit range: 5000000000 ms
                // becomes 2147483647. Zero or a negative value leaves the task's own timeout.
                if (ms > 0) task.timeout_ms = static_cast<std::int32_t>(std::min<std::int64_t>(ms, INT32_MAX));
            }
        }
        task.max_attempts = 3;
        vesko::cluster::ExecutorOptions options;
        options.probe_health = true;
        // Cordons are asked for on each call, so nodes drained between calls are avoided.
        if (cordons) options.draining_nodes = cordons();
        const auto batch = executor->run({task}, options);
        if (batch.results.empty()) {
            result.error = "remote agent produced no result";
            return result;
        }
        // One task was sent, so only the first result is read.
        const auto& first = batch.results.front();
        if (!first.ok) {
            result.error = first.error;
            return result;
        }
        return remote_agent_result(node, first.output, stream);
    };
}

bool attach_cluster_fleet(const ClusterAttachOptions& options, HostTurnSpec& spec, std::string* error) {
    auto fail = [error](std::string message) {
        if (error != nullptr) *error = std::move(message);
        return false;
    };
    if (options.fleet_path.empty()) return true;
    // Only a regular file, and only up to the fleet file bound: a device such
    // as /dev/zero or a FIFO would otherwise be read without end.
    const auto text = vesko::fs::read_regular_file(options.fleet_path, vesko::cluster::kMaxConfigFileBytes);
    if (!text) {
        if (text.error() == vesko::fs::Error::too_large)
            return fail("fleet file larger than " + std::to_string(vesko::cluster::kMaxConfigFileBytes) +
                        " bytes: " + options.fleet_path);
        return fail("cannot open fleet file: " + options.fleet_path);
    }
    // Parsing runs without exceptions, so a syntax error yields a discarded value; a structural
    // error inside fleet_from_json is caught below.
    const json value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) return fail("invalid fleet JSON");
    vesko::cluster::FleetSpec fleet;
    try {
        fleet = vesko::cluster::fleet_from_json(value);
    } catch (const json::exception&) {
        return fail("invalid fleet JSON");
    }
    if (auto problem = fleet.validate(); !problem.empty()) return fail("invalid fleet: " + problem);

    // Local nodes run the prompt here, on the spec as it is now.
    HostTurnSpec base = spec;
    // The copy has no remote agent, so a prompt the executor runs locally can never be sent back
    // to the cluster.
    base.remote_agent = nullptr;
    vesko::cluster::TaskRunner runner = [base](const vesko::cluster::TaskSpec& task) {
        HostTurnSpec local = base;
        local.remote_agent = nullptr;
        const json& payload = task.payload;
        const std::string engine = payload.is_object() ? payload.value("engine", std::string("graph")) : "graph";
        // "deep" picks the deep agent and any other engine the graph agent; a payload without a
        // prompt runs an empty one.
        local.engine = engine == "deep" ? 1 : 0;
        const std::string prompt = payload.is_object() ? payload.value("prompt", std::string()) : "";
        // Runs without streaming; the turn's text becomes the task's "result", which
        // remote_agent_result later reads.
        const TurnResult turn = run_host_turn(local, prompt, {});
        vesko::cluster::LocalResult out;
        out.ok = turn.ok;
        out.output = json{{"result", turn.text}};
        out.error = turn.error;
        return out;
    };
    vesko::cluster::RemoteTransportSettings settings;
    settings.worker_token = options.worker_token;
    settings.verify_peer = !options.insecure;
    auto executor = std::make_shared<vesko::cluster::Executor>(
        fleet, vesko::cluster::make_routing_transport(settings, std::move(runner)));
    // Installed without a cordon function, so calls made through this spec treat no node as
    // draining.
    spec.remote_agent = make_cluster_remote_agent(std::move(executor), {});
    return true;
}

}  // namespace vesko::agents_bridge
