/*
 * Converts thread checkpoints and interrupts between their stored and reported forms.
 * build_state_snapshot reads a thread's latest checkpoint tuple into a StateSnapshot, and its
 * to_json gives get_state's result; interrupted_result builds a paused run's result in the same
 * shape. build_checkpoint captures a RunState's checkpointed channels, next tasks, pending
 * interrupts and versions seen. apply_restore writes such a checkpoint back into a RunState and
 * arms one of two one-shot skip flags, chosen by whether the run stopped before a node.
 * new_checkpoint_id draws ids from a per-thread generator.
 */
#include <array>
#include <chrono>
#include <random>

#include "corvane/callbacks.hpp"
#include "trellis/run_state.hpp"

namespace trellis {

Interrupt Interrupt::from_json(const json& j) {
    Interrupt out;
    // Input that is not an object yields a null value with an empty id. An id that is not a string
    // is ignored.
    if (!j.is_object()) return out;
    if (auto it = j.find("value"); it != j.end()) out.value = *it;
    if (auto it = j.find("id"); it != j.end() && it->is_string()) out.id = it->get<std::string>();
    return out;
}

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json interrupts_json(const std::vector<Interrupt>& interrupts) {
    json out = json::array();
    for (const Interrupt& interrupt : interrupts) out.push_back(interrupt.to_json());
    return out;
}

}  // namespace

// created_at starts at the current time, but build_state_snapshot overwrites it with the
// checkpoint's timestamp. Only a snapshot of a thread with no checkpoint keeps it.
StateSnapshot::StateSnapshot() : created_at(now_ms()) {}

json StateSnapshot::to_json() const {
    json out = values.is_object() ? values : json::object();
    // With a reason, "__interrupt__" holds the reason string and the questions move to
    // "__interrupts__". Without one, the questions go under "__interrupt__" itself. For example,
    // reason "before:review" with one question gives
    // {"__interrupt__":"before:review","__interrupts__":[{"id":...,"value":...}]}.
    if (interrupt_reason) {
        out["__interrupt__"] = *interrupt_reason;
        if (!interrupts.empty()) out["__interrupts__"] = interrupts_json(interrupts);
    } else if (!interrupts.empty()) {
        out["__interrupt__"] = interrupts_json(interrupts);
    }
    if (!next.empty()) out["__next__"] = next;
    return out;
}

StateSnapshot CompiledGraph::build_state_snapshot(const corvane::RunnableConfig& config) const {
    if (!checkpointer) throw GraphValidationError("get_state requires a checkpointer to be configured");
    StateSnapshot snapshot;
    // The checkpoint id is left empty, so the saver returns the thread's latest checkpoint.
    auto tuple = checkpointer->get_tuple(checkpoint::CheckpointConfig{thread_id_of(config), std::nullopt});
    // With no checkpoint the defaults stand: no values, source "loop", step 0.
    if (!tuple) return snapshot;
    const checkpoint::Checkpoint& cp = tuple->checkpoint;
    for (const auto& [name, value] : cp.channel_values) {
        // Null channel values are dropped, so unset channels are absent from "values" rather than
        // null.
        if (!value.is_null()) snapshot.values[name] = value;
    }
    snapshot.next = cp.next_active;
    snapshot.config = tuple->config;
    snapshot.parent_config = tuple->parent_config;
    snapshot.step = cp.step;
    if (tuple->metadata.is_object()) {
        // source is taken only when the metadata holds a string; otherwise it stays "loop".
        if (auto source = tuple->metadata.find("source"); source != tuple->metadata.end() && source->is_string()) {
            snapshot.source = source->get<std::string>();
        }
    }
    snapshot.created_at =
        std::chrono::duration_cast<std::chrono::milliseconds>(cp.ts.time_since_epoch()).count();
    if (cp.pending_interrupts.is_array()) {
        for (const json& element : cp.pending_interrupts) snapshot.interrupts.push_back(Interrupt::from_json(element));
    }
    // The reason is "before:" followed by the node name, e.g. "before:review".
    if (cp.interrupt_before_node) snapshot.interrupt_reason = "before:" + *cp.interrupt_before_node;
    return snapshot;
}

json CompiledGraph::get_state(const corvane::RunnableConfig& config) const {
    return build_state_snapshot(config).to_json();
}

namespace detail {

std::optional<std::string> first_interrupt_before(const CompiledGraph& graph, const RunState& run) {
    // After a restore from a before-node stop, the skip flag suppresses this check. Otherwise the
    // first listed node in run.active order wins: with active [a, b] and only b listed, the result
    // is "b".
    if (graph.interrupt_before.empty() || run.skip_interrupt_before_once) return std::nullopt;
    for (const Task& task : run.active) {
        if (graph.interrupt_before.count(task.node) != 0) return task.node;
    }
    return std::nullopt;
}

json interrupted_result(const json& values, const std::vector<Task>& active, const std::vector<Interrupt>& interrupts,
                        const std::optional<std::string>& reason) {
    json out = values.is_object() ? values : json::object();
    if (reason) out["__interrupt__"] = *reason;
    if (!interrupts.empty()) {
        // The key choice matches StateSnapshot::to_json, so a run result and get_state report
        // interrupts alike.
        out[out.contains("__interrupt__") ? "__interrupts__" : "__interrupt__"] = interrupts_json(interrupts);
    }
    if (!active.empty()) {
        json next = json::array();
        for (const Task& task : active) next.push_back(task.node);
        out["__next__"] = std::move(next);
    }
    return out;
}

std::optional<checkpoint::Checkpoint> build_checkpoint(const CompiledGraph& graph, RunState& run,
                                                       const std::optional<std::string>& interrupt_before_node) {
    // Without a checkpointer or a thread id nothing is captured, and the caller stores nothing.
    if (!graph.checkpointer || run.thread_id.empty()) return std::nullopt;
    checkpoint::Checkpoint cp;
    cp.id = new_checkpoint_id();
    cp.step = run.step;
    cp.ts = std::chrono::system_clock::now();
    for (const auto& [name, channel] : run.channels) {
        // Channels that are not checkpointed contribute neither a value nor a version.
        if (!channel->is_checkpointed()) continue;
        cp.channel_values[name] = channel->get();
        cp.channel_versions[name] = static_cast<std::int64_t>(channel->version);
    }
    for (std::size_t i = 0; i < run.active.size(); ++i) {
        cp.next_active.push_back(run.active[i].node);
        // Inputs are keyed by task position, so apply_restore can pair each input with the same
        // task. Tasks without an input get no entry.
        if (run.active[i].input) cp.next_inputs[i] = *run.active[i].input;
    }
    cp.interrupt_before_node = interrupt_before_node;
    if (!run.pending_interrupts.empty()) cp.pending_interrupts = interrupts_json(run.pending_interrupts);
    for (const auto& [node, seen] : run.versions_seen) {
        cp.versions_seen[node] = std::map<std::string, std::int64_t>(seen.begin(), seen.end());
    }
    return cp;
}

void apply_restore(const CompiledGraph& graph, RunState& run, const checkpoint::Checkpoint& cp) {
    for (auto& [name, channel] : run.channels) {
        auto stored = cp.channel_values.find(name);
        if (stored == cp.channel_values.end()) continue;
        // Only channels present in the checkpoint are replaced, each by an empty template clone. A
        // null stored value leaves the clone empty; channels the checkpoint lacks keep their
        // current state.
        channel = graph.channels.at(name)->empty_clone();
        if (!stored->second.is_null()) channel->update({stored->second});
    }
    run.invalidate_values();
    run.active.clear();
    for (std::size_t i = 0; i < cp.next_active.size(); ++i) {
        auto input = cp.next_inputs.find(i);
        run.active.push_back(Task{cp.next_active[i], input == cp.next_inputs.end()
                                                         ? std::nullopt
                                                         : std::optional<json>(input->second)});
    }
    run.step = cp.step;
    run.versions_seen.clear();
    for (const auto& [node, seen] : cp.versions_seen) {
        run.versions_seen[node] = std::unordered_map<std::string, std::int64_t>(seen.begin(), seen.end());
    }
    // Versions are set after the channels are rebuilt, overwriting whatever version the clone and
    // update left behind.
    for (const auto& [name, version] : cp.channel_versions) {
        auto channel = run.channels.find(name);
        if (channel != run.channels.end()) channel->second->version = static_cast<std::uint64_t>(version);
    }
    // A before-node stop arms the before-skip that first_interrupt_before reads; every other
    // checkpoint arms the after-skip.
    if (cp.interrupt_before_node) {
        run.skip_interrupt_before_once = true;
    } else {
        run.skip_interrupt_after_once = true;
    }
    if (cp.metadata.is_object()) {
        // Queued resume values are appended in stored order. A queue that is not an array is
        // ignored.
        if (auto queue = cp.metadata.find("__resume_queue__"); queue != cp.metadata.end() && queue->is_array()) {
            for (const json& value : *queue) run.resume.push_back(value);
        }
    }
    if (cp.pending_interrupts.is_array()) {
        // Stored interrupts are appended to the run's existing ones, not substituted for them.
        for (const json& element : cp.pending_interrupts) run.pending_interrupts.push_back(Interrupt::from_json(element));
    }
}

std::string new_checkpoint_id() {
    // A generator of the graph runtime's own per thread, seeded once from the
    // system random device, laid out as corvane's run ids are.
    thread_local std::optional<corvane::detail::RunIdGenerator> generator;
    if (!generator) {
        std::array<std::uint32_t, 16> input{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
        std::random_device device;
        for (std::size_t i = 4; i < 16; ++i) input[i] = device();
        // Words 12 and 13 are zeroed after the fill, so only words 4 to 11 and 14 to 15 come from
        // the device.
        input[12] = 0;
        input[13] = 0;
        generator.emplace(input);
    }
    return generator->next_id();
}

}  // namespace detail
}  // namespace trellis
