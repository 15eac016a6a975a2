#include "agents_bridge/kv_checkpoint_saver.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/text.hpp"

namespace vesko::agents_bridge {

namespace tc = trellis::checkpoint;

std::string checkpoint_namespace(const std::string& thread_id) { return "ckpt:" + thread_id; }

ZrFileCheckpointSaver::ZrFileCheckpointSaver(std::string db_path) : store_(std::move(db_path)) {}

void ZrFileCheckpointSaver::put(const tc::CheckpointConfig& config, const tc::Checkpoint& checkpoint) {
    if (checkpoint.id.empty()) return;
    if (config.thread_id.find(kv::kSeparator) != std::string::npos) {
        throw std::invalid_argument("checkpoint saver: thread id holds the separator byte 0x1F");
    }
    store_.put(checkpoint_namespace(config.thread_id), checkpoint.id, vesko::text::safe_json_dump(checkpoint.to_json()));
}

std::vector<tc::Checkpoint> ZrFileCheckpointSaver::list(const std::string& thread_id) {
    std::vector<tc::Checkpoint> out;
    if (thread_id.find(kv::kSeparator) != std::string::npos) return out;
    for (const auto& [key, value] : store_.scan(checkpoint_namespace(thread_id))) {
        nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
        if (parsed.is_discarded()) continue;
        try {
            tc::Checkpoint c = tc::Checkpoint::from_json(parsed);
            if (!c.id.empty()) out.push_back(std::move(c));
        } catch (...) {
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const tc::Checkpoint& a, const tc::Checkpoint& b) { return a.step < b.step; });
    return out;
}

std::optional<tc::Checkpoint> ZrFileCheckpointSaver::get(const tc::CheckpointConfig& config) {
    std::vector<tc::Checkpoint> all = list(config.thread_id);
    if (all.empty()) return std::nullopt;
    if (config.checkpoint_id) {
        for (auto& c : all) {
            if (c.id == *config.checkpoint_id) return c;
        }
        return std::nullopt;
    }
    return all.back();
}

void ZrFileCheckpointSaver::delete_thread(const std::string& thread_id) {
    if (thread_id.find(kv::kSeparator) != std::string::npos) return;
    store_.erase_namespace(checkpoint_namespace(thread_id));
}

}  // namespace vesko::agents_bridge
