#pragma once
// Runs a list of awaitable tasks with at most `limit` worker coroutines on the
// awaiting coroutine's executor and returns their values in task order. Every
// task runs even when an earlier one failed; afterwards the exception of the
// lowest-numbered failed task is rethrown. The gather is structured: it never
// completes (not even when the awaiting coroutine is cancelled) before every
// worker has finished, so no task outlives the frame that started it.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/runnable.hpp"

namespace trellis::exec {

template <typename T>
using Task = std::function<corvane::Awaitable<T>()>;

namespace detail {

using Signals = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <typename T>
struct GatherState {
    std::vector<Task<T>> tasks;
    std::vector<T> results;
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr error;
    std::size_t error_index = std::numeric_limits<std::size_t>::max();

    void record(std::size_t index, std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error || index < error_index) {
            error = std::move(e);
            error_index = index;
        }
    }
};

template <typename T>
corvane::Awaitable<void> gather_worker(std::shared_ptr<GatherState<T>> state, std::shared_ptr<Signals> signals) {
    for (;;) {
        const std::size_t index = state->next.fetch_add(1);
        if (index >= state->tasks.size()) break;
        try {
            if (!state->tasks[index]) throw std::bad_function_call();
            auto task = state->tasks[index]();
            T value = co_await std::move(task);
            state->results[index] = std::move(value);
        } catch (...) {
            state->record(index, std::current_exception());
        }
    }
    signals->try_send(boost::system::error_code{});
}

}  // namespace detail

template <typename T>
corvane::Awaitable<std::vector<T>> gather(std::vector<Task<T>> tasks, std::size_t limit) {
    if (tasks.empty()) co_return std::vector<T>{};
    const std::size_t workers = std::min(limit == 0 ? std::size_t{1} : limit, tasks.size());
    auto executor = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<detail::GatherState<T>>();
    state->results.resize(tasks.size());
    state->tasks = std::move(tasks);
    auto signals = std::make_shared<detail::Signals>(executor, workers);
    for (std::size_t i = 0; i < workers; ++i) {
        boost::asio::co_spawn(executor, detail::gather_worker<T>(state, signals), boost::asio::detached);
    }
    // Waits without the caller's cancellation slot: a cancelled caller still
    // waits for the workers, which hold pointers into its frame. Nor may a
    // cancellation that came during the first wait end a later one: the
    // coroutine's "throw if cancelled" check is off until the last worker
    // has reported, and set back as it was.
    const bool throws_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    for (std::size_t i = 0; i < workers; ++i) {
        auto signal = signals->async_receive(
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
        co_await std::move(signal);
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throws_if_cancelled);
    if (state->error) std::rethrow_exception(state->error);
    co_return std::move(state->results);
}

}  // namespace trellis::exec
