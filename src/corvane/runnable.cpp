#include "corvane/runnable.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/runnable_impl.hpp"
#include "os/thread.hpp"

namespace corvane {

template class Runnable<json, json>;
template class Runnable<json, std::string>;

namespace {

// The blocking pool: one I/O context run by at most `cap` threads, each
// started when work comes while every thread started so far has work. A run
// whose blocking calls come one at a time (a checkpoint put, one tool call)
// keeps one thread; `cap` calls at once still run at once, as on a pool of
// `cap` threads started up front. At process exit the pool stops as
// boost::asio::thread_pool does: work not yet started is dropped and the
// threads are joined.
class GrowingPool {
public:
    explicit GrowingPool(std::size_t cap) : cap_(cap), keep_running_(boost::asio::make_work_guard(io_)) {}

    ~GrowingPool() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        keep_running_.reset();
        io_.stop();
        for (std::thread& t : threads) {
            // The process may end from a task of the pool (a tool that exits).
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else {
                t.join();
            }
        }
    }

    boost::asio::io_context& context() noexcept { return io_; }

    // Counts work handed to the pool, and starts a thread when every thread
    // has work already.
    void started_work() {
        std::lock_guard lock(mutex_);
        ++working_;
        if (stopping_ || working_ <= threads_.size() || threads_.size() >= cap_) return;
        try {
            threads_.emplace_back([this] {
                vesko::os::set_current_thread_name("corvane.blocking");
                io_.run();
            });
        } catch (const std::system_error&) {
            // No thread now: the work waits for one of those running.
        }
    }

    void finished_work() {
        std::lock_guard lock(mutex_);
        --working_;
    }

private:
    const std::size_t cap_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::size_t working_ = 0;  // handed to the pool and not finished
    bool stopping_ = false;
};

// The pool's executor: its I/O context's, counting the work it hands over.
// Work that the I/O context runs at once on the calling thread (a dispatch
// from a task of the pool) is not counted: it needs no other thread.
template <typename Inner>
class PoolExecutor {
public:
    PoolExecutor(GrowingPool* pool, Inner inner) noexcept : pool_(pool), inner_(std::move(inner)) {}

    template <typename Property>
    auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
        -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> PoolExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {pool_, boost::asio::require(inner_, p)};
    }

    template <typename Property>
    auto prefer(const Property& p) const
        -> PoolExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {pool_, boost::asio::prefer(inner_, p)};
    }

    template <typename Function>
    void execute(Function&& f) const {
        const bool inline_run = boost::asio::query(inner_, boost::asio::execution::blocking) !=
                                    boost::asio::execution::blocking.never &&
                                inner_.running_in_this_thread();
        if (inline_run) {
            inner_.execute(std::forward<Function>(f));
            return;
        }
        pool_->started_work();
        inner_.execute(Counted<std::decay_t<Function>>{pool_, std::forward<Function>(f)});
    }

    friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept {
        return a.pool_ == b.pool_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const PoolExecutor& a, const PoolExecutor& b) noexcept { return !(a == b); }

private:
    template <typename F>
    struct Counted {
        GrowingPool* pool;
        F f;
        void operator()() {
            struct Finish {
                GrowingPool* pool;
                ~Finish() { pool->finished_work(); }
            } finish{pool};
            f();
        }
    };

    GrowingPool* pool_;
    Inner inner_;
};

}  // namespace

boost::asio::any_io_executor blocking_executor() {
    static GrowingPool pool(std::max(2u, std::thread::hardware_concurrency()));
    return PoolExecutor<boost::asio::io_context::executor_type>(&pool, pool.context().get_executor());
}

namespace detail {

Awaitable<void> run_on_pool(std::function<void()> work) {
    // co_spawn keeps the awaiting executor's work count up while the pool runs
    // the callable, and resumes the awaiting coroutine on its own executor.
    auto on_pool = boost::asio::co_spawn(
        blocking_executor(),
        [work = std::move(work)]() mutable -> Awaitable<void> {
            work();
            co_return;
        },
        boost::asio::use_awaitable);
    co_await std::move(on_pool);
}

void run_sync_erased(Awaitable<void> task) {
    boost::asio::io_context context;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    context.run();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("corvane: run_sync: the awaitable never completed");
}

}  // namespace detail

// ---- RunnableLambda ---------------------------------------------------------------

namespace {
Awaitable<void> keep_chunk(std::shared_ptr<std::optional<json>> last, json chunk) {
    *last = std::move(chunk);
    co_return;
}
}  // namespace

json RunnableLambda<json, json>::invoke(const json& input, const RunnableConfig& config) {
    if (async_body_ || stream_body_) return run_sync(own_invoke_async(input, config));
    return sync_body_(input, config);
}

Awaitable<json> RunnableLambda<json, json>::invoke_async(json input, RunnableConfig config) const {
    return own_invoke_async(std::move(input), std::move(config));
}

Awaitable<json> RunnableLambda<json, json>::own_invoke_async(json input, RunnableConfig config) const {
    if (async_body_) {
        auto call = async_body_(std::move(input), std::move(config));
        json result = co_await std::move(call);
        co_return result;
    }
    if (stream_body_) {
        auto last = std::make_shared<std::optional<json>>();
        OnChunk keep = [last](json chunk) { return keep_chunk(last, std::move(chunk)); };
        auto call = stream_body_(std::move(input), keep, std::move(config));
        co_await std::move(call);
        if (!*last) throw std::runtime_error("RunnableLambda: streaming body produced no output");
        co_return std::move(**last);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return sync_body_(input, config);
}

Awaitable<void> RunnableLambda<json, json>::astream(json input, OnChunk on_chunk, RunnableConfig config) {
    if (stream_body_) {
        auto call = stream_body_(std::move(input), std::move(on_chunk), std::move(config));
        co_await std::move(call);
        co_return;
    }
    auto call = own_invoke_async(std::move(input), std::move(config));
    json result = co_await std::move(call);
    auto handed = on_chunk(std::move(result));
    co_await std::move(handed);
}

}  // namespace corvane
