// The task context: per-task records that code running inside a node reads
// through thread-local pointers (the runtime record handed to runtime-aware
// tools, the scratchpad with resume values, the stream buffer, the step), how
// that context follows a node's work across coroutine suspensions, and the node
// runner with its result cache and retry policy.
//
// The pointers are non-owning and point into the running superstep's frame;
// they are valid only while that task runs and are null on a thread that runs
// no node. Asynchronous nodes run on an executor that puts the task's context
// in place around every piece of the node's work, so a node interleaved with
// other runs on one thread, or resumed on another thread, always sees its own
// context and never another run's.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/runnable.hpp"
#include "trellis/errors.hpp"
#include "trellis/graph.hpp"

namespace trellis {

// What a node invocation knows about its run.
struct ToolRuntime {
    const json* state = nullptr;
    std::shared_ptr<void> node_context;
    std::shared_ptr<BaseCache> cache;
    std::string thread_id;
    std::string task_id;
};
// The same record under the name the deep-agent layer reads it by.
using Runtime = ToolRuntime;

struct Scratchpad {
    std::vector<json> resume;
    std::uint64_t resume_index = 0;
    std::vector<Interrupt> interrupts;
    std::string task_id;
    std::uint64_t interrupt_counter = 0;
};

struct StreamBuffer {
    std::mutex mutex;
    std::vector<json> extra_events;
    std::vector<json> message_events;
};

struct StepInfo {
    std::int32_t step = 0;
    std::int32_t recursion_limit = 25;
};

struct TaskContext {
    ToolRuntime* runtime = nullptr;
    Scratchpad* scratchpad = nullptr;
    StreamBuffer* stream_buffer = nullptr;
    StepInfo* step_info = nullptr;
    std::vector<std::string> name_space;
};

extern thread_local ToolRuntime* current_runtime;
extern thread_local Scratchpad* current_scratchpad;
extern thread_local StreamBuffer* current_stream_buffer;
extern thread_local StepInfo* current_step_info;
// The calling thread's namespace path.
std::vector<std::string>& current_namespace();

namespace detail {
extern thread_local std::pmr::memory_resource* current_step_arena;
}

TaskContext save_task_context();
void restore_task_context(const TaskContext& context);

// Awaits `inner`, then puts the thread's task context back as it was when the
// wait began, on success and on failure alike.
template <typename T>
corvane::Awaitable<T> with_task_context(corvane::Awaitable<T> inner) {
    TaskContext saved = save_task_context();
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        result.emplace(co_await std::move(inner));
    } catch (...) {
        failure = std::current_exception();
    }
    restore_task_context(saved);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}
corvane::Awaitable<json> with_task_context(corvane::Awaitable<json> inner);

// For code inside a node: pauses the run with a question. When the step runs
// again with resume values, the n-th call returns the n-th value given to
// this task instead: each value goes to the task that asked the question it
// answers, in the order the questions were asked.
// Outside a node it throws std::logic_error.
json interrupt(json value);

// MessagePack of the input hashed with FNV-1a 64 (offset basis
// 0x14650fb0739d0383), as an unsigned decimal number.
std::string cache_key(const json& input);

// Blocks for `interval_ms` (times 0.5..1.5 with jitter); <= 0 returns at once.
void backoff_sleep(std::int64_t interval_ms, bool jitter);

// Runs one node under its spec's cache and retry policy. `spec` may be null
// (one attempt, no cache); `graph_cache` is the compiled graph's default cache.
json run_node(const std::string& node, const NodeSpec* spec, const std::shared_ptr<BaseCache>& graph_cache,
              corvane::Runnable<json, json>& runnable, const json& input, const corvane::RunnableConfig& config);

// The awaitable twin: the node's own work runs with `context` in place (see
// above), back-off waits on a timer. The caller keeps `runnable`, `spec`,
// `graph_cache` and the records `context` points to alive until it completes.
corvane::Awaitable<json> run_node_async(std::string node, const NodeSpec* spec, std::shared_ptr<BaseCache> graph_cache,
                                        std::shared_ptr<corvane::Runnable<json, json>> runnable, json input,
                                        corvane::RunnableConfig config, TaskContext context);

}  // namespace trellis
