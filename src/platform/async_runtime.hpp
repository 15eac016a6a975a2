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
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "diagnostics/trace_context.hpp"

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

// An executor that runs every handler of the wrapped executor under a fixed
// trace context (installed before the handler, the thread's own context
// restored after it). A coroutine spawned on it finds its run's correlation
// ids in place after every resumption, also when several runs interleave on
// one io thread.
template <typename Inner>
class TracingExecutor {
public:
    TracingExecutor(Inner inner, std::shared_ptr<const trace::TraceContext> context) noexcept
        : inner_(std::move(inner)), context_(std::move(context)) {}

    template <typename Property>
    auto query(const Property& p) const
        noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
            -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> TracingExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner_, p), context_};
    }

    template <typename Property>
    auto prefer(const Property& p) const
        -> TracingExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner_, p), context_};
    }

    template <typename Function>
    void execute(Function&& f) const {
        inner_.execute(Scoped<std::decay_t<Function>>{context_, std::forward<Function>(f)});
    }

    friend bool operator==(const TracingExecutor& a, const TracingExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const TracingExecutor& a, const TracingExecutor& b) noexcept {
        return !(a == b);
    }

    const Inner& inner() const noexcept { return inner_; }
    const std::shared_ptr<const trace::TraceContext>& context() const noexcept { return context_; }

private:
    template <typename F>
    struct Scoped {
        std::shared_ptr<const trace::TraceContext> context;
        F f;
        void operator()() {
            trace::HandlerContextScope scope(*context);
            f();
        }
    };

    Inner inner_;
    std::shared_ptr<const trace::TraceContext> context_;
};

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using SessionExecutor = TracingExecutor<Strand>;

// A new strand of the runtime's io_context whose handlers run under `context`.
SessionExecutor make_session_executor(Runtime& runtime, trace::TraceContext context);

}  // namespace vesko::async_runtime
