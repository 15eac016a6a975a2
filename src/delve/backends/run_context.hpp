#pragma once
// What the state backend needs of the graph node running on this thread. The
// graph runtime sits above this library, so the deep-agent layer installs the
// provider (delve::install_graph_run_context); without one, no run is seen.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace delve::backends {

struct RunContext {
    const nlohmann::json* state = nullptr;  // the running node's input state
    std::string thread_id;
    std::string task_id;
    // Identity of the running node invocation: equal for every piece of work
    // of one task (its concurrent tool calls included), distinct between
    // tasks running at the same time. Null when the provider has none.
    const void* task = nullptr;
};

using RunContextProvider = std::optional<RunContext> (*)();

void set_run_context_provider(RunContextProvider provider) noexcept;
// The running node's context on this thread, or nothing outside a run.
std::optional<RunContext> current_run_context();

}  // namespace delve::backends
