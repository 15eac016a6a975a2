#include "platform/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/env_int.hpp"
#include "platform/thread_start.hpp"

namespace vesko {

BlockingPool::BlockingPool()
    : cap_(env_int_clamped("VESKO_BLOCKING_POOL_MAX", kDefaultCap, kMinCap, kMaxCap)) {}

BlockingPool::BlockingPool(std::int64_t cap) : cap_(std::clamp(cap, kMinCap, kMaxCap)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Workers leave only once the queue is empty, so what is queued now still
    // runs. The list no longer grows: submissions from here on run inline.
    for (auto& worker : workers_) {
        if (!worker.joinable()) continue;
        // A task that ends the process runs this on its own worker, which cannot join itself.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
            continue;
        }
        worker.join();
    }
}

std::future<void> BlockingPool::submit(std::function<void()> fn) {
    std::packaged_task<void()> task(std::move(fn));
    std::future<void> result = task.get_future();
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        task();
        return result;
    }
    queue_.push_back(std::move(task));
    // A worker counts as idle until it has taken a task, even after an earlier
    // submit woke it: compare the queue with the idle workers, so a burst of
    // submits gets a worker per task instead of running in turn on one.
    if (static_cast<std::int64_t>(queue_.size()) > static_cast<std::int64_t>(idle_) &&
        static_cast<std::int64_t>(workers_.size()) < cap_) {
        workers_.push_back(start_worker("blocking_pool.worker", this));
    }
    lock.unlock();
    wake_.notify_one();
    return result;
}

std::size_t BlockingPool::worker_count() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(idle_);
}

std::thread BlockingPool::start_worker(std::string name, BlockingPool* pool) {
    return spawn_worker_thread(std::move(name), [pool] { worker_main(pool); });
}

void BlockingPool::worker_main(BlockingPool* pool) { pool->worker_loop(); }

void BlockingPool::worker_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, nothing left to run
        std::packaged_task<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();  // the result or exception goes to the task's future
        lock.lock();
    }
}

namespace {
std::atomic<BlockingPool*> started_pool{nullptr};
}  // namespace

BlockingPool& blocking_pool() {
    static BlockingPool pool;
    started_pool.store(&pool);
    return pool;
}

void shutdown_started_blocking_pool() {
    if (BlockingPool* pool = started_pool.load()) pool->shutdown();
}

}  // namespace vesko
