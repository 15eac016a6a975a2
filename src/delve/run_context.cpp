#include "delve/run_context.hpp"

#include "delve/backends/run_context.hpp"
#include "trellis/task_context.hpp"

namespace delve {

namespace {
std::optional<backends::RunContext> graph_run_context() {
    const trellis::ToolRuntime* runtime = trellis::current_runtime;
    if (runtime == nullptr) return std::nullopt;
    // A task's scratchpad stays the same when a tool node hands its calls a
    // copy of the runtime record (with a newer view of the state), so it names
    // the invocation; work given a runtime record alone is named by that.
    const void* invocation = trellis::current_scratchpad != nullptr ? static_cast<const void*>(trellis::current_scratchpad)
                                                                    : static_cast<const void*>(runtime);
    return backends::RunContext{runtime->state, runtime->thread_id, runtime->task_id, invocation};
}
}  // namespace

void install_graph_run_context() noexcept { backends::set_run_context_provider(&graph_run_context); }

}  // namespace delve
