#include "agents_bridge/kv_checkpoint_saver.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vesko::agents_bridge {

namespace cp = trellis::checkpoint;

namespace {

bool valid_thread_id(const std::string& thread_id) { return thread_id.find(kv::kSeparator) == std::string::npos; }

// A stored value as a checkpoint; none for anything damaged.
std::optional<cp::Checkpoint> parse_checkpoint(const std::string& value) {
    nlohmann::json j = nlohmann::json::parse(value, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        cp::Checkpoint c = cp::Checkpoint::from_json(j);
        if (c.id.empty()) return std::nullopt;
        return c;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Twenty digits, so the store's bytewise key order is the numeric order.
std::string sequence_key(std::uint64_t number) {
    char text[24];
    std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(number));
    return text;
}

// The number of an order key; none for a key that is not twenty digits.
std::optional<std::uint64_t> sequence_number(const std::string& key) {
    if (key.size() != 20 || key.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(key);
}

// Taking the next number and writing under it is one step for every saver of
// the process; only one process writes a database at a time.
std::mutex& sequence_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string checkpoint_namespace(const std::string& thread_id) { return "ckpt:" + thread_id; }
std::string checkpoint_order_namespace(const std::string& thread_id) { return "ckpt-order:" + thread_id; }

ZrFileCheckpointSaver::ZrFileCheckpointSaver(std::string db_path)
    : store_(std::move(db_path), kv::Durability::unsynced) {}

void ZrFileCheckpointSaver::put(const cp::CheckpointConfig& config, const cp::Checkpoint& checkpoint) {
    if (checkpoint.id.empty()) return;
    if (!valid_thread_id(config.thread_id)) {
        throw std::invalid_argument("ZrFileCheckpointSaver: thread id holds the byte 0x1F");
    }
    const std::string text = checkpoint.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string order = checkpoint_order_namespace(config.thread_id);
    std::lock_guard lock(sequence_mutex());
    std::uint64_t next = 1;
    const kv::Entries taken = store_.scan(order);
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (const auto number = sequence_number(it->first)) {
            next = *number + 1;
            break;
        }
    }
    // The checkpoint before its order entry: a write cut short in between
    // leaves a checkpoint that sorts with the unordered ones, never an order
    // entry without its checkpoint.
    store_.put(checkpoint_namespace(config.thread_id), checkpoint.id, text);
    store_.put(order, sequence_key(next), checkpoint.id);
}

std::vector<cp::Checkpoint> ZrFileCheckpointSaver::list(const std::string& thread_id) {
    std::vector<cp::Checkpoint> out;
    if (!valid_thread_id(thread_id)) return out;
    // Where each id was put last.
    std::map<std::string, std::uint64_t> last_put;
    for (const auto& [key, id] : store_.scan(checkpoint_order_namespace(thread_id))) {
        if (const auto number = sequence_number(key)) last_put[id] = *number;
    }
    std::vector<cp::Checkpoint> unordered;
    std::vector<std::pair<std::uint64_t, cp::Checkpoint>> ordered;
    for (const auto& [key, value] : store_.scan(checkpoint_namespace(thread_id))) {
        auto c = parse_checkpoint(value);
        if (!c) continue;
        if (auto at = last_put.find(key); at != last_put.end() && c->id == key) {
            ordered.emplace_back(at->second, std::move(*c));
        } else {
            unordered.push_back(std::move(*c));
        }
    }
    std::stable_sort(unordered.begin(), unordered.end(),
                     [](const cp::Checkpoint& a, const cp::Checkpoint& b) { return a.step < b.step; });
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out = std::move(unordered);
    for (auto& [_, c] : ordered) out.push_back(std::move(c));
    return out;
}

std::optional<cp::Checkpoint> ZrFileCheckpointSaver::get(const cp::CheckpointConfig& config) {
    if (!valid_thread_id(config.thread_id)) return std::nullopt;
    const std::string ns = checkpoint_namespace(config.thread_id);
    // The key is the id, so one read answers; a stored value whose own id
    // differs from its key is not that checkpoint.
    auto by_id = [&](const std::string& id) -> std::optional<cp::Checkpoint> {
        const auto value = store_.get(ns, id);
        if (!value) return std::nullopt;
        auto c = parse_checkpoint(*value);
        if (!c || c->id != id) return std::nullopt;
        return c;
    };
    if (config.checkpoint_id) return by_id(*config.checkpoint_id);
    // The latest: the last put that still reads, else the last unordered one.
    const kv::Entries order = store_.scan(checkpoint_order_namespace(config.thread_id));
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (!sequence_number(it->first)) continue;
        if (auto c = by_id(it->second)) return c;
    }
    std::vector<cp::Checkpoint> all = list(config.thread_id);
    if (all.empty()) return std::nullopt;
    return std::move(all.back());
}

void ZrFileCheckpointSaver::delete_thread(const std::string& thread_id) {
    if (!valid_thread_id(thread_id)) return;
    std::lock_guard lock(sequence_mutex());
    store_.erase_namespace(checkpoint_namespace(thread_id));
    store_.erase_namespace(checkpoint_order_namespace(thread_id));
}

}  // namespace vesko::agents_bridge
