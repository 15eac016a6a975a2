// Internal: the state of one graph run and the steps the two run loops share.
// Included only by the runtime's own sources.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "trellis/checkpoint/checkpoint.hpp"
#include "trellis/checkpoint/saver.hpp"
#include "trellis/compiled_graph.hpp"
#include "trellis/routing.hpp"

namespace trellis::detail {

// The background saves of one run (checkpoint mode async): stored strictly in
// the order they were made, one at a time, on the blocking pool. Whoever waits
// for the chain takes over the remaining saves itself when no pool job is
// storing, so waiting never depends on a free pool thread.
class SaveChain : public std::enable_shared_from_this<SaveChain> {
public:
    explicit SaveChain(std::shared_ptr<checkpoint::BaseCheckpointSaver> saver) : saver_(std::move(saver)) {}
    void enqueue(checkpoint::CheckpointConfig config, checkpoint::Checkpoint checkpoint);
    // Blocks until every enqueued checkpoint was stored (or failed); returns
    // the first failure since the last wait, if any.
    std::exception_ptr wait_all();

private:
    void drain(std::unique_lock<std::mutex>& lock);
    void drain_on_pool();

    std::shared_ptr<checkpoint::BaseCheckpointSaver> saver_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<std::pair<checkpoint::CheckpointConfig, checkpoint::Checkpoint>> queue_;
    bool storing_ = false;     // some thread is in drain()
    bool job_posted_ = false;  // a pool job is queued and has not started
    std::exception_ptr first_failure_;
};

// Where a run's checkpoints go, by the graph's checkpoint mode.
struct RunSaves {
    std::shared_ptr<SaveChain> chain;                                                     // async
    std::vector<std::pair<checkpoint::CheckpointConfig, checkpoint::Checkpoint>> deferred;  // deferred
};

struct RunState {
    channels::ChannelMap channels;
    std::vector<Task> active;
    std::int32_t step = 0;
    bool skip_interrupt_before_once = false;
    bool skip_interrupt_after_once = false;
    std::vector<json> resume;
    std::vector<Interrupt> pending_interrupts;
    std::map<std::string, std::unordered_map<std::string, std::int64_t>> versions_seen;

    std::string thread_id;
    RunSaves saves;

    const json& values();
    json compute_values() const;
    void invalidate_values() { values_valid_ = false; }

private:
    json values_cache_;
    bool values_valid_ = false;
};

// ---- routing (routing.cpp) ----
void apply_writes(RunState& run, std::vector<json>& outputs);
std::vector<Task> route_outputs(const CompiledGraph& graph, const std::vector<Task>& tasks,
                                const std::vector<json>& outputs, const json& values);
std::vector<Task> dedupe_tasks(std::vector<Task> tasks);
// Applies the writes and plans the next step; a step that raised interrupts
// applies nothing and keeps its tasks (it runs again on resume).
void finish_superstep(const CompiledGraph& graph, RunState& run, std::vector<json>& outputs,
                      std::vector<Interrupt> interrupts);
std::vector<std::string> route_from_start(const CompiledGraph& graph, const json& values);

// ---- interrupts and checkpoints (interrupts.cpp) ----
std::optional<std::string> first_interrupt_before(const CompiledGraph& graph, const RunState& run);
json interrupted_result(const json& values, const std::vector<Task>& active, const std::vector<Interrupt>& interrupts,
                        const std::optional<std::string>& reason);
// The checkpoint to save now, or none without a checkpointer or thread id.
std::optional<checkpoint::Checkpoint> build_checkpoint(const CompiledGraph& graph, RunState& run,
                                                       const std::optional<std::string>& interrupt_before_node);
void apply_restore(const CompiledGraph& graph, RunState& run, const checkpoint::Checkpoint& checkpoint);
std::string new_checkpoint_id();

}  // namespace trellis::detail
