// CompiledGraph: the executable form of a StateGraph, made by compile() and
// shared through std::shared_ptr. A run takes a JSON object of channel writes
// and yields the final state values, or an interrupted result carrying
// "__interrupt__" / "__interrupts__" / "__next__".
//
// Runs execute in bulk-synchronous supersteps: every active node of a step
// reads the same snapshot, their writes are applied together after the last
// one ran, and the next active set is planned from commands, edges, sends and
// channel triggers. invoke() runs on the calling thread; invoke_async() and
// ainvoke() run the same steps on the awaiting coroutine's executor, one node
// after another. The graph is read-only during runs: everything a run changes
// (channels, its list of checkpoints waiting to be stored) belongs to that run,
// so concurrent runs of one graph never mix. The awaitable entries keep their
// own owner of the graph while they run.
//
// With a checkpointer and a "thread_id" string in the config's configurable
// object, a checkpoint of the thread is written after every superstep and at
// every stop; a later call with a null or {} input resumes the thread's latest
// checkpoint. Every way out of a run, failures included, first waits until the
// run's checkpoints are stored; a checkpoint that could not be stored fails a
// run that would otherwise have succeeded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <unordered_set>

#include "corvane/runnable.hpp"
#include "trellis/graph.hpp"

namespace trellis {

// What get_state reports of a thread's latest checkpoint.
struct StateSnapshot {
    json values = json::object();
    std::vector<std::string> next;
    json config;
    json parent_config;
    std::string source = "loop";
    std::int32_t step = 0;
    std::map<std::string, std::string> tags;
    json extra = json::object();
    std::int64_t created_at = 0;  // milliseconds since 1970-01-01 UTC
    std::vector<std::string> tasks;
    std::vector<Interrupt> interrupts;
    std::optional<std::string> interrupt_reason;

    StateSnapshot();
    json to_json() const;
};

class CompiledGraph : public corvane::Runnable<json, json>, public std::enable_shared_from_this<CompiledGraph> {
public:
    CompiledGraph(channels::ChannelMap channel_templates, std::map<std::string, NodeRunnable> node_runnables,
                  std::map<std::string, Edges> graph_edges, std::string entry, std::unordered_set<std::string> before,
                  std::unordered_set<std::string> after, std::shared_ptr<checkpoint::BaseCheckpointSaver> saver,
                  std::map<std::string, NodeSpec> specs, std::shared_ptr<BaseCache> default_cache,
                  std::shared_ptr<void> context, int mode, StepCallback step_start, StepCallback step_end);
    ~CompiledGraph() override;

    json invoke(const json& input, const corvane::RunnableConfig& config) override;
    corvane::Awaitable<json> invoke_async(json input, corvane::RunnableConfig config) const override;
    corvane::Awaitable<void> astream(json input, OnChunk on_chunk, corvane::RunnableConfig config) override;
    corvane::Awaitable<json> ainvoke(json input, corvane::RunnableConfig config) const;

    // The thread's latest checkpoint as JSON: the non-null values, with
    // "__interrupt__", "__interrupts__" and "__next__" as a run result has them.
    // Throws GraphValidationError without a checkpointer.
    json get_state(const corvane::RunnableConfig& config) const;
    StateSnapshot build_state_snapshot(const corvane::RunnableConfig& config) const;

    // Fresh empty clones of the channel templates, in name order.
    channels::ChannelMap make_run_channels() const;

    channels::ChannelMap channels;
    std::map<std::string, NodeRunnable> nodes;
    std::map<std::string, NodeSpec> node_specs;
    std::map<std::string, Edges> edges;
    std::string entry_point;
    std::unordered_set<std::string> interrupt_before;
    std::unordered_set<std::string> interrupt_after;
    std::shared_ptr<checkpoint::BaseCheckpointSaver> checkpointer;
    std::shared_ptr<BaseCache> cache;
    std::shared_ptr<void> node_context;
    std::map<std::string, std::shared_ptr<void>> named_resources;
    int checkpoint_mode = 0;
    StepCallback on_step_start;
    StepCallback on_step_end;
};

// The thread id of a run: configurable["thread_id"] when it is a string.
std::string thread_id_of(const corvane::RunnableConfig& config);

}  // namespace trellis
