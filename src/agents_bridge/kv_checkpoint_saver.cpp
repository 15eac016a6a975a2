#include "agents_bridge/kv_checkpoint_saver.hpp"

#include <algorithm>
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

}  // namespace

std::string checkpoint_namespace(const std::string& thread_id) { return "ckpt:" + thread_id; }

ZrFileCheckpointSaver::ZrFileCheckpointSaver(std::string db_path) : store_(std::move(db_path)) {}

void ZrFileCheckpointSaver::put(const cp::CheckpointConfig& config, const cp::Checkpoint& checkpoint) {
    if (checkpoint.id.empty()) return;
    if (!valid_thread_id(config.thread_id)) {
        throw std::invalid_argument("ZrFileCheckpointSaver: thread id holds the byte 0x1F");
    }
    const std::string text = checkpoint.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    store_.put(checkpoint_namespace(config.thread_id), checkpoint.id, text);
}

std::vector<cp::Checkpoint> ZrFileCheckpointSaver::list(const std::string& thread_id) {
    std::vector<cp::Checkpoint> out;
    if (!valid_thread_id(thread_id)) return out;
    for (const auto& [key, value] : store_.scan(checkpoint_namespace(thread_id))) {
        if (auto c = parse_checkpoint(value)) out.push_back(std::move(*c));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const cp::Checkpoint& a, const cp::Checkpoint& b) { return a.step < b.step; });
    return out;
}

std::optional<cp::Checkpoint> ZrFileCheckpointSaver::get(const cp::CheckpointConfig& config) {
    if (!valid_thread_id(config.thread_id)) return std::nullopt;
    if (config.checkpoint_id) {
        // The key is the id, so one read answers; a stored value whose own id
        // differs from its key is not that checkpoint.
        const auto value = store_.get(checkpoint_namespace(config.thread_id), *config.checkpoint_id);
        if (!value) return std::nullopt;
        auto c = parse_checkpoint(*value);
        if (!c || c->id != *config.checkpoint_id) return std::nullopt;
        return c;
    }
    std::vector<cp::Checkpoint> all = list(config.thread_id);
    if (all.empty()) return std::nullopt;
    return std::move(all.back());
}

void ZrFileCheckpointSaver::delete_thread(const std::string& thread_id) {
    if (!valid_thread_id(thread_id)) return;
    store_.erase_namespace(checkpoint_namespace(thread_id));
}

}  // namespace vesko::agents_bridge
