#include "agents_bridge/cluster_agent.hpp"

#include <fstream>
#include <sstream>

namespace vesko::agents_bridge {
namespace {

using nlohmann::json;

std::string text_member(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

}  // namespace

json remote_agent_payload(const json& node, const std::string& prompt) {
    const std::string engine = text_member(node, "engine");
    std::int64_t token_budget = 0;
    if (node.is_object() && node.contains("token_budget")) token_budget = node.at("token_budget").get<std::int64_t>();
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
        result.text = output.at("result").get<std::string>();
    } else {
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

std::function<TurnResult(const json&, const std::string&, const StreamCallback&)> make_cluster_remote_agent() {
    return [](const json&, const std::string&, const StreamCallback&) {
        TurnResult result;
        result.error = "remote agent: no cluster executor";
        return result;
    };
}

bool attach_cluster_fleet(const ClusterAttachOptions& options, HostTurnSpec& spec, std::string* error) {
    auto fail = [error](std::string message) {
        if (error != nullptr) *error = std::move(message);
        return false;
    };
    if (options.fleet_path.empty()) return true;
    std::ifstream in(options.fleet_path, std::ios::binary);
    if (!in) return fail("cannot open fleet file: " + options.fleet_path);
    std::ostringstream text;
    text << in.rdbuf();
    const json fleet = json::parse(text.str(), nullptr, false);
    if (fleet.is_discarded()) return fail("invalid fleet JSON");
    return fail("cannot attach fleet: the worker cluster is not part of this build");
}

}  // namespace vesko::agents_bridge
