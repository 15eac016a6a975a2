/*
 * Converts a Checkpoint to and from the JSON object that savers store. to_json writes every
 * member, leaves out the optional strings and "next_inputs" when they are unset or empty, and
 * stores the timestamp as whole milliseconds since the epoch. from_json reads each key on its own,
 * and a wrongly typed member other than "id" or "step" is skipped and keeps its default. Both
 * version maps, per channel and per node, share one pair of helpers and one shape: an object of
 * integer members.
 */
#include "trellis/checkpoint/checkpoint.hpp"

#include <limits>
#include <stdexcept>

namespace trellis::checkpoint {

namespace {

json versions_json(const std::map<std::string, std::int64_t>& versions) {
    json out = json::object();
    for (const auto& [name, version] : versions) out[name] = version;
    return out;
}

// Keeps only integer members, so a channel written as "3" or 2.5 is dropped instead of failing the
// whole read.
std::map<std::string, std::int64_t> read_versions(const json& j) {
    std::map<std::string, std::int64_t> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it->is_number_integer()) out[it.key()] = it->get<std::int64_t>();
    }
    return out;
}

// A step outside the 32-bit range (a file edited by hand, or written by
// something else) is refused rather than converted: converting an
// out-of-range double is undefined, and a wrapped integer would resume at a
// step that never ran. A fraction in range is cut towards zero.
std::int32_t read_step(const json& value) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // true reads as step 1 and false as step 0.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN fails both comparisons; the bounds are exact in a double.
        if (!(d > static_cast<double>(kMin) - 1.0 && d < static_cast<double>(kMax) + 1.0)) {
            throw std::out_of_range("Checkpoint::from_json: step " + value.dump() + " is out of range");
        }
        // The cast cuts towards zero: 2147483647.9 passes the check and becomes 2147483647,
        // -2147483648.5 becomes -2147483648, and 2147483648.0 is refused above.
        return static_cast<std::int32_t>(d);
    }
    // The parser stores non-negative integers as unsigned, so most steps read from files take this
    // branch; 2147483648 is refused here.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) {
            throw std::out_of_range("Checkpoint::from_json: step " + value.dump() + " is out of range");
        }
        return static_cast<std::int32_t>(value.get<std::uint64_t>());
    }
    // Unsigned values have already returned, so this branch sees values held as signed integers,
    // such as negative ones from parsed text.
    if (value.is_number_integer()) {
        const std::int64_t n = value.get<std::int64_t>();
        if (n < kMin || n > kMax) {
            throw std::out_of_range("Checkpoint::from_json: step " + value.dump() + " is out of range");
        }
        return static_cast<std::int32_t>(n);
    }
    return value.get<std::int32_t>();  // type error 302 for non-numbers
}

}  // namespace

// Optional members are left out instead of being written as null, because from_json accepts them
// only as strings.
json Checkpoint::to_json() const {
    json j = json::object();
    j["id"] = id;
    j["step"] = step;
    if (parent_id) j["parent_id"] = *parent_id;
    if (interrupt_before_node) j["interrupt_before_node"] = *interrupt_before_node;
    j["next_active"] = next_active;
    json values = json::object();
    for (const auto& [name, value] : channel_values) values[name] = value;
    j["channel_values"] = std::move(values);
    // Only whole milliseconds are kept, so a ts with finer precision reads back slightly different
    // and no longer compares equal to the original.
    j["ts_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(ts.time_since_epoch()).count();
    j["metadata"] = metadata;
    j["pending_interrupts"] = pending_interrupts;
    j["channel_versions"] = versions_json(channel_versions);
    json seen = json::object();
    for (const auto& [node, versions] : versions_seen) seen[node] = versions_json(versions);
    j["versions_seen"] = std::move(seen);
    if (!next_inputs.empty()) {
        json inputs = json::array();
        for (const auto& [index, input] : next_inputs) {
            // Stored as an array of {index, input} pairs because JSON object keys must be text.
            inputs.push_back(json{{"index", index}, {"input", input}});
        }
        j["next_inputs"] = std::move(inputs);
    }
    return j;
}

Checkpoint Checkpoint::from_json(const json& j) {
    if (!j.is_object()) throw std::invalid_argument("Checkpoint::from_json expects an object");
    Checkpoint cp;
    // A non-string "id" throws the library's type error here.
    if (auto it = j.find("id"); it != j.end()) cp.id = it->get<std::string>();
    if (auto it = j.find("step"); it != j.end()) cp.step = read_step(*it);
    if (auto it = j.find("parent_id"); it != j.end() && it->is_string()) cp.parent_id = it->get<std::string>();
    if (auto it = j.find("interrupt_before_node"); it != j.end() && it->is_string()) {
        cp.interrupt_before_node = it->get<std::string>();
    }
    if (auto it = j.find("next_active"); it != j.end() && it->is_array()) {
        for (const json& name : *it) {
            if (name.is_string()) cp.next_active.push_back(name.get<std::string>());
        }
    }
    if (auto it = j.find("channel_values"); it != j.end() && it->is_object()) {
        for (auto member = it->begin(); member != it->end(); ++member) cp.channel_values[member.key()] = *member;
    }
    // A ts_ms that is not an integer leaves ts at the epoch.
    if (auto it = j.find("ts_ms"); it != j.end() && it->is_number_integer()) {
        cp.ts = std::chrono::system_clock::time_point(std::chrono::milliseconds(it->get<std::int64_t>()));
    }
    // Metadata and pending_interrupts are taken as they stand, whatever their JSON type.
    if (auto it = j.find("metadata"); it != j.end()) cp.metadata = *it;
    if (auto it = j.find("pending_interrupts"); it != j.end()) cp.pending_interrupts = *it;
    if (auto it = j.find("channel_versions"); it != j.end() && it->is_object()) {
        cp.channel_versions = read_versions(*it);
    }
    if (auto it = j.find("versions_seen"); it != j.end() && it->is_object()) {
        for (auto node = it->begin(); node != it->end(); ++node) {
            if (node->is_object()) cp.versions_seen[node.key()] = read_versions(*node);
        }
    }
    // Send inputs: only well-formed entries whose index names a scheduled task.
    if (auto it = j.find("next_inputs"); it != j.end() && it->is_array()) {
        for (const json& entry : *it) {
            if (!entry.is_object()) continue;
            auto index = entry.find("index");
            auto input = entry.find("input");
            // The index must be unsigned, so a negative or fractional index drops its entry.
            if (index == entry.end() || input == entry.end() || !index->is_number_unsigned()) continue;
            const auto at = index->get<std::size_t>();
            // This check needs next_active already read: with two names, index 2 is dropped. When
            // an index repeats, the later entry wins.
            if (at < cp.next_active.size()) cp.next_inputs[at] = *input;
        }
    }
    return cp;
}

}  // namespace trellis::checkpoint
