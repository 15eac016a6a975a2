// Task and fleet records the cluster tests build again and again.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cluster/records.hpp"

namespace vesko::cluster::fixtures {

// A shell task that runs `cmd`, tried on up to `max_attempts` nodes.
inline TaskSpec shell_task(std::string id, std::string cmd, int max_attempts = 3) {
    TaskSpec t;
    t.id = std::move(id);
    t.kind = "shell";
    t.payload = Json{{"cmd", std::move(cmd)}};
    t.max_attempts = max_attempts;
    return t;
}

// A fleet of `nodes`, every other setting left at its default.
inline FleetSpec fleet_of(std::vector<NodeSpec> nodes) {
    FleetSpec f;
    f.nodes = std::move(nodes);
    return f;
}

}  // namespace vesko::cluster::fixtures
