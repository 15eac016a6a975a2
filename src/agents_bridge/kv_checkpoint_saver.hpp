// A checkpoint saver over the key-value store, so a graph thread written by
// one process is continued by a later one.
//
// One entry per checkpoint: namespace "ckpt:" + thread id, key = checkpoint
// id, value = the checkpoint's compact JSON (text that is not UTF-8 is stored
// repaired, U+FFFD). Beside it the thread's write order: namespace
// "ckpt-order:" + thread id, key = a 20-digit sequence number, value = the id
// put. The latest checkpoint is the one put last, whatever its step: every run
// of a graph counts its steps from the start, so a later, shorter turn of a
// thread ends on a lower step than an earlier, longer one. Entries without an
// order entry (written before it existed) come first, by step, key order
// among equal steps. Putting an id again replaces it and moves it last;
// nothing is pruned. A damaged entry is skipped, never fatal. Pending writes
// stay in memory (the base class).
//
// The store is unsynced (kv::Durability): every checkpoint reaches the
// operating system as it is put, so a later process continues the thread
// after this one ends or is killed, but RocksDB does not flush its files to
// the disk, which would cost every run about ten flushes at the open alone;
// a crash of the machine itself may lose the thread's checkpoints.
//
// Cost: put() reads the thread's order entries (small) to take the next
// number; list() reads and parses every checkpoint of the thread, O(n); get()
// without an id reads the order entries and parses only the latest
// checkpoint; get() with an id reads one entry. Several savers on one
// directory share one database (kv::Store), and the numbers are taken under
// one lock of the process, so savers of one thread never take the same one.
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
    // The thread's checkpoints oldest first: those without an order entry by
    // step, then the others in the order they were put.
    std::vector<trellis::checkpoint::Checkpoint> list(const std::string& thread_id) override;
    // Removes the stored checkpoints and their order; the base's pending writes stay.
    void delete_thread(const std::string& thread_id) override;

    const kv::Store& store() const { return store_; }

private:
    kv::Store store_;
};

// "ckpt:" + thread id.
std::string checkpoint_namespace(const std::string& thread_id);
// "ckpt-order:" + thread id.
std::string checkpoint_order_namespace(const std::string& thread_id);

}  // namespace vesko::agents_bridge
