// The superstep loop of CompiledGraph: preparing a run, the blocking and the
// awaitable loops, one superstep, applying a task's output, and where a run's
// checkpoints go. The two loops share every step that does not suspend; only
// node calls and saver calls differ.
#include <array>
#include <cstddef>
#include <memory_resource>

#include <boost/asio/post.hpp>

#include "corvane/runnable.hpp"
#include "trellis/run_state.hpp"
#include "trellis/task_context.hpp"

namespace trellis {

using checkpoint::Checkpoint;
using checkpoint::CheckpointConfig;

// Every argument is moved in. The channels kept here serve only as templates: make_run_channels
// clones them for each run. The int mode is compared against the checkpoint_* constants in
// queue_checkpoint.
CompiledGraph::CompiledGraph(channels::ChannelMap channel_templates, std::map<std::string, NodeRunnable> node_runnables,
                             std::map<std::string, Edges> graph_edges, std::string entry,
                             std::unordered_set<std::string> before, std::unordered_set<std::string> after,
                             std::shared_ptr<checkpoint::BaseCheckpointSaver> saver,
                             std::map<std::string, NodeSpec> specs, std::shared_ptr<BaseCache> default_cache,
                             std::shared_ptr<void> context, int mode, StepCallback step_start, StepCallback step_end)
    : channels(std::move(channel_templates)),
      nodes(std::move(node_runnables)),
      node_specs(std::move(specs)),
      edges(std::move(graph_edges)),
      entry_point(std::move(entry)),
      interrupt_before(std::move(before)),
      interrupt_after(std::move(after)),
      checkpointer(std::move(saver)),
      cache(std::move(default_cache)),
      node_context(std::move(context)),
      checkpoint_mode(mode),
      on_step_start(std::move(step_start)),
      on_step_end(std::move(step_end)) {}

CompiledGraph::~CompiledGraph() = default;

// Each run gets empty clones, so runs of one graph never share channel state, and this const
// method leaves the templates untouched.
channels::ChannelMap CompiledGraph::make_run_channels() const {
    channels::ChannelMap out;
    for (const auto& [name, channel] : channels) out.emplace(name, channel->empty_clone());
    return out;
}

// Returns an empty string when configurable is not an object, has no "thread_id", or holds a
// non-string there. An empty id turns off restoring in may_restore and is used unchanged as the
// checkpoint key.
std::string thread_id_of(const corvane::RunnableConfig& config) {
    if (!config.configurable.is_object()) return {};
    auto it = config.configurable.find("thread_id");
    if (it == config.configurable.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

namespace detail {

// ---- background saves ------------------------------------------------------

void SaveChain::enqueue(CheckpointConfig config, Checkpoint checkpoint) {
    // At most one drain is pending or running. If a thread is already storing, or a pool job is
    // posted, the new entry waits in queue_ and that drain picks it up, so checkpoints are stored
    // in enqueue order.
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(config), std::move(checkpoint));
    if (storing_ || job_posted_) return;
    job_posted_ = true;
    // The job holds shared_from_this, so the chain outlives the run's pointer until the pool job
    // has run.
    boost::asio::post(corvane::blocking_executor(), [self = shared_from_this()] { self->drain_on_pool(); });
}

void SaveChain::drain_on_pool() {
    std::unique_lock lock(mutex_);
    // The flag is cleared under the lock before draining, so an enqueue that arrives while this
    // thread stores sees storing_ and does not post a second job.
    job_posted_ = false;
    if (storing_) return;  // the thread that stores now takes the new entries too
    drain(lock);
}

// Must be called with the lock held. It unlocks around each put so enqueue and wait_all are not
// blocked by a slow saver. A failed put is recorded and the remaining entries are still stored;
// only the first failure is kept.
void SaveChain::drain(std::unique_lock<std::mutex>& lock) {
    storing_ = true;
    while (!queue_.empty()) {
        auto entry = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        std::exception_ptr failure;
        try {
            saver_->put(entry.first, entry.second);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure && !first_failure_) first_failure_ = failure;
    }
    storing_ = false;
    // Wakes wait_all callers blocked on idle_ once the queue is empty.
    idle_.notify_all();
}

// A waiter that finds nobody storing drains the queue itself instead of waiting for the posted
// pool job; that job later finds an empty queue. The first failure is handed out once and reset.
std::exception_ptr SaveChain::wait_all() {
    std::unique_lock lock(mutex_);
    while (storing_ || !queue_.empty()) {
        if (!storing_) {
            drain(lock);
        } else {
            idle_.wait(lock);
        }
    }
    return std::exchange(first_failure_, nullptr);
}

namespace {

// ---- where checkpoints go ----------------------------------------------------

enum class StoreNow { done, put_here };

// Queues the checkpoint for modes async and deferred; tells the caller to put
// it itself in mode sync. Other modes drop it.
StoreNow queue_checkpoint(const CompiledGraph& graph, RunState& run, Checkpoint& cp) {
    // No checkpoint id: only the thread id keys the save.
    CheckpointConfig config{run.thread_id, std::nullopt};
    switch (graph.checkpoint_mode) {
        case checkpoint_sync:
            return StoreNow::put_here;
        case checkpoint_async:
            // The chain is created on the first async save of a run and lives in run.saves until
            // take_pending collects it.
            if (!run.saves.chain) run.saves.chain = std::make_shared<SaveChain>(graph.checkpointer);
            run.saves.chain->enqueue(std::move(config), std::move(cp));
            return StoreNow::done;
        case checkpoint_deferred:
            run.saves.deferred.emplace_back(std::move(config), std::move(cp));
            return StoreNow::done;
        default:
            return StoreNow::done;
    }
}

// Nothing is saved when build_checkpoint yields no checkpoint. In sync mode the put runs here, so
// its exception leaves the loop directly.
void save_checkpoint(const CompiledGraph& graph, RunState& run, const std::optional<std::string>& before_node) {
    std::optional<Checkpoint> cp = build_checkpoint(graph, run, before_node);
    if (!cp) return;
    if (queue_checkpoint(graph, run, *cp) == StoreNow::put_here) {
        graph.checkpointer->put(CheckpointConfig{run.thread_id, std::nullopt}, *cp);
    }
}

// before_node is taken by value so the coroutine frame owns it across suspension; graph and run
// are references and must outlive the await, which the loops ensure by awaiting at once.
corvane::Awaitable<void> save_checkpoint_async(const CompiledGraph& graph, RunState& run,
                                               std::optional<std::string> before_node) {
    std::optional<Checkpoint> cp = build_checkpoint(graph, run, before_node);
    if (!cp) co_return;
    if (queue_checkpoint(graph, run, *cp) == StoreNow::put_here) {
        auto put = graph.checkpointer->put_async(CheckpointConfig{run.thread_id, std::nullopt}, std::move(*cp));
        co_await std::move(put);
    }
}

// Stores whatever the run still holds back and waits for its background saves.
// Every entry is tried; the first failure is returned.
struct PendingSaves {
    std::shared_ptr<SaveChain> chain;
    std::vector<std::pair<CheckpointConfig, Checkpoint>> deferred;
    std::shared_ptr<checkpoint::BaseCheckpointSaver> saver;

    // Empty when no chain was ever created and nothing is deferred; the saver alone does not
    // count.
    bool empty() const { return !chain && deferred.empty(); }

    // The background chain is waited on first, so its failure wins over a deferred one. The
    // deferred entries are then stored in queue order. Clearing them keeps a second settle from
    // storing them again.
    std::exception_ptr settle() {
        std::exception_ptr first;
        if (chain) first = chain->wait_all();
        for (auto& [config, cp] : deferred) {
            try {
                saver->put(config, cp);
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        deferred.clear();
        return first;
    }
};

PendingSaves take_pending(const CompiledGraph& graph, RunState& run) {
    // The chain pointer is shared, not moved, while deferred is moved and then cleared so
    // run.saves is left in a known empty state.
    PendingSaves pending{run.saves.chain, std::move(run.saves.deferred), graph.checkpointer};
    run.saves.deferred.clear();
    // Without a saver the deferred entries are dropped, so settle never calls through a null
    // saver.
    if (!pending.saver) pending.deferred.clear();
    return pending;
}

// settle blocks on the chain's condition variable and on puts, so it runs through
// run_blocking_async instead of on the awaiting thread. An empty set returns at once without a
// thread hop.
corvane::Awaitable<std::exception_ptr> settle_async(PendingSaves pending) {
    if (pending.empty()) co_return nullptr;
    auto settled = corvane::run_blocking_async([pending = std::move(pending)]() mutable { return pending.settle(); });
    auto failure = co_await std::move(settled);
    co_return failure;
}

// ---- preparing a run ---------------------------------------------------------

RunState new_run(const CompiledGraph& graph, const corvane::RunnableConfig& config) {
    RunState run;
    run.channels = graph.make_run_channels();
    run.thread_id = thread_id_of(config);
    return run;
}

bool may_restore(const CompiledGraph& graph, const RunState& run, const json& input) {
    // Restoring needs a saver, a thread id, and an input of null or {}. Any other input starts
    // fresh even on a thread with a checkpoint: {"messages": [...]} writes the channel, and so
    // does an input carrying "__resume__".
    return graph.checkpointer && !run.thread_id.empty() && (input.is_null() || (input.is_object() && input.empty()));
}

// Each input key that names a channel becomes one update of that channel. Unknown keys are
// ignored, and "__resume__" is left to take_resume_values. The values cache is invalidated before
// routing, so route_from_start sees the writes. Non-object input writes nothing but still routes
// from the start.
void start_fresh(const CompiledGraph& graph, RunState& run, const json& input) {
    if (input.is_object()) {
        for (auto it = input.begin(); it != input.end(); ++it) {
            if (it.key() == "__resume__") continue;
            auto channel = run.channels.find(it.key());
            if (channel != run.channels.end()) channel->second->update({*it});
        }
        run.invalidate_values();
    }
    for (std::string& name : route_from_start(graph, run.values())) run.active.push_back(Task{std::move(name), {}});
}

void take_resume_values(RunState& run, const json& input) {
    if (!input.is_object()) return;
    auto resume = input.find("__resume__");
    if (resume == input.end() || !resume->is_array()) return;
    // Values are appended in array order; a "__resume__" that is not an array is ignored.
    for (const json& value : *resume) run.resume.push_back(value);
}

// ---- the shared steps of the two loops ----------------------------------------

std::int32_t recursion_limit_of(const corvane::RunnableConfig& config) { return config.recursion_limit.value_or(25); }

// Checks made before a step; returns the node to stop before, if any.
std::optional<std::string> before_step(const CompiledGraph& graph, RunState& run,
                                       const corvane::RunnableConfig& config) {
    // Checked before the step runs. With the default limit of 25, steps 0 to 24 run and reaching
    // step 25 throws.
    if (run.step >= recursion_limit_of(config)) throw GraphRecursionError(run.step);
    // Cancellation is seen only between steps, never inside a running node.
    if (config.cancel_check && config.cancel_check()) throw std::runtime_error("cancelled");
    if (auto node = first_interrupt_before(graph, run)) return node;
    // The skip flag is cleared only once no stop was found, so it lasts until a step actually
    // starts.
    run.skip_interrupt_before_once = false;
    if (graph.on_step_start) graph.on_step_start(run.step, run.values());
    return std::nullopt;
}

// What a finished step means for the run: go on, or stop with this result.
std::optional<json> after_step(const CompiledGraph& graph, RunState& run, const std::vector<Task>& step_tasks,
                               std::int32_t step_number) {
    // step_number is the one captured before the superstep ran, not the current run.step.
    if (graph.on_step_end) graph.on_step_end(step_number, run.values());
    if (!run.pending_interrupts.empty()) {
        // The paused step's tasks become active again, so a resume reruns them, and
        // take_resume_values_by_task matches interrupt ids against these tasks.
        run.active = step_tasks;
        return interrupted_result(run.values(), run.active, run.pending_interrupts, std::nullopt);
    }
    // The first task of the step whose node is listed stops the run. Unlike the pending-interrupt
    // case, run.active is left as it is.
    if (!run.skip_interrupt_after_once) {
        for (const Task& task : step_tasks) {
            if (graph.interrupt_after.count(task.node) != 0) {
                return interrupted_result(run.values(), run.active, {}, "after:" + task.node);
            }
        }
    }
    run.skip_interrupt_after_once = false;
    return std::nullopt;
}

bool finalize_channels(RunState& run) {
    bool any = false;
    // finalize is written before the || so it runs on every channel even after one has already
    // reported a change.
    for (auto& [name, channel] : run.channels) any = channel->finalize() || any;
    if (any) run.invalidate_values();
    return any;
}

// Object input overlays the snapshot key by key; other input replaces it. Snapshot {"a":1,"b":2}
// with input {"b":3} gives {"a":1,"b":3}. A non-object snapshot starts from {}.
json send_input(const json& snapshot, const json& input) {
    if (!input.is_object()) return input;
    json out = snapshot.is_object() ? snapshot : json::object();
    for (auto it = input.begin(); it != input.end(); ++it) out[it.key()] = *it;
    return out;
}

// Example: node "tools", step 3, index 1 gives "tools:3:1". Interrupt ids are matched against this
// id plus ":".
std::string make_task_id(const std::string& node, std::int32_t step, std::size_t index) {
    return node + ":" + std::to_string(step) + ":" + std::to_string(index);
}

// An active node that is missing, or registered with a null runnable, fails the step before it
// runs.
const corvane::Runnable<json, json>& node_runnable(const CompiledGraph& graph, const std::string& node) {
    auto it = graph.nodes.find(node);
    if (it == graph.nodes.end() || !it->second) {
        throw GraphValidationError("active set contains unregistered node '" + node + "'");
    }
    return *it->second;
}

// nullptr when the node has no spec; run_node receives it as is.
const NodeSpec* spec_of(const CompiledGraph& graph, const std::string& node) {
    auto it = graph.node_specs.find(node);
    return it == graph.node_specs.end() ? nullptr : &it->second;
}

// The records one task's context points to.
struct TaskRecords {
    json input;
    std::string task_id;
    Scratchpad scratchpad;
    StreamBuffer buffer;
    // runtime holds a pointer to input in the same struct, so the records must stay in place while
    // the task runs.
    ToolRuntime runtime;
};

// The resume values of this step, by task. A step that runs again after
// it paused gives each value to the task that asked the question it answers:
// the pending interrupts name their tasks (interrupt ids begin with the task
// id), in the order the values answer them. Further values go to the task
// that asked last (its later questions); all values of a step that did not
// pause go to the first task.
std::vector<std::vector<json>> take_resume_values_by_task(RunState& run) {
    // Example: active [A, B] at step 2, interrupts "B:2:1:..." then "A:2:0:...", resume [x, y, z].
    // B gets x, A gets y, and z also goes to A, the last asker.
    std::vector<std::vector<json>> by_task(run.active.size());
    if (run.resume.empty() || run.active.empty()) return by_task;
    std::size_t next = 0;
    std::size_t last_asker = 0;
    for (const Interrupt& question : run.pending_interrupts) {
        // Matching stops once the values run out; remaining interrupts get nothing.
        if (next == run.resume.size()) break;
        std::optional<std::size_t> asker;
        for (std::size_t i = 0; i < run.active.size() && !asker; ++i) {
            const std::string prefix = make_task_id(run.active[i].node, run.step, i) + ":";
            if (question.id.compare(0, prefix.size(), prefix) == 0) asker = i;
        }
        // An interrupt that no active task asked ends matching; the rest go to last_asker, which
        // is task 0 if none matched.
        if (!asker) break;
        last_asker = *asker;
        by_task[*asker].push_back(std::move(run.resume[next++]));
    }
    for (; next < run.resume.size(); ++next) by_task[last_asker].push_back(std::move(run.resume[next]));
    // Cleared so no value is handed out twice.
    run.resume.clear();
    return by_task;
}

void prepare_task(const CompiledGraph& graph, RunState& run, const json& snapshot, std::size_t index,
                  std::vector<json> resume, TaskRecords& records) {
    const Task& task = run.active[index];
    // A task with its own input gets that input laid over the snapshot through send_input; others
    // get the snapshot itself.
    records.input = task.input ? send_input(snapshot, *task.input) : snapshot;
    records.task_id = make_task_id(task.node, run.step, index);
    records.scratchpad.task_id = records.task_id;
    records.runtime = ToolRuntime{&records.input, graph.node_context, graph.cache, run.thread_id, records.task_id};
    records.scratchpad.resume = std::move(resume);
}

// Points the current_* task pointers at these records; callers put the previous ones back through
// ContextRestore or restore_task_context.
void install(TaskRecords& records) {
    current_runtime = &records.runtime;
    current_scratchpad = &records.scratchpad;
    current_stream_buffer = &records.buffer;
}

json parent_command_output(const ParentCommand& command) {
    json carried = command.command;
    // "graph" is removed so apply_node_output sees no "__parent__" target and does not throw the
    // command again; it travels on as ordinary output.
    if (carried.is_object()) carried.erase("graph");
    return json{{"__command__", std::move(carried)}};
}

// The whole list is swapped out under the source lock, then appended under the target lock, so the
// two locks are never held together. The member pointer picks which list is moved.
void forward_events(std::vector<json> StreamBuffer::*list, StreamBuffer& from, StreamBuffer& to) {
    std::vector<json> events;
    {
        std::lock_guard lock(from.mutex);
        events.swap(from.*list);
    }
    for (json& event : events) {
        std::lock_guard lock(to.mutex);
        (to.*list).push_back(std::move(event));
    }
}

void apply_node_output(const CompiledGraph& graph, RunState& run, const Task& task, json output, StreamBuffer& buffer,
                       StreamBuffer* enclosing, std::vector<json>& outputs) {
    // Thrown outside the superstep's try, so this failure ends the run.
    if (!output.is_object()) {
        throw InvalidNodeOutputError("Node '" + task.node + "' must return a JSON object describing channel writes");
    }
    if (auto command = output.find("__command__"); command != output.end()) {
        Command parsed = Command::from_json(*command);
        // Raised here, after the node returned, and outside the superstep's handlers, so it leaves
        // this step and reaches whatever runs the graph.
        if (parsed.graph && *parsed.graph == "__parent__") throw ParentCommand(*command);
    }
    // Events move up only when there is an enclosing buffer other than the task's own, for example
    // when this graph runs inside another graph's task.
    if (enclosing != nullptr && enclosing != &buffer) {
        forward_events(&StreamBuffer::message_events, buffer, *enclosing);
        forward_events(&StreamBuffer::extra_events, buffer, *enclosing);
    }
    outputs.push_back(std::move(output));
    auto spec = graph.node_specs.find(task.node);
    if (spec == graph.node_specs.end() || spec->second.triggers.empty()) return;
    // Records the trigger versions as they are before finish_superstep applies this step's writes.
    // A trigger "messages" at version 4 stores seen["messages"] = 4.
    auto& seen = run.versions_seen[task.node];
    for (const std::string& trigger : spec->second.triggers) {
        auto channel = run.channels.find(trigger);
        if (channel != run.channels.end()) seen[trigger] = static_cast<std::int64_t>(channel->second->version);
    }
}

// Puts the thread's task context back on every way out of a scope.
struct ContextRestore {
    TaskContext saved = save_task_context();
    ~ContextRestore() { restore_task_context(saved); }
};

// Same restore-on-exit pattern as ContextRestore, for current_step_arena, putting back whatever
// arena was installed before.
struct ArenaInstall {
    std::pmr::memory_resource* saved = current_step_arena;
    explicit ArenaInstall(std::pmr::memory_resource* arena) { current_step_arena = arena; }
    ~ArenaInstall() { current_step_arena = saved; }
};

void run_superstep(const CompiledGraph& graph, RunState& run, const corvane::RunnableConfig& config) {
    // The first 16 KiB come from the stack; beyond that the monotonic resource draws on its
    // upstream. Everything is released at return, so nothing allocated from the step arena may
    // outlive the step.
    alignas(std::max_align_t) std::array<std::byte, 16 * 1024> first_block;
    std::pmr::monotonic_buffer_resource arena(first_block.data(), first_block.size());
    ArenaInstall arena_in_place(&arena);
    ContextRestore restore;
    const json& snapshot = run.values();
    StepInfo info{run.step, recursion_limit_of(config)};
    current_step_info = &info;
    // The stream buffer in place when the step began; task events are forwarded there.
    StreamBuffer* enclosing = restore.saved.stream_buffer;
    std::vector<json> outputs;
    outputs.reserve(run.active.size());
    std::vector<Interrupt> interrupts;
    // Taken once before the loop because it reads run.step and run.active and clears run.resume.
    std::vector<std::vector<json>> resume = take_resume_values_by_task(run);
    for (std::size_t i = 0; i < run.active.size(); ++i) {
        const Task& task = run.active[i];
        // node_runnable returns a const reference, while run_node needs a mutable runnable.
        auto& runnable = const_cast<corvane::Runnable<json, json>&>(node_runnable(graph, task.node));
        TaskRecords records;
        prepare_task(graph, run, snapshot, i, std::move(resume[i]), records);
        // Resets the context after each task, so the next task starts from the step's context.
        ContextRestore task_restore;
        install(records);
        json output;
        try {
            output = run_node(task.node, spec_of(graph, task.node), graph.cache, runnable, records.input, config);
        } catch (const GraphInterrupt& raised) {
            interrupts.insert(interrupts.end(), raised.interrupts.begin(), raised.interrupts.end());
            output = json::object();
        } catch (const ParentCommand& command) {
            output = parent_command_output(command);
        }
        apply_node_output(graph, run, task, std::move(output), records.buffer, enclosing, outputs);
    }
    // Outputs are passed in task order.
    finish_superstep(graph, run, outputs, std::move(interrupts));
}

corvane::Awaitable<void> run_superstep_async(const CompiledGraph& graph, RunState& run,
                                             const corvane::RunnableConfig& config) {
    // The caller's context is restored on every exit through the catch-all below, not through a
    // scope guard, because the coroutine can end on another thread.
    const TaskContext caller = save_task_context();
    std::exception_ptr failure;
    try {
        // A copy kept in the coroutine frame across suspension, where the blocking loop uses a
        // reference.
        const json snapshot = run.values();
        StepInfo info{run.step, recursion_limit_of(config)};
        StreamBuffer* enclosing = caller.stream_buffer;
        std::vector<json> outputs;
        outputs.reserve(run.active.size());
        std::vector<Interrupt> interrupts;
        std::vector<std::vector<json>> resume = take_resume_values_by_task(run);
        for (std::size_t i = 0; i < run.active.size(); ++i) {
            // Copied so no reference into run.active is held across the co_await.
            const Task task = run.active[i];
            // Called only for its check: an unregistered node throws before any records are built,
            // and graph.nodes.at is used afterwards.
            node_runnable(graph, task.node);
            TaskRecords records;
            prepare_task(graph, run, snapshot, i, std::move(resume[i]), records);
            install(records);
            current_step_info = &info;
            // Saved after install, so the task's own context can be put back once the await
            // resumes.
            TaskContext context = save_task_context();
            json output;
            try {
                auto call = run_node_async(task.node, spec_of(graph, task.node), graph.cache,
                                           graph.nodes.at(task.node), records.input, config, context);
                // While this run waits, the thread carries the caller's context,
                // not this task's; the node's own work gets it from its executor.
                restore_task_context(caller);
                output = co_await std::move(call);
            } catch (const GraphInterrupt& raised) {
                interrupts.insert(interrupts.end(), raised.interrupts.begin(), raised.interrupts.end());
                output = json::object();
            } catch (const ParentCommand& command) {
                output = parent_command_output(command);
            }
            // The coroutine may have resumed on another thread, or after other
            // work ran on this one: put this task's context back first.
            restore_task_context(context);
            apply_node_output(graph, run, task, std::move(output), records.buffer, enclosing, outputs);
        }
        finish_superstep(graph, run, outputs, std::move(interrupts));
    } catch (...) {
        failure = std::current_exception();
    }
    restore_task_context(caller);
    // The caller's context is back in place before any failure is rethrown.
    if (failure) std::rethrow_exception(failure);
}

// ---- the loops -------------------------------------------------------------------

json drive(const CompiledGraph& graph, RunState& run, const corvane::RunnableConfig& config) {
    // Runs one superstep per iteration until no task is active.
    while (!run.active.empty()) {
        if (auto node = before_step(graph, run, config)) {
            // The run stops with its state saved, so a later invoke on the same thread can restore
            // it.
            save_checkpoint(graph, run, node);
            return interrupted_result(run.values(), run.active, {}, "before:" + *node);
        }
        // Captured before the superstep; after_step needs the tasks and number of the step that
        // ran.
        const std::vector<Task> step_tasks = run.active;
        const std::int32_t step_number = run.step;
        run_superstep(graph, run, config);
        std::optional<json> stop = after_step(graph, run, step_tasks, step_number);
        // A checkpoint follows every step, the stopping one included, before any result is
        // returned.
        save_checkpoint(graph, run, std::nullopt);
        if (stop) return std::move(*stop);
    }
    // An extra checkpoint is written only if finalizing changed some channel.
    if (finalize_channels(run)) save_checkpoint(graph, run, std::nullopt);
    return run.values();
}

// Mirrors drive step for step; each awaitable is created first and then awaited.
corvane::Awaitable<json> drive_async(const CompiledGraph& graph, RunState& run, const corvane::RunnableConfig& config) {
    while (!run.active.empty()) {
        if (auto node = before_step(graph, run, config)) {
            auto save = save_checkpoint_async(graph, run, node);
            co_await std::move(save);
            co_return interrupted_result(run.values(), run.active, {}, "before:" + *node);
        }
        const std::vector<Task> step_tasks = run.active;
        const std::int32_t step_number = run.step;
        auto step = run_superstep_async(graph, run, config);
        co_await std::move(step);
        std::optional<json> stop = after_step(graph, run, step_tasks, step_number);
        auto save = save_checkpoint_async(graph, run, std::nullopt);
        co_await std::move(save);
        if (stop) co_return std::move(*stop);
    }
    if (finalize_channels(run)) {
        auto save = save_checkpoint_async(graph, run, std::nullopt);
        co_await std::move(save);
    }
    co_return run.values();
}

corvane::Awaitable<json> run_graph_async(std::shared_ptr<const CompiledGraph> owner, json input,
                                         corvane::RunnableConfig config) {
    // owner is held in the frame, so the graph lives until the coroutine ends.
    const CompiledGraph& graph = *owner;
    RunState run = new_run(graph, config);
    json result;
    std::exception_ptr failure;
    try {
        bool restored = false;
        if (may_restore(graph, run, input)) {
            auto lookup = graph.checkpointer->get_async(CheckpointConfig{run.thread_id, std::nullopt});
            std::optional<Checkpoint> latest = co_await std::move(lookup);
            if (latest) {
                apply_restore(graph, run, *latest);
                restored = true;
            }
        }
        if (!restored) start_fresh(graph, run, input);
        take_resume_values(run, input);
        auto driven = drive_async(graph, run, config);
        result = co_await std::move(driven);
    } catch (...) {
        failure = std::current_exception();
    }
    // Pending saves are settled on every path. A run failure is rethrown before a save failure, so
    // the latter is lost when both occur.
    auto settled = settle_async(take_pending(graph, run));
    std::exception_ptr save_failure = co_await std::move(settled);
    if (failure) std::rethrow_exception(failure);
    if (save_failure) std::rethrow_exception(save_failure);
    co_return result;
}

}  // namespace
}  // namespace detail

json CompiledGraph::invoke(const json& input, const corvane::RunnableConfig& config) {
    using namespace detail;
    RunState run = new_run(*this, config);
    json result;
    std::exception_ptr failure;
    try {
        bool restored = false;
        if (may_restore(*this, run, input)) {
            // A lookup with no checkpoint id asks for the thread's checkpoint. If there is none,
            // the run starts fresh from the input, which is null or {}.
            if (std::optional<Checkpoint> latest = checkpointer->get(CheckpointConfig{run.thread_id, std::nullopt})) {
                apply_restore(*this, run, *latest);
                restored = true;
            }
        }
        if (!restored) start_fresh(*this, run, input);
        take_resume_values(run, input);
        result = drive(*this, run, config);
    } catch (...) {
        failure = std::current_exception();
    }
    // Settled even when the run threw, so queued checkpoints are stored before the error
    // propagates.
    std::exception_ptr save_failure = take_pending(*this, run).settle();
    if (failure) std::rethrow_exception(failure);
    if (save_failure) std::rethrow_exception(save_failure);
    return result;
}

corvane::Awaitable<json> CompiledGraph::invoke_async(json input, corvane::RunnableConfig config) const {
    // Forwards unchanged to ainvoke.
    return ainvoke(std::move(input), std::move(config));
}

corvane::Awaitable<json> CompiledGraph::ainvoke(json input, corvane::RunnableConfig config) const {
    // A graph not owned by a shared_ptr runs without an owner; its caller keeps it alive.
    std::shared_ptr<const CompiledGraph> owner = weak_from_this().lock();
    // The aliasing constructor with an empty owner gives a pointer that owns nothing.
    if (!owner) owner = std::shared_ptr<const CompiledGraph>(std::shared_ptr<const CompiledGraph>(), this);
    return detail::run_graph_async(std::move(owner), std::move(input), std::move(config));
}

corvane::Awaitable<void> CompiledGraph::astream(json input, OnChunk on_chunk, corvane::RunnableConfig config) {
    // The whole run finishes first; its final result is the only chunk delivered.
    auto run = invoke_async(std::move(input), std::move(config));
    json result = co_await std::move(run);
    auto delivered = on_chunk(std::move(result));
    co_await std::move(delivered);
}

}  // namespace trellis
