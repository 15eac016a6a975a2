/*
 * Runs tasks on a fixed set of worker threads that share one mutex-guarded queue and one condition
 * variable. Workers take tasks from the front and run them outside the lock. stop_and_join sets
 * the stop flag and joins every worker. parallel_for submits all chunks but the first, runs the
 * first on the calling thread, and then waits for the rest.
 */
#include "retrieval/compute_pool.hpp"

#include <algorithm>

#include "base/env_int.hpp"
#include "platform/thread_start.hpp"

namespace vesko {

namespace {

constexpr const char* kWorkerName = "compute_pool.worker";

}  // namespace

std::uint64_t default_compute_pool_size() {
    const unsigned reported = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0 when the count is unknown; both 0 and 1 give one worker.
    const std::int64_t fallback = reported > 1 ? static_cast<std::int64_t>(reported) : 1;
    return static_cast<std::uint64_t>(env_int_clamped("VESKO_COMPUTE_POOL_SIZE", fallback, 1, 1024));
}

Px1::Px1() { start(default_compute_pool_size()); }

Px1::Px1(std::uint64_t threads) { start(std::max<std::uint64_t>(threads, 1)); }

Px1::~Px1() { stop_and_join(); }

void Px1::start(std::uint64_t threads) {
    thread_count_ = threads;
    workers_.reserve(threads);
    try {
        for (std::uint64_t i = 0; i < threads; ++i) {
            workers_.push_back(spawn_worker_thread(kWorkerName, [this] { worker_loop(); }));
        }
    } catch (...) {
        // The started workers hold `this`: end them before the object goes.
        stop_and_join();
        throw;
    }
}

void Px1::stop_and_join() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
}

void Px1::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A worker leaves only when the queue is empty and stop is set, so tasks queued before
            // the stop still run.
            while (queue_.empty()) {
                if (stop_) return;
                wake_.wait(lock);
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

void Px1::enqueue_or_run(std::function<void()> task) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stop_) {
            queue_.push_back(std::move(task));
            // Unlocking before the notify lets the woken worker take the lock at once.
            lock.unlock();
            wake_.notify_one();
            return;
        }
    }
    // After the stop, no worker would take the task, so it runs here.
    task();
}

void Px1::parallel_for(std::uint64_t n, const std::function<void(std::uint64_t)>& f) {
    if (n == 0) return;
    const std::uint64_t workers = std::max<std::uint64_t>(workers_.size(), 1);
    // Example: n 10 with 2 workers gives 8 chunks of ceil(10/8) = 2 indices. The loop breaks at
    // begin 10, so the caller runs [0,2) and four queued chunks cover [2,10).
    const std::uint64_t chunks = std::max<std::uint64_t>(std::min<std::uint64_t>(4 * workers, n), 1);
    const std::uint64_t chunk_size = (n + chunks - 1) / chunks;

    std::vector<std::future<void>> pending;
    pending.reserve(chunks);
    for (std::uint64_t k = 1; k < chunks; ++k) {
        const std::uint64_t begin = k * chunk_size;
        if (begin >= n) break;
        const std::uint64_t end = std::min(begin + chunk_size, n);
        pending.push_back(submit([&f, begin, end] {
            for (std::uint64_t i = begin; i < end; ++i) f(i);
        }));
    }

    // The queued chunks refer to `f` and to the caller's state behind it, so
    // nothing leaves this function before every one of them has ended.
    std::exception_ptr first;
    try {
        for (std::uint64_t i = 0; i < std::min(chunk_size, n); ++i) f(i);
    } catch (...) {
        first = std::current_exception();
    }
    for (std::future<void>& done : pending) {
        try {
            done.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

Px1& compute_pool() {
    static Px1 pool;
    return pool;
}

}  // namespace vesko
