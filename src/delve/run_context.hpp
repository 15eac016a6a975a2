#pragma once

namespace delve {

// Lets the state backend see the graph node running on the calling thread
// (its state, thread id and task id). Idempotent; the agent assembly calls it.
void install_graph_run_context() noexcept;

}  // namespace delve
