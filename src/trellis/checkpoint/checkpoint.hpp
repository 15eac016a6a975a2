// Checkpoints: the saved state of one graph thread after a superstep, and the
// records that travel with it through the savers. Plain values, copied freely.
//
// The JSON form (to_json / from_json) is what persistent savers store, so a
// checkpoint written by one process reads back unchanged in another. The
// reader is tolerant key by key: only a wrongly typed "id" or "step" fails
// (the JSON library's type error 302), and a "step" outside the 32-bit range
// (std::out_of_range); every other malformed member is skipped and keeps its
// default. Unknown keys are ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trellis::checkpoint {

using json = nlohmann::json;

struct Checkpoint {
    std::string id;
    std::optional<std::string> parent_id;
    std::map<std::string, json> channel_values;
    std::vector<std::string> next_active;
    std::optional<std::string> interrupt_before_node;
    json pending_interrupts = json::array();
    std::map<std::string, std::int64_t> channel_versions;
    std::map<std::string, std::map<std::string, std::int64_t>> versions_seen;
    std::int32_t step = 0;
    std::chrono::system_clock::time_point ts{};
    json metadata = json::object();
    // The own inputs of scheduled Send tasks, by their index in next_active.
    // Written as "next_inputs" only when not empty, so a resumed Send task gets
    // its input back; checkpoints without it resume such tasks as plain ones.
    std::map<std::size_t, json> next_inputs;

    json to_json() const;
    // Throws std::invalid_argument "Checkpoint::from_json expects an object"
    // for a non-object, the library's type error for a bad "id" or "step", and
    // std::out_of_range naming the step for one outside the 32-bit range.
    static Checkpoint from_json(const json& j);

    bool operator==(const Checkpoint&) const = default;
};

// The address a caller gives a saver: a thread and optionally one checkpoint.
struct CheckpointConfig {
    std::string thread_id;
    std::optional<std::string> checkpoint_id;
};

// One write recorded against a checkpoint; savers never interpret it.
struct PendingWrite {
    std::string writer;
    std::string channel;
    json value;

    bool operator==(const PendingWrite&) const = default;
};

struct CheckpointTuple {
    json config;
    Checkpoint checkpoint;
    json metadata;
    json parent_config;
    std::vector<PendingWrite> pending_writes;
};

}  // namespace trellis::checkpoint
