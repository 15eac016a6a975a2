/*
 * Holds the behaviour that checkpoint savers share: pending writes kept in memory per thread and
 * checkpoint id, a tuple built from a checkpoint with its writes and parent address, copying a
 * thread, and coroutine forms of each operation. Each coroutine form runs the blocking call on
 * corvane's pool. It also captures self_owner(), so a saver held by a shared_ptr stays alive while
 * the work item runs. MemorySaver keeps each thread's checkpoints in a vector in put order, and
 * pick_checkpoint chooses from such a list. writes_mutex_ guards only the pending writes; stored
 * checkpoints are guarded by each subclass's own lock.
 */
#include "trellis/checkpoint/saver.hpp"

#include "corvane/runnable.hpp"

namespace trellis::checkpoint {

namespace {

// No checkpoint id, so get() answers with the thread's latest checkpoint.
CheckpointConfig thread_config(const std::string& thread_id) { return CheckpointConfig{thread_id, std::nullopt}; }

// Runs `op(saver)` on corvane's blocking pool. The work item owns the saver
// (when it is shared-owned) and the arguments captured in `op`.
template <class Op>
auto on_pool(BaseCheckpointSaver* saver, std::shared_ptr<BaseCheckpointSaver> owner, Op op)
    -> boost::asio::awaitable<decltype(op(*saver))> {
    // The call goes through the raw pointer, and owner only keeps the saver alive. owner is null
    // for a saver not held by a shared_ptr, and such a saver must then outlive the await.
    auto task = corvane::run_blocking_async([saver, owner = std::move(owner), op = std::move(op)]() mutable { return op(*saver); });
    auto result = co_await std::move(task);
    co_return result;
}

}  // namespace

// weak_from_this().lock() yields null instead of throwing when no shared_ptr owns the saver.
std::shared_ptr<BaseCheckpointSaver> BaseCheckpointSaver::self_owner() { return weak_from_this().lock(); }

void BaseCheckpointSaver::put_writes(const CheckpointConfig& config, const std::string& checkpoint_id,
                                     const std::vector<PendingWrite>& writes) {
    std::lock_guard lock(writes_mutex_);
    // operator[] creates the list on first use. Writes are appended, so repeated calls add up and
    // duplicates are kept.
    auto& stored = pending_writes_[{config.thread_id, checkpoint_id}];
    stored.insert(stored.end(), writes.begin(), writes.end());
}

std::vector<PendingWrite> BaseCheckpointSaver::get_writes(const CheckpointConfig& config,
                                                          const std::string& checkpoint_id) {
    std::lock_guard lock(writes_mutex_);
    auto it = pending_writes_.find({config.thread_id, checkpoint_id});
    // Returns a copy, so the caller can use it after the lock is released.
    return it == pending_writes_.end() ? std::vector<PendingWrite>{} : it->second;
}

// Goes through the virtual get(), so it works for every saver.
std::optional<CheckpointTuple> BaseCheckpointSaver::get_tuple(const CheckpointConfig& config) {
    std::optional<Checkpoint> found = get(config);
    if (!found) return std::nullopt;
    CheckpointTuple tuple;
    tuple.config = json{{"checkpoint_id", found->id}, {"thread_id", config.thread_id}};
    tuple.metadata = found->metadata;
    // Without a parent, parent_config stays JSON null.
    if (found->parent_id) {
        tuple.parent_config = json{{"checkpoint_id", *found->parent_id}, {"thread_id", config.thread_id}};
    }
    // Writes are looked up by the found checkpoint's id instead of config.checkpoint_id, so a
    // request for the latest checkpoint still gets that checkpoint's writes.
    tuple.pending_writes = get_writes(config, found->id);
    tuple.checkpoint = std::move(*found);
    return tuple;
}

// Clears only the pending writes. Subclasses remove their stored checkpoints first and then call
// this.
void BaseCheckpointSaver::delete_thread(const std::string& thread_id) {
    std::lock_guard lock(writes_mutex_);
    for (auto it = pending_writes_.begin(); it != pending_writes_.end();) {
        if (it->first.first == thread_id) {
            it = pending_writes_.erase(it);
        } else {
            ++it;
        }
    }
}

void BaseCheckpointSaver::copy_thread(const std::string& source_thread, const std::string& target_thread) {
    // Checkpoints are copied in put order with their ids kept, so the target's latest matches the
    // source's latest and parent_id links still resolve.
    for (const Checkpoint& checkpoint : list(source_thread)) {
        put(thread_config(target_thread), checkpoint);
        std::vector<PendingWrite> writes = get_writes(thread_config(source_thread), checkpoint.id);
        // Empty lists are skipped so the target gets no empty entries.
        if (!writes.empty()) put_writes(thread_config(target_thread), checkpoint.id, writes);
    }
}

boost::asio::awaitable<void> BaseCheckpointSaver::put_async(CheckpointConfig config, Checkpoint checkpoint) {
    auto task = on_pool(this, self_owner(),
                        [config = std::move(config), checkpoint = std::move(checkpoint)](BaseCheckpointSaver& s) {
                            s.put(config, checkpoint);
                            // Returns true because on_pool stores the call's result, and a void
                            // result could not be stored.
                            return true;
                        });
    co_await std::move(task);
}

boost::asio::awaitable<std::optional<Checkpoint>> BaseCheckpointSaver::get_async(CheckpointConfig config) {
    auto task = on_pool(this, self_owner(), [config = std::move(config)](BaseCheckpointSaver& s) { return s.get(config); });
    auto result = co_await std::move(task);
    co_return result;
}

boost::asio::awaitable<std::vector<Checkpoint>> BaseCheckpointSaver::list_async(std::string thread_id) {
    auto task = on_pool(this, self_owner(),
                        [thread_id = std::move(thread_id)](BaseCheckpointSaver& s) { return s.list(thread_id); });
    auto result = co_await std::move(task);
    co_return result;
}

boost::asio::awaitable<std::optional<CheckpointTuple>> BaseCheckpointSaver::get_tuple_async(CheckpointConfig config) {
    auto task =
        on_pool(this, self_owner(), [config = std::move(config)](BaseCheckpointSaver& s) { return s.get_tuple(config); });
    auto result = co_await std::move(task);
    co_return result;
}

boost::asio::awaitable<void> BaseCheckpointSaver::put_writes_async(CheckpointConfig config, std::string checkpoint_id,
                                                                   std::vector<PendingWrite> writes) {
    auto task = on_pool(this, self_owner(),
                        [config = std::move(config), checkpoint_id = std::move(checkpoint_id),
                         writes = std::move(writes)](BaseCheckpointSaver& s) {
                            s.put_writes(config, checkpoint_id, writes);
                            return true;
                        });
    co_await std::move(task);
}

boost::asio::awaitable<std::vector<PendingWrite>> BaseCheckpointSaver::get_writes_async(CheckpointConfig config,
                                                                                        std::string checkpoint_id) {
    auto task = on_pool(this, self_owner(),
                        [config = std::move(config), checkpoint_id = std::move(checkpoint_id)](
                            BaseCheckpointSaver& s) { return s.get_writes(config, checkpoint_id); });
    auto result = co_await std::move(task);
    co_return result;
}

boost::asio::awaitable<void> BaseCheckpointSaver::delete_thread_async(std::string thread_id) {
    auto task = on_pool(this, self_owner(), [thread_id = std::move(thread_id)](BaseCheckpointSaver& s) {
        s.delete_thread(thread_id);
        return true;
    });
    co_await std::move(task);
}

// Searches from the newest, so when ids repeat the last one put wins: for ids [a, b, a], asking
// for "a" returns the third. An empty list or an id that is not found gives nullopt.
std::optional<Checkpoint> pick_checkpoint(const std::vector<Checkpoint>& in_put_order,
                                          const std::optional<std::string>& checkpoint_id) {
    if (in_put_order.empty()) return std::nullopt;
    if (!checkpoint_id) return in_put_order.back();
    for (auto it = in_put_order.rbegin(); it != in_put_order.rend(); ++it) {
        if (it->id == *checkpoint_id) return *it;
    }
    return std::nullopt;
}

void MemorySaver::put(const CheckpointConfig& config, const Checkpoint& checkpoint) {
    std::lock_guard lock(mutex_);
    // Appends without checking for an existing id; pick_checkpoint settles duplicates.
    storage_[config.thread_id].push_back(checkpoint);
}

std::optional<Checkpoint> MemorySaver::get(const CheckpointConfig& config) {
    std::lock_guard lock(mutex_);
    auto it = storage_.find(config.thread_id);
    if (it == storage_.end()) return std::nullopt;
    return pick_checkpoint(it->second, config.checkpoint_id);
}

std::vector<Checkpoint> MemorySaver::list(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    auto it = storage_.find(thread_id);
    // Returns a copy of the thread's checkpoints, in put order.
    return it == storage_.end() ? std::vector<Checkpoint>{} : it->second;
}

void MemorySaver::delete_thread(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    storage_.erase(thread_id);
    // Takes mutex_ and then writes_mutex_, in that order, while both are held.
    BaseCheckpointSaver::delete_thread(thread_id);
}

}  // namespace trellis::checkpoint
