// The process-wide asynchronous runtime: one Boost.Asio io_context served by a
// small fixed set of io threads ("async_runtime.io.<i>", VESKO_ASYNC_IO_THREADS,
// default 1, 1..64). Engine runs, sub-agents and the pipe reads of interactive
// child sessions all run their handlers and coroutines on it.
//
// Code on an io thread must not block: in_io_thread tells a caller whether it
// is on one, so that waits (closing a child session, stopping a run) can be
// skipped there instead of deadlocking the thread that must do the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vesko::async_runtime {

// True on the io threads of any Runtime, false on every other thread.
extern thread_local bool in_io_thread;

class Runtime {
public:
    static constexpr std::int64_t kDefaultThreads = 1;
    static constexpr std::int64_t kMinThreads = 1;
    static constexpr std::int64_t kMaxThreads = 64;

    // Thread count from VESKO_ASYNC_IO_THREADS (read once per process).
    Runtime();
    // An explicit thread count, clamped to [kMinThreads, kMaxThreads].
    explicit Runtime(std::int64_t thread_count);
    // shutdown(), then the io_context is destroyed.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Releases the work guard, stops io and joins the io threads in order. An
    // io thread that calls it is detached instead of joined. Idempotent; once
    // it has run, handlers posted to io are never run.
    void shutdown() noexcept;

    // True once shutdown has begun.
    bool stopped() const noexcept { return io.stopped(); }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::vector<std::thread> threads;

private:
    void start_threads(std::int64_t count);
    static void thread_body(boost::asio::io_context& io) noexcept;

    std::mutex shutdown_mutex_;
    bool shut_down_ = false;
};

// The process-wide runtime, built on first use. It is never destroyed: at
// process exit its io threads are stopped and joined, but the io_context itself
// stays valid, so objects destroyed later in static destruction (a session
// still bound to it) can release their I/O objects safely. A system error
// propagates when an io thread cannot be started.
Runtime& instance();

}  // namespace vesko::async_runtime
