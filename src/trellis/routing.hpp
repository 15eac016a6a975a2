// The node-output protocol: a node returns one JSON object whose plain members
// are channel writes and whose reserved members steer the run:
//   "__command__": a Command (writes in "update" plus explicit next tasks in
//                  "goto"; "graph": "__parent__" sends it to the parent graph);
//   "__sends__":   an array of Send records (extra runs of a node with an input
//                  of their own).
// Command and Send are read here; how writes reach channels and how the next
// active set is planned lives in the runtime (routing.cpp).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace trellis {

using json = nlohmann::json;

struct Send {
    std::string node;
    json input = json::object();

    static Send from_json(const json& j);
};

struct Command {
    json update = json::object();
    std::vector<std::variant<std::string, Send>> goto_;
    json resume;
    std::optional<std::string> graph;

    static Command from_json(const json& j);
};

// One element of a run's active set; `input` only for a task made by a Send.
struct Task {
    std::string node;
    std::optional<json> input;
};

}  // namespace trellis
