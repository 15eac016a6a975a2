// Checkpoint savers: where graph threads keep their checkpoints.
//
// BaseCheckpointSaver is the interface. A saver provides put, get, list and
// delete_thread; the base keeps the pending-write table (in memory, guarded by
// its own mutex so that twins on pool threads may share it), answers get_tuple,
// copies threads, and gives seven operations an awaitable twin that runs the
// blocking operation on corvane's blocking pool and resumes the awaiting
// coroutine on its own executor.
//
// Savers are held by std::shared_ptr. A twin keeps its own owner of the saver
// (taken from shared_from_this) and its own copies of the arguments in the
// work item, so neither the saver nor the arguments can end under a running
// pool job. A saver not owned by a shared_ptr falls back to a plain pointer and
// the caller must keep it alive until the twin completes.
//
// MemorySaver keeps every thread's checkpoints in memory, in the order put,
// under one mutex per operation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "trellis/checkpoint/checkpoint.hpp"

namespace trellis::checkpoint {

class BaseCheckpointSaver : public std::enable_shared_from_this<BaseCheckpointSaver> {
public:
    virtual ~BaseCheckpointSaver() = default;
    virtual void put(const CheckpointConfig& config, const Checkpoint& checkpoint) = 0;
    // With a checkpoint id: that checkpoint or none; without: the latest.
    virtual std::optional<Checkpoint> get(const CheckpointConfig& config) = 0;
    // All checkpoints of the thread, oldest first.
    virtual std::vector<Checkpoint> list(const std::string& thread_id) = 0;
    virtual void put_writes(const CheckpointConfig& config, const std::string& checkpoint_id,
                            const std::vector<PendingWrite>& writes);
    virtual std::vector<PendingWrite> get_writes(const CheckpointConfig& config,
                                                 const std::string& checkpoint_id);
    virtual std::optional<CheckpointTuple> get_tuple(const CheckpointConfig& config);
    // The base removes the thread's pending writes only.
    virtual void delete_thread(const std::string& thread_id);
    virtual void copy_thread(const std::string& source_thread, const std::string& target_thread);
    // Hook for savers that buffer their storage; nothing calls or overrides it.
    virtual void sync_storage() {}

    virtual boost::asio::awaitable<void> put_async(CheckpointConfig config, Checkpoint checkpoint);
    virtual boost::asio::awaitable<std::optional<Checkpoint>> get_async(CheckpointConfig config);
    virtual boost::asio::awaitable<std::vector<Checkpoint>> list_async(std::string thread_id);
    virtual boost::asio::awaitable<std::optional<CheckpointTuple>> get_tuple_async(CheckpointConfig config);
    virtual boost::asio::awaitable<void> put_writes_async(CheckpointConfig config, std::string checkpoint_id,
                                                          std::vector<PendingWrite> writes);
    virtual boost::asio::awaitable<std::vector<PendingWrite>> get_writes_async(CheckpointConfig config,
                                                                               std::string checkpoint_id);
    virtual boost::asio::awaitable<void> delete_thread_async(std::string thread_id);

protected:
    // An owner of this saver for a pool job (empty when not shared-owned).
    std::shared_ptr<BaseCheckpointSaver> self_owner();

private:
    std::mutex writes_mutex_;
    // (thread id, checkpoint id) -> writes in the order recorded.
    std::map<std::pair<std::string, std::string>, std::vector<PendingWrite>> pending_writes_;
};

class MemorySaver : public BaseCheckpointSaver {
public:
    ~MemorySaver() override = default;
    void put(const CheckpointConfig& config, const Checkpoint& checkpoint) override;
    std::optional<Checkpoint> get(const CheckpointConfig& config) override;
    std::vector<Checkpoint> list(const std::string& thread_id) override;
    void delete_thread(const std::string& thread_id) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Checkpoint>> storage_;
};

// Latest (no id) or the most recently put checkpoint with the given id, out of
// a thread's checkpoints in put order. Shared by savers that hold such a list.
std::optional<Checkpoint> pick_checkpoint(const std::vector<Checkpoint>& in_put_order,
                                          const std::optional<std::string>& checkpoint_id);

}  // namespace trellis::checkpoint
