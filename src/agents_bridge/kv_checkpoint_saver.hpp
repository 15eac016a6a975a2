// A checkpoint saver over the key-value store, so a graph thread written by
// one process is continued by a later one.
//
// One entry per checkpoint: namespace "ckpt:" + thread id, key = checkpoint
// id, value = the checkpoint's compact JSON (text that is not UTF-8 is stored
// repaired, U+FFFD). Putting an id again replaces it; nothing is pruned. A
// damaged entry is skipped, never fatal. Pending writes stay in memory (the
// base class).
//
// Cost: list() and get() without an id read and parse every checkpoint of the
// thread, so resuming a thread of n steps is O(n); get() with an id reads one
// entry. Several savers on one directory share one database (kv::Store).
// A thread id holding the byte 0x1F (the store's separator) is refused: put()
// throws std::invalid_argument, reads answer empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kv/store.hpp"
#include "trellis/checkpoint/saver.hpp"

namespace vesko::agents_bridge {

class ZrFileCheckpointSaver : public trellis::checkpoint::BaseCheckpointSaver {
public:
    explicit ZrFileCheckpointSaver(std::string db_path);
    ~ZrFileCheckpointSaver() override = default;

    void put(const trellis::checkpoint::CheckpointConfig& config,
             const trellis::checkpoint::Checkpoint& checkpoint) override;
    std::optional<trellis::checkpoint::Checkpoint> get(const trellis::checkpoint::CheckpointConfig& config) override;
    // The thread's checkpoints by step, key order among equal steps.
    std::vector<trellis::checkpoint::Checkpoint> list(const std::string& thread_id) override;
    // Removes the stored checkpoints; the base's pending writes stay.
    void delete_thread(const std::string& thread_id) override;

    const kv::Store& store() const { return store_; }

private:
    kv::Store store_;
};

// "ckpt:" + thread id.
std::string checkpoint_namespace(const std::string& thread_id);

}  // namespace vesko::agents_bridge
