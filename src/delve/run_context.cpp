#include "delve/run_context.hpp"

#include "delve/backends/run_context.hpp"
#include "trellis/task_context.hpp"

namespace delve {

namespace {
std::optional<backends::RunContext> graph_run_context() {
    const trellis::ToolRuntime* runtime = trellis::current_runtime;
    if (runtime == nullptr) return std::nullopt;
    return backends::RunContext{runtime->state, runtime->thread_id, runtime->task_id};
}
}  // namespace

void install_graph_run_context() noexcept { backends::set_run_context_provider(&graph_run_context); }

}  // namespace delve
