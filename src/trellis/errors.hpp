// The error types of the graph runtime. All are copyable, so they survive a
// rethrow through std::exception_ptr and across coroutine frames.
//
// GraphValidationError: bad graph declarations (builder, compile) and run-time
// targets that name no node. GraphRecursionError: the superstep limit was
// reached. InvalidNodeOutputError: a node returned something other than a JSON
// object. InvalidRouteError: a conditional router returned a route missing from
// its mapping. ParentCommand: a node's command addressed to the enclosing graph;
// it climbs exactly one graph level. GraphInterrupt: code inside a node pauses
// the run (see interrupts.hpp).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trellis {

using json = nlohmann::json;

class GraphRecursionError : public std::runtime_error {
public:
    explicit GraphRecursionError(int step)
        : std::runtime_error("Graph recursion limit reached (" + std::to_string(step) +
                             " supersteps)") {}
};

class GraphValidationError : public std::invalid_argument {
public:
    explicit GraphValidationError(const std::string& message) : std::invalid_argument(message) {}
    explicit GraphValidationError(const char* message) : std::invalid_argument(message) {}
};

class InvalidNodeOutputError : public std::runtime_error {
public:
    explicit InvalidNodeOutputError(const std::string& message) : std::runtime_error(message) {}
};

class InvalidRouteError : public std::runtime_error {
public:
    InvalidRouteError(std::string node_name, std::string route_name)
        : std::runtime_error("Conditional router for node '" + node_name + "' returned '" +
                             route_name + "' which is not in mapping"),
          node(std::move(node_name)),
          route(std::move(route_name)) {}
    std::string node;
    std::string route;
};

class ParentCommand : public std::exception {
public:
    explicit ParentCommand(json carried) : command(std::move(carried)) {}
    const char* what() const noexcept override { return "ParentCommand"; }
    json command;
};

// One question a node asks before it can go on: what it asks about and an id
// by which the answer is matched.
struct Interrupt {
    json value;
    std::string id;

    json to_json() const { return json{{"id", id}, {"value", value}}; }
    static Interrupt from_json(const json& j);
};

// Raised by code inside a node to pause the run; carries the node's questions
// in order. The superstep catches it; the node runner never retries it.
class GraphInterrupt : public std::exception {
public:
    explicit GraphInterrupt(std::vector<Interrupt> raised) : interrupts(std::move(raised)) {}
    const char* what() const noexcept override { return "GraphInterrupt"; }
    std::vector<Interrupt> interrupts;
};

}  // namespace trellis
