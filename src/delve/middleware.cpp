#include "delve/middleware.hpp"

#include <random>

#include <fmt/format.h>

#include "delve/backends/state_backend.hpp"
#include "delve/tool_node.hpp"
#include "trellis/task_context.hpp"

namespace delve {

namespace {

// Runs a blocking hook on the pool with the hook's runtime record installed
// as the pool thread's task runtime, so a graph-state backend used by the hook
// (the summary's history file) reads the node's files and stages its writes
// under the node's key. Those writes become part of the hook's update, as a
// tool's writes become part of the tool node's, instead of staying staged
// where no step takes them.
template <typename Body>
Awaitable<json> on_pool(json state, Runtime runtime, Body body) {
    // The node's scratchpad names the node's invocation to the graph-state
    // backend, so the hook stages under its node's key.
    trellis::Scratchpad* scratchpad = trellis::current_scratchpad;
    auto work = [state = std::move(state), runtime = std::move(runtime), body = std::move(body), scratchpad]() mutable {
        trellis::TaskContext context;
        context.runtime = &runtime;
        context.scratchpad = scratchpad;
        trellis::restore_task_context(context);
        json update;
        try {
            update = body(state, runtime);
        } catch (...) {
            backends::StateBackend::take_pending_writes();
            trellis::restore_task_context({});
            throw;
        }
        if (update.is_object() || update.is_null()) merge_pending_file_writes(update, state);
        else backends::StateBackend::take_pending_writes();
        trellis::restore_task_context({});
        return update;
    };
    auto on_pool_call = corvane::run_blocking_async(std::move(work));
    json result = co_await std::move(on_pool_call);
    co_return result;
}

bool is_remove_all(const json& m) {
    return m.is_object() && m.value("type", json()) == "remove" && m.value("id", json()) == "__remove_all__";
}
bool rewrites_all(const json& messages) { return !messages.empty() && is_remove_all(messages.front()); }
bool contains_rewrite(const json& messages) {
    for (const json& m : messages) {
        if (is_remove_all(m)) return true;
    }
    return false;
}

enum class Hook { before_agent, before_model, after_model };

Awaitable<json> run_hooks(Hook which, MiddlewareList stack, json state, Runtime runtime) {
    json accumulated = json::object();
    for (const MiddlewarePtr& m : stack) {
        if (!m) continue;
        // Awaitables are held in named locals: temporaries inside a co_await
        // expression are mishandled by the compiler this project builds with.
        json state_copy = state;
        Runtime runtime_copy = runtime;
        Awaitable<json> call = which == Hook::before_agent   ? m->before_agent_async(std::move(state_copy), std::move(runtime_copy))
                               : which == Hook::before_model ? m->before_model_async(std::move(state_copy), std::move(runtime_copy))
                                                             : m->after_model_async(std::move(state_copy), std::move(runtime_copy));
        json update = co_await std::move(call);
        accumulated = merge_state_updates(std::move(accumulated), std::move(update));
    }
    co_return accumulated;
}

}  // namespace

Awaitable<json> DeepAgentMiddleware::before_model_async(json state, Runtime runtime) {
    return on_pool(std::move(state), std::move(runtime), [this](const json& s, const Runtime& r) { return before_model(s, r); });
}
Awaitable<json> DeepAgentMiddleware::after_model_async(json state, Runtime runtime) {
    return on_pool(std::move(state), std::move(runtime), [this](const json& s, const Runtime& r) { return after_model(s, r); });
}
Awaitable<json> DeepAgentMiddleware::before_agent_async(json state, Runtime runtime) {
    return on_pool(std::move(state), std::move(runtime), [this](const json& s, const Runtime& r) { return before_agent(s, r); });
}

json merge_state_updates(json accumulated, json next) {
    if (!accumulated.is_object()) accumulated = json::object();
    if (!next.is_object()) return accumulated;
    for (auto it = next.begin(); it != next.end(); ++it) {
        if (it.key() == "messages" && it->is_array()) {
            json& target = accumulated["messages"];
            if (!target.is_array()) target = json::array();
            if (rewrites_all(*it) && !contains_rewrite(target)) {
                json earlier = std::move(target);
                target = std::move(*it);
                for (auto& m : earlier) target.push_back(std::move(m));
                continue;
            }
            for (auto& m : *it) target.push_back(std::move(m));
        } else {
            accumulated[it.key()] = std::move(*it);
        }
    }
    return accumulated;
}

Awaitable<json> run_before_agent_hooks(MiddlewareList stack, json state, Runtime runtime) {
    return run_hooks(Hook::before_agent, std::move(stack), std::move(state), std::move(runtime));
}
Awaitable<json> run_before_model_hooks(MiddlewareList stack, json state, Runtime runtime) {
    return run_hooks(Hook::before_model, std::move(stack), std::move(state), std::move(runtime));
}
Awaitable<json> run_after_model_hooks(MiddlewareList stack, json state, Runtime runtime) {
    return run_hooks(Hook::after_model, std::move(stack), std::move(state), std::move(runtime));
}

std::string random_hex16() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}", generator());
}

Runtime current_runtime_copy() {
    return trellis::current_runtime != nullptr ? *trellis::current_runtime : Runtime{};
}

Awaitable<json> pre_node_body(MiddlewareList stack, json state) {
    Runtime runtime = current_runtime_copy();
    const bool first_step = trellis::current_step_info != nullptr && trellis::current_step_info->step == 0;
    json accumulated = json::object();
    if (first_step) {
        auto agent_hooks = run_before_agent_hooks(stack, state, runtime);
        json update = co_await std::move(agent_hooks);
        accumulated = merge_state_updates(std::move(accumulated), std::move(update));
    }
    auto model_hooks = run_before_model_hooks(std::move(stack), state, std::move(runtime));
    json update = co_await std::move(model_hooks);
    json merged = merge_state_updates(std::move(accumulated), std::move(update));
    // What an awaitable hook wrote through the graph-state backend (the
    // summary's history file) is part of this node's update.
    merge_pending_file_writes(merged, state);
    co_return merged;
}

Awaitable<json> post_node_body(MiddlewareList stack, json state) {
    Runtime runtime = current_runtime_copy();
    auto hooks = run_after_model_hooks(std::move(stack), state, std::move(runtime));
    json update = co_await std::move(hooks);
    merge_pending_file_writes(update, state);
    co_return update;
}

}  // namespace delve
