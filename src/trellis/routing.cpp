/*
 * Turns one superstep's node outputs into channel updates and the next active set. apply_writes
 * groups the writes by channel and gives each channel all of its values in one update call.
 * route_outputs reads each task's Command goto, its static and conditional edges and its __sends__
 * to list the next tasks, and dedupe_tasks then collapses that list. finish_superstep runs these
 * in order, drops the cached values snapshot where it goes stale and schedules nodes whose trigger
 * channels moved. A step that raised interrupts is not applied at all. route_from_start plans the
 * first step from the START edges.
 */
#include <algorithm>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "trellis/run_state.hpp"
#include "trellis/task_context.hpp"

namespace trellis {

// A missing "node" gives an empty name, which route_outputs skips. A missing "input" gives an
// empty object.
Send Send::from_json(const json& j) {
    // value() raises the library's type error 306 for a non-object and 302 for
    // a "node" that is not text.
    Send send;
    send.node = j.value("node", std::string());
    send.input = j.value("input", json::object());
    return send;
}

// A non-object gives a default Command with no goto, so route_outputs follows the node's edges as
// usual. A "goto" that is not an array is ignored, and "graph" is kept only when it is text.
Command Command::from_json(const json& j) {
    Command command;
    if (!j.is_object()) return command;
    if (auto it = j.find("update"); it != j.end()) command.update = *it;
    if (auto it = j.find("goto"); it != j.end() && it->is_array()) {
        // An element whose "kind" is "send" becomes a Send. Any other element becomes a plain name
        // taken from its "node" member. A goto element that is not an object raises the same type
        // error as Send::from_json.
        for (const json& element : *it) {
            if (element.value("kind", std::string()) == "send") {
                command.goto_.emplace_back(Send::from_json(element));
            } else {
                command.goto_.emplace_back(element.value("node", std::string()));
            }
        }
    }
    if (auto it = j.find("resume"); it != j.end()) command.resume = *it;
    if (auto it = j.find("graph"); it != j.end() && it->is_string()) command.graph = it->get<std::string>();
    return command;
}

namespace detail {

// The cache is rebuilt only after invalidate_values(). The returned reference points at the cache,
// so the next rebuild replaces what it refers to.
const json& RunState::values() {
    if (!values_valid_) {
        values_cache_ = compute_values();
        values_valid_ = true;
    }
    return values_cache_;
}

// Channels that are not available are left out rather than written as null.
json RunState::compute_values() const {
    json out = json::object();
    for (const auto& [name, channel] : channels) {
        if (channel->is_available()) out[name] = channel->get();
    }
    return out;
}

namespace {

// The write object of one output, or null when it writes nothing.
json* write_object(json& output) {
    if (!output.is_object()) return nullptr;
    auto command = output.find("__command__");
    // Without a command, the whole object is the write set, and apply_writes skips its reserved
    // members. With a command, only an object "update" counts. Plain members beside "__command__"
    // are then not written.
    if (command == output.end()) return &output;
    if (command->is_object()) {
        auto update = command->find("update");
        if (update != command->end() && update->is_object()) return &*update;
    }
    return nullptr;
}

bool is_known(const CompiledGraph& graph, const std::string& name) { return graph.nodes.count(name) != 0; }

}  // namespace

// Writes are grouped by channel in the order each channel first appears, and within a channel in
// output order. Example: outputs {"messages":[a]} and {"messages":[b],"x":1} give messages the
// values [a] then [b], and give x the single value 1. The values are moved out of `outputs`.
void apply_writes(RunState& run, std::vector<json>& outputs) {
    // Group storage comes from the step arena when the run set one, else from the default
    // resource.
    std::pmr::memory_resource* arena = current_step_arena ? current_step_arena : std::pmr::get_default_resource();
    struct Group {
        std::string_view name;
        std::pmr::vector<json*> values;
    };
    std::pmr::vector<Group> groups(arena);
    std::pmr::unordered_map<std::string_view, std::size_t> index(arena);
    for (json& output : outputs) {
        json* writes = write_object(output);
        if (writes == nullptr) continue;
        for (auto it = writes->begin(); it != writes->end(); ++it) {
            const std::string& name = it.key();
            if (name == "__sends__" || name == "__command__") continue;
            // The string_view keys point at key strings inside `outputs`. Those stay in place
            // because only values are moved.
            auto [slot, fresh] = index.try_emplace(std::string_view(name), groups.size());
            if (fresh) groups.push_back(Group{std::string_view(name), std::pmr::vector<json*>(arena)});
            groups[slot->second].values.push_back(&*it);
        }
    }
    for (Group& group : groups) {
        auto channel = run.channels.find(std::string(group.name));
        // Writes to a name with no channel are dropped.
        if (channel == run.channels.end()) continue;
        std::vector<json> values;
        values.reserve(group.values.size());
        for (json* value : group.values) values.push_back(std::move(*value));
        channel->second->update(values);
    }
}

// `outputs[i]` belongs to `tasks[i]`. `values` holds the channel values after this step's writes,
// and that is what the routers see. For each task, goto targets come first, then edges, then
// sends, and the whole list is deduplicated at the end.
std::vector<Task> route_outputs(const CompiledGraph& graph, const std::vector<Task>& tasks,
                                const std::vector<json>& outputs, const json& values) {
    std::vector<Task> next;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const Task& task = tasks[i];
        const json& output = outputs[i];
        bool follow_edges = true;
        if (output.is_object()) {
            if (auto command = output.find("__command__"); command != output.end()) {
                Command parsed = Command::from_json(*command);
                // A Command with any goto target replaces the node's static and conditional edges.
                // An empty goto leaves the edges in force.
                if (!parsed.goto_.empty()) follow_edges = false;
                for (auto& target : parsed.goto_) {
                    if (auto* name = std::get_if<std::string>(&target)) {
                        // Empty names and END add no task. Unknown names stop the run with
                        // GraphValidationError.
                        if (name->empty() || *name == END) continue;
                        if (!is_known(graph, *name)) {
                            throw GraphValidationError("Command.goto targets unknown node '" + *name + "'");
                        }
                        next.push_back(Task{*name, std::nullopt});
                    } else {
                        Send& send = std::get<Send>(target);
                        if (send.node.empty() || send.node == END) continue;
                        if (!is_known(graph, send.node)) {
                            throw GraphValidationError("Command.goto Send targets unknown node '" + send.node + "'");
                        }
                        next.push_back(Task{send.node, std::move(send.input)});
                    }
                }
            }
        }
        if (follow_edges) {
            if (auto found = graph.edges.find(task.node); found != graph.edges.end()) {
                for (const std::string& target : found->second.targets) {
                    if (target != END) next.push_back(Task{target, std::nullopt});
                }
                for (const ConditionalEdge& branch : found->second.branches) {
                    // A route missing from the branch mapping raises InvalidRouteError naming this
                    // node.
                    const std::string route = branch.router(values);
                    auto mapped = branch.mapping.find(route);
                    if (mapped == branch.mapping.end()) throw InvalidRouteError(task.node, route);
                    if (mapped->second != END) next.push_back(Task{mapped->second, std::nullopt});
                }
            }
        }
        // Sends are added whether or not a goto replaced the edges.
        if (output.is_object()) {
            if (auto sends = output.find("__sends__"); sends != output.end() && sends->is_array()) {
                for (const json& element : *sends) {
                    Send send = Send::from_json(element);
                    if (send.node.empty() || send.node == END) continue;
                    if (!is_known(graph, send.node)) {
                        throw GraphValidationError("Send targets unknown node '" + send.node + "'");
                    }
                    next.push_back(Task{send.node, std::move(send.input)});
                }
            }
        }
    }
    return dedupe_tasks(std::move(next));
}

// Keeps the first task of each duplicate set, in order. Plain tasks of one node merge, Send tasks
// merge only when their inputs are equal, and a plain task and a Send task of the same node both
// stay. Example: [a, a, b{x:1}, b{x:1}, b] becomes [a, b{x:1}, b].
std::vector<Task> dedupe_tasks(std::vector<Task> tasks) {
    std::vector<Task> kept;
    kept.reserve(tasks.size());
    // Indexes into `kept` by node name, so a large step compares only tasks of one node.
    std::unordered_map<std::string, std::vector<std::size_t>> by_node;
    for (Task& task : tasks) {
        auto& same_node = by_node[task.node];
        bool duplicate = false;
        for (std::size_t at : same_node) {
            const Task& earlier = kept[at];
            if (earlier.input.has_value() != task.input.has_value()) continue;
            if (!task.input || *earlier.input == *task.input) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        same_node.push_back(kept.size());
        kept.push_back(std::move(task));
    }
    return kept;
}

void finish_superstep(const CompiledGraph& graph, RunState& run, std::vector<json>& outputs,
                      std::vector<Interrupt> interrupts) {
    if (!interrupts.empty()) {
        // The step runs again, whole, when the thread resumes: none of its
        // writes may land now or they would be applied twice.
        run.pending_interrupts = std::move(interrupts);
        return;
    }
    apply_writes(run, outputs);
    // The snapshot is dropped here and rebuilt only after every channel's on_writes_applied hook,
    // so routers see channels as they stand after both.
    run.invalidate_values();
    for (auto& [name, channel] : run.channels) channel->on_writes_applied();
    const json& values = run.values();
    run.active = route_outputs(graph, run.active, outputs, values);
    // A node with triggers is added as a plain task when any trigger channel's version exceeds the
    // version recorded in versions_seen for that node and trigger. A missing record counts as 0,
    // so a seen value of 3 against channel version 4 schedules the node. The node is not added
    // again if route_outputs already planned a plain task for it. The first newer trigger decides,
    // so each node is added at most once.
    for (const auto& [node, spec] : graph.node_specs) {
        if (spec.triggers.empty()) continue;
        auto& seen = run.versions_seen[node];
        for (const std::string& trigger : spec.triggers) {
            auto channel = run.channels.find(trigger);
            if (channel == run.channels.end()) continue;
            auto recorded = seen.find(trigger);
            const std::int64_t seen_version = recorded == seen.end() ? 0 : recorded->second;
            if (static_cast<std::int64_t>(channel->second->version) <= seen_version) continue;
            bool scheduled = false;
            for (const Task& task : run.active) {
                if (task.node == node && !task.input) scheduled = true;
            }
            if (!scheduled) run.active.push_back(Task{node, std::nullopt});
            break;
        }
    }
    // end_step runs only after routing and the trigger checks. The snapshot is dropped again so
    // the next values() call reads the channels as they are after end_step.
    for (auto& [name, channel] : run.channels) channel->end_step();
    run.invalidate_values();
    ++run.step;
    run.pending_interrupts.clear();
}

// Static START targets come first, then each conditional branch's route on the input values. END
// is skipped, and an unmapped route raises InvalidRouteError. With no targets, the entry point
// runs alone. Duplicates keep their first position, so targets [a, b] plus a branch to a give [a,
// b].
std::vector<std::string> route_from_start(const CompiledGraph& graph, const json& values) {
    std::vector<std::string> names;
    if (auto start = graph.edges.find(START); start != graph.edges.end()) {
        for (const std::string& target : start->second.targets) {
            if (target != END) names.push_back(target);
        }
        for (const ConditionalEdge& branch : start->second.branches) {
            const std::string route = branch.router(values);
            auto mapped = branch.mapping.find(route);
            if (mapped == branch.mapping.end()) throw InvalidRouteError(START, route);
            if (mapped->second != END) names.push_back(mapped->second);
        }
    }
    if (names.empty()) names.push_back(graph.entry_point);
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (std::string& name : names) {
        if (seen.insert(name).second) unique.push_back(std::move(name));
    }
    return unique;
}

}  // namespace detail
}  // namespace trellis
