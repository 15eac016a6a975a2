// Small builders shared by the graph runtime's tests: nodes from plain
// functions, the two run paths behind one call, run configurations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvane/runnable.hpp"
#include "trellis/channels/channel.hpp"
#include "trellis/compiled_graph.hpp"
#include "trellis/graph.hpp"

namespace trellis_test {

using json = nlohmann::json;

inline trellis::NodeRunnable node(std::function<json(const json&)> body) {
    return std::make_shared<corvane::RunnableLambda<json, json>>(
        [body = std::move(body)](const json& in, const corvane::RunnableConfig&) { return body(in); });
}

// A node that appends its name to the "log" channel and adds `extra` writes.
inline trellis::NodeRunnable logging_node(const std::string& name, json extra = json::object()) {
    return node([name, extra](const json&) {
        json out = extra;
        out["log"] = name;
        return out;
    });
}

enum class Path { sync, async };

inline const char* path_name(Path path) { return path == Path::sync ? "sync" : "async"; }

inline json run(trellis::CompiledGraph& graph, const json& input, const corvane::RunnableConfig& config, Path path) {
    if (path == Path::sync) return graph.invoke(input, config);
    return corvane::run_sync(graph.ainvoke(input, config));
}

inline corvane::RunnableConfig on_thread(const std::string& thread_id) {
    corvane::RunnableConfig config;
    config.configurable["thread_id"] = thread_id;
    return config;
}

// Channels "log" (messages: strings appended in order) plus last-value channels.
inline trellis::channels::ChannelMap log_and(std::initializer_list<const char*> last_values) {
    trellis::channels::ChannelMap map;
    map.emplace("log", std::make_unique<trellis::channels::MessagesChannel>());
    for (const char* name : last_values) map.emplace(name, std::make_unique<trellis::channels::LastValue>());
    return map;
}

}  // namespace trellis_test
