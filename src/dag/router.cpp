/*
 * Validates a router agent's reply and turns its follow-up list into scheduler nodes.
 * attach_spawn_list runs inside the router's attempt. It extracts the JSON reply, narrows each
 * element to the router's envelope through delegate_element, then enforces the count cap and a
 * trial parse. The list is stored under "__spawn__", and expand_spawned_nodes later reads it back,
 * parses it again and builds nodes with the caller's builder.
 */
#include "dag/router.hpp"

#include <stdexcept>

#include "dag/planner.hpp"

namespace vesko::dag {
namespace {

using nlohmann::json;

// Returns a copy of the member, or the fallback when the key is absent.
json member_or(const json& element, const char* key, json fallback) {
    const auto it = element.find(key);
    return it != element.end() ? *it : fallback;
}

// The element's envelope, narrowed to the router's authority. The element's
// own "capabilities", "acceptance" and "budget" are folded in before the
// check and then dropped, so the DAG parser cannot copy them back over the
// narrowed envelope.
void delegate_element(const vesko::contract::TaskEnvelope& parent, json& element) {
    // Missing fields default to the parent's capabilities, no acceptance criteria and an empty
    // budget object. An element that names no capabilities therefore requests the parent's own.
    json child = {{"id", element.contains("id") ? element["id"].get<std::string>() : std::string()},
                  {"goal", element.contains("prompt") ? element["prompt"].get<std::string>() : "router task"},
                  {"capabilities", member_or(element, "capabilities", vesko::contract::capabilities_to_json(parent.capabilities))},
                  {"acceptance", member_or(element, "acceptance", json::array())},
                  {"budget", member_or(element, "budget", json::object())}};
    std::string problem;
    std::optional<vesko::contract::TaskEnvelope> parsed = vesko::contract::parse_task_envelope(child, &problem);
    std::optional<vesko::contract::TaskEnvelope> effective;
    if (parsed) effective = vesko::contract::check_delegation(parent, std::move(*parsed), &problem);
    // `problem` holds the parse error or the delegation refusal, whichever step failed.
    if (!effective) throw std::runtime_error("router capability/budget violation: " + problem);
    element["task_envelope"] = vesko::contract::envelope_to_json(*effective);
    for (const char* key : {"capabilities", "acceptance", "budget"}) element.erase(key);
}

}  // namespace

const std::string& router_instruction() {
    static const std::string text =
        "\n\nDecide the follow-up tasks. Respond ONLY with a JSON object {\"nodes\":[...]} (same schema as a DAG "
        "plan). Those tasks are scheduled after this node \u2014 return conditional branches / a task per item to "
        "fan out at runtime.";
    return text;
}

void attach_spawn_list(const DagNodeSpec& router, json& output) {
    std::string extraction_error;
    json reply = extract_json_object(output.value("text", std::string()), &extraction_error);
    if (!reply.is_object() || !reply.contains("nodes") || !reply["nodes"].is_array()) {
        throw std::runtime_error("router returned invalid expansion: " + extraction_error);
    }
    json& nodes = reply["nodes"];
    if (router.task_envelope) {
        for (json& element : nodes) {
            if (!element.is_object()) throw std::runtime_error("router expansion node must be an object");
            delegate_element(*router.task_envelope, element);
        }
    }
    // The cap is checked after delegation and before the trial parse.
    if (nodes.size() > kMaxRouterFollowUps) throw std::runtime_error("router expansion exceeds per-node cap");
    // A list the DAG parser refuses fails this attempt (and is retried),
    // instead of passing as a router without follow-ups.
    std::string parse_error;
    // The concurrency pointer is null and the parsed list is discarded; only the error text
    // matters here.
    parse_dag_spec(json{{"nodes", nodes}}, nullptr, &parse_error);
    if (!parse_error.empty()) throw std::runtime_error("router returned invalid expansion: " + parse_error);
    // The list is stored only after every check passed.
    output["__spawn__"] = std::move(nodes);
}

std::vector<Node> expand_spawned_nodes(const DagNodeBuilder& builder, const std::string& spawner, const json& output,
                                       std::vector<DagNodeSpec>* parsed) {
    std::vector<Node> added;
    if (!output.is_object()) return added;
    const auto spawn = output.find("__spawn__");
    if (spawn == output.end() || !spawn->is_array()) return added;
    std::string error;
    std::vector<DagNodeSpec> specs = parse_dag_spec(json{{"nodes", *spawn}}, nullptr, &error);
    if (!error.empty()) throw std::runtime_error("router follow-ups do not parse: " + error);
    added.reserve(specs.size());
    for (DagNodeSpec& spec : specs) {
        // Defaulting to the spawner means no follow-up becomes a root: each one waits at least for
        // its router.
        if (spec.depends_on.empty()) spec.depends_on = {spawner};
        added.push_back(builder(spec));
    }
    if (parsed != nullptr) *parsed = std::move(specs);
    return added;
}

}  // namespace vesko::dag
