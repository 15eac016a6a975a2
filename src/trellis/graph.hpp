// StateGraph: the builder of a graph description (named state channels, nodes
// with their run policies, fixed and conditional edges, an entry point), and
// compile(), which validates the names and produces a CompiledGraph.
//
// The builder runs no node and touches no channel value; every check is on
// names, and a failing call throws GraphValidationError and leaves the builder
// as it was. compile() copies what it hands over, so one builder may be
// compiled several times. "__start__" and "__end__" are reserved: never nodes,
// usable in edges.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/runnable.hpp"
#include "trellis/channels/channel.hpp"
#include "trellis/errors.hpp"

namespace trellis {

namespace checkpoint {
class BaseCheckpointSaver;
}

inline constexpr const char* START = "__start__";
inline constexpr const char* END = "__end__";

using NodeRunnable = std::shared_ptr<corvane::Runnable<json, json>>;

struct RetryPolicy {
    std::int32_t max_attempts = 1;
    std::int64_t initial_interval_ms = 500;
    double backoff_factor = 2.0;
    std::int64_t max_interval_ms = 32000;
    bool jitter = true;
    std::function<bool(const std::exception&)> retry_on = [](const std::exception&) { return true; };
};

struct CachePolicy {
    std::int64_t ttl = 0;
    std::string cache_namespace;  // empty: the node's name
};

// A node-result cache supplied by the caller (no implementation lives here).
class BaseCache {
public:
    virtual ~BaseCache() = default;
    virtual std::optional<json> get(const std::string& cache_namespace, const std::string& key) = 0;
    virtual void set(const std::string& cache_namespace, const std::string& key, const json& value,
                     std::int64_t ttl) = 0;
};

struct NodeSpec {
    RetryPolicy retry;
    std::optional<CachePolicy> cache_policy;
    std::shared_ptr<BaseCache> cache;
    std::vector<std::string> extra_names;
    // Channels whose new versions schedule this node for the next superstep.
    std::vector<std::string> triggers;
};

using Router = std::function<std::string(const json& state)>;

struct ConditionalEdge {
    Router router;
    std::map<std::string, std::string> mapping;  // route -> target node
};

struct Edges {
    std::vector<std::string> targets;
    std::vector<ConditionalEdge> branches;
};

using StepCallback = std::function<void(int step, const json& values)>;

// How finished checkpoints reach the saver.
enum CheckpointMode : std::int32_t { checkpoint_sync = 0, checkpoint_async = 1, checkpoint_deferred = 2 };

struct CompileOptions {
    std::vector<std::string> interrupt_before;
    std::vector<std::string> interrupt_after;
    std::shared_ptr<checkpoint::BaseCheckpointSaver> checkpointer;
    std::shared_ptr<BaseCache> cache;
    std::shared_ptr<void> node_context;
    std::int32_t checkpoint_mode = 0;
    StepCallback on_step_start;
    StepCallback on_step_end;
};

class CompiledGraph;

class StateGraph {
public:
    explicit StateGraph(channels::ChannelMap state_channels);

    StateGraph& add_node(std::string name, NodeRunnable runnable, NodeSpec spec = {});
    StateGraph& add_edge(std::string source, std::string target);
    StateGraph& add_conditional_edges(std::string source, Router router, std::map<std::string, std::string> mapping);
    StateGraph& set_entry_point(std::string name);

    std::shared_ptr<CompiledGraph> compile(const CompileOptions& options = {}) const;

    channels::ChannelMap channels;
    std::map<std::string, NodeRunnable> nodes;
    std::map<std::string, NodeSpec> node_specs;
    std::map<std::string, std::shared_ptr<void>> named_resources;
    std::map<std::string, Edges> edges;
    std::optional<std::string> entry_point;

private:
    void validate(const CompileOptions& options) const;
};

}  // namespace trellis
