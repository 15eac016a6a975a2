// A fixed-size pool of worker threads for work that splits into independent
// pieces: `submit` queues one callable, `parallel_for` runs a callable for
// every index of a range, spread in contiguous chunks over the workers and
// the calling thread.
//
// The process has one, created by the index builder on first use and
// destroyed at exit (compute_pool()). The workers are all named
// "compute_pool.worker" and carry the trace context of the thread that built
// the pool. A pool is neither copied nor moved and must not be destroyed on
// one of its own workers. Tasks still queued at destruction run before the
// workers end; `submit` after that runs the task on the calling thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vesko {

class Px1 {
public:
    // VESKO_COMPUTE_POOL_SIZE (1 to 1024), default the hardware thread count.
    Px1();
    // Exactly `threads` workers (at least 1). Throws std::system_error when a
    // thread cannot be started; the workers already started are stopped and
    // joined first.
    explicit Px1(std::uint64_t threads);
    ~Px1();
    Px1(const Px1&) = delete;
    Px1& operator=(const Px1&) = delete;

    std::uint64_t size() const noexcept { return thread_count_; }

    // Queues `f`; the future is ready when it returned and holds what it threw.
    template <typename F>
    std::future<void> submit(F&& f) {
        auto task = std::make_shared<std::packaged_task<void()>>(std::forward<F>(f));
        std::future<void> done = task->get_future();
        enqueue_or_run(std::function<void()>([task] { (*task)(); }));
        return done;
    }

    // Calls f(i) once for every i in [0, n) and returns when every call has
    // finished; f may run on several threads at once. About four chunks per
    // worker; the calling thread runs the first. When calls throw, every chunk
    // is still waited for, and then the first exception (the calling thread's
    // own, else the earliest chunk's) is rethrown: no chunk outlives the call.
    void parallel_for(std::uint64_t n, const std::function<void(std::uint64_t)>& f);

private:
    void start(std::uint64_t threads);
    void enqueue_or_run(std::function<void()> task);
    void worker_loop();
    void stop_and_join() noexcept;

    std::uint64_t thread_count_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    bool stop_ = false;
};

// The process-wide pool, created on the first call.
Px1& compute_pool();

// The worker count of a default-constructed pool: VESKO_COMPUTE_POOL_SIZE
// clamped to 1..1024, default the hardware thread count (1 when it reports
// 0 or 1).
std::uint64_t default_compute_pool_size();

}  // namespace vesko
