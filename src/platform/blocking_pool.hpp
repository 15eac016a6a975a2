// The process-wide pool of threads for work that blocks (draining child
// output, blocking calls moved off the asynchronous runtime). Workers start on
// demand, only when no worker is idle at the moment of a submission, up to a
// cap read once from VESKO_BLOCKING_POOL_MAX (default 256, 2 to 8192), and then
// stay for the life of the process. Each worker starts through
// spawn_worker_thread under the name "blocking_pool.worker" and keeps the trace
// context of the thread whose submission started it for every task it runs; a
// task that needs its submitter's ids installs them itself (ContextScope).
//
// At process exit the pool stops, runs every task still queued and joins its
// workers; a submission made after that runs on the submitting thread.
// Nothing here is logged.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesko {

class BlockingPool {
public:
    static constexpr std::int64_t kDefaultCap = 256;
    static constexpr std::int64_t kMinCap = 2;
    static constexpr std::int64_t kMaxCap = 8192;

    // The cap from VESKO_BLOCKING_POOL_MAX, as the process-wide pool uses it.
    BlockingPool();
    // A pool with its own cap, clamped to [kMinCap, kMaxCap] (tests, benchmarks).
    explicit BlockingPool(std::int64_t cap);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the callable; the future is ready when it has run and rethrows
    // what it threw. Throws std::system_error (resource_unavailable_try_again)
    // when a needed worker cannot be started; the task then stays queued and
    // runs when a worker takes it.
    std::future<void> submit(std::function<void()> fn);

    // Stops the pool: what is queued or running still runs, the workers are
    // joined, and later submissions run on the submitting thread. The
    // destructor does the same; main calls it as it returns (through
    // shutdown_started_blocking_pool), so no task still runs while the
    // process's other statics (tables that tasks read) are destroyed.
    // A second call does nothing more.
    void shutdown();
    std::int64_t cap() const noexcept { return cap_; }
    std::size_t worker_count() const;
    std::size_t idle_count() const;

    // Starts one worker of `pool` named `name`; used by submit only.
    static std::thread start_worker(std::string name, BlockingPool* pool);
    // The thread body of a worker: runs worker_loop on the pool.
    static void worker_main(BlockingPool* pool);
    void worker_loop();

private:
    const std::int64_t cap_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> queue_;
    std::vector<std::thread> workers_;
    std::uint64_t idle_ = 0;
    bool stopping_ = false;
};

// The process-wide pool, created on the first call.
BlockingPool& blocking_pool();

// shutdown() of the process-wide pool when it was created; creates nothing
// otherwise.
void shutdown_started_blocking_pool();

}  // namespace vesko
