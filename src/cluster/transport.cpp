/*
 * Implements the sequential default batch, an in-process transport that times a host-supplied
 * runner, and a router that forwards each call to the local, ssh or http transport chosen by the
 * node's transport kind.
 */
#include "cluster/transport.hpp"

#include "diagnostics/trace.hpp"

namespace vesko::cluster {

// The concurrency limit is unnamed because this default never runs tasks in parallel.
std::vector<TaskResult> ITransport::run_batch(const NodeSpec& node, const std::vector<TaskSpec>& tasks,
                                              std::int32_t) {
    std::vector<TaskResult> results;
    results.reserve(tasks.size());
    // Each task goes through the virtual run(), so a subclass that overrides only run() still gets
    // batches.
    for (const auto& task : tasks) results.push_back(run(node, task));
    return results;
}

TaskResult LocalTransport::run(const NodeSpec& node, const TaskSpec& task) {
    TaskResult result;
    result.task_id = task.id;
    result.node_id = node.id;
    // elapsed_ms covers only the runner call, or the failure branch when no runner is set.
    const auto start = monotonic_ms();
    if (runner_) {
        LocalResult local = runner_(task);
        result.ok = local.ok;
        result.output = std::move(local.output);
        result.error = std::move(local.error);
    } else {
        // The trace line is built only when level 4 is enabled.
        if (trace::enabled(4))
            trace::Tracer::instance().emit(4, "cluster.local_submit.failed", "reason=runner_unavailable");
        result.ok = false;
        result.error = "LocalTransport: no runner configured";
    }
    result.elapsed_ms = monotonic_ms() - start;
    return result;
}

NodeHealth LocalTransport::health(const NodeSpec& node) {
    NodeHealth h;
    h.node_id = node.id;
    h.state = NodeState::online;
    // For example, max_parallel 4 and weight 2 give capacity 8.
    h.capacity = node.max_parallel * node.weight;
    h.checked_ms = monotonic_ms();
    return h;
}

// Returns null when the chosen member was constructed empty or the kind matches no case.
ITransport* RoutingTransport::pick(const NodeSpec& node) const {
    switch (node.transport) {
        case TransportKind::local: return local_.get();
        case TransportKind::ssh: return ssh_.get();
        case TransportKind::http: return http_.get();
    }
    return nullptr;
}

TaskResult RoutingTransport::run(const NodeSpec& node, const TaskSpec& task) {
    if (auto* t = pick(node)) return t->run(node, task);
    TaskResult result;
    result.task_id = task.id;
    result.node_id = node.id;
    // task_id, node_id and this error are the only fields set here; the rest keep their defaults.
    result.error = std::string("no transport configured for ") + transport_kind_name(node.transport);
    return result;
}

std::vector<TaskResult> RoutingTransport::run_batch(const NodeSpec& node, const std::vector<TaskSpec>& tasks,
                                                    std::int32_t max_concurrency) {
    // Forwarding the whole batch lets the chosen transport apply its own concurrency.
    if (auto* t = pick(node)) return t->run_batch(node, tasks, max_concurrency);
    // With no transport, this runs the sequential default, which calls this->run() per task; each
    // task then gets the "no transport configured" result.
    return ITransport::run_batch(node, tasks, max_concurrency);
}

NodeHealth RoutingTransport::health(const NodeSpec& node) {
    if (auto* t = pick(node)) return t->health(node);
    NodeHealth h;
    h.node_id = node.id;
    // checked_ms is left at its default because nothing was probed.
    h.state = NodeState::offline;
    return h;
}

}  // namespace vesko::cluster
