// The worker drain: takes threads that must not be joined where they were
// started (a reader blocked on standard input, a provider that missed its
// deadline, the workers of a finished cluster run) and joins them on one
// drain thread, newest first, with at most `capacity` waiting. Submitters
// block while the queue is full. At process exit every queued thread is
// joined before the drain goes away; afterwards submit joins on the caller.
//
// `run_guarded` is the boundary every named worker body runs inside: no
// exception leaves it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesko {

class WorkerDrain {
public:
    // Capacity from VESKO_WORKER_DRAIN_CAPACITY (default 64, held to
    // 1..65536). Throws std::system_error when the drain thread cannot start.
    WorkerDrain();
    explicit WorkerDrain(std::size_t capacity);
    ~WorkerDrain();
    WorkerDrain(const WorkerDrain&) = delete;
    WorkerDrain& operator=(const WorkerDrain&) = delete;

    // Hands `thread` over (it is empty afterwards). Not joinable: ignored.
    void submit(std::thread thread);
    std::size_t capacity() const { return capacity_; }
    // How many joinable threads were handed over so far.
    std::uint64_t handed_over() const { return handed_over_.load(); }

private:
    void drain_loop();

    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::vector<std::thread> queue_;
    bool closed_ = false;
    std::atomic<std::uint64_t> handed_over_{0};
    std::thread drain_thread_;
};

// The process-wide drain, built on first use.
WorkerDrain& worker_drain();

struct WorkerError {
    std::string worker;
    int kind = 0;  // 0 a standard exception, 1 anything else
    std::string message;
};

// Runs `body`; on an exception logs it in area "worker" (an unknown one also
// takes an on-demand dump "worker-unknown-exc-<name>"), fills `error` and
// returns false. Never rethrows.
bool run_guarded(const std::string& name, const std::function<void()>& body, WorkerError& error);

}  // namespace vesko
