#include "corvane/runnable.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "corvane/runnable_impl.hpp"

namespace corvane {

template class Runnable<json, json>;
template class Runnable<json, std::string>;

boost::asio::any_io_executor blocking_executor() {
    static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool.get_executor();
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
