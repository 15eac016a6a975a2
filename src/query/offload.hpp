// Moving blocking work off the io threads. `co_await vesko::co_offload(fn)`
// runs `fn` (no arguments, no result) on the process-wide blocking pool and
// resumes the awaiting coroutine, on its own executor (its strand), once `fn`
// has returned or thrown. `co_offload_all(fns)` runs the callables
// concurrently and resumes once every one of them has finished. Results
// travel through the callables: they write into variables of the awaiting
// coroutine, which reads them after resuming (the pool task's writes happen
// before the completion is posted, so no lock is needed).
//
// An exception escaping a callable is dropped; the coroutine resumes as if it
// had returned. An exception raised while the work is handed to the pool
// propagates from the co_await, but only after every callable that did start
// has finished, so no callable outlives the variables it writes. There is no
// cancellation and no time-out.
//
// The completion is the coroutine's own handler, which the pool task posts to
// the handler's associated executor. The hand-off starts only after the
// coroutine has suspended, so a callable that finishes at once is never lost,
// whatever the number of io threads.
//
// GCC 12 destroys a closure temporary inside a co_await expression twice when
// its captures have destructors (a string or smart pointer captured by
// value): name such a lambda first and pass it with std::move. Lambdas that
// capture only references, pointers and integers are safe inline.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/blocking_pool.hpp"

namespace vesko {

namespace offload_detail {

// Posts the completion to the handler's associated executor. A null `error`
// resumes the coroutine normally; otherwise the co_await rethrows it.
template <typename Handler>
void complete(Handler& handler, std::exception_ptr error) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, boost::asio::append(std::move(handler), error));
}

// One callable and the completion it owes. `claimed` decides once who owns the
// callable: the pool task that runs it, or the initiation that takes it back
// after a failed hand-off (the pool may keep a task queued although submit
// threw).
template <typename Fn, typename Handler>
struct SingleOffload {
    SingleOffload(Fn&& f, Handler&& h) : fn(std::in_place, std::move(f)), handler(std::move(h)) {}
    std::optional<Fn> fn;  // declared first: a throwing move leaves the handler untouched
    Handler handler;
    std::atomic<bool> claimed{false};
};

struct InitiateOffload {
    template <typename Handler, typename Fn>
    void operator()(Handler handler, Fn fn) const {
        using State = SingleOffload<Fn, Handler>;
        std::shared_ptr<State> state;
        try {
            state = std::make_shared<State>(std::move(fn), std::move(handler));
        } catch (...) {
            complete(handler, std::current_exception());
            return;
        }
        try {
            blocking_pool().submit([state] {
                if (state->claimed.exchange(true)) return;
                try {
                    (*state->fn)();
                } catch (...) {
                }
                state->fn.reset();  // the callable's captures die before the coroutine resumes
                complete(state->handler, nullptr);
            });
        } catch (...) {
            // A worker that already took the task completes the wait itself.
            if (!state->claimed.exchange(true)) complete(state->handler, std::current_exception());
        }
    }
};

// The shared part of co_offload_all: the callables, the remaining count and
// the completion, owed by whichever brings the count to zero. The count
// starts one above the number of callables: that share is the initiation's,
// given up when it has finished handing out the work.
template <typename Handler>
struct GroupOffload {
    GroupOffload(std::vector<std::function<void()>>&& f, Handler&& h)
        : fns(std::move(f)),
          claimed(std::make_unique<std::atomic<bool>[]>(fns.size())),
          remaining(fns.size() + 1),
          handler(std::move(h)) {}
    std::vector<std::function<void()>> fns;
    std::unique_ptr<std::atomic<bool>[]> claimed;
    std::atomic<std::size_t> remaining;
    std::exception_ptr setup_error;  // written before the initiation gives up its share
    Handler handler;

    // One finished (or never started) callable; the last one posts.
    void count_down(std::size_t n = 1) {
        if (remaining.fetch_sub(n, std::memory_order_acq_rel) == n) complete(handler, setup_error);
    }
};

struct InitiateOffloadAll {
    template <typename Handler>
    void operator()(Handler handler, std::vector<std::function<void()>> fns) const {
        using State = GroupOffload<Handler>;
        std::shared_ptr<State> state;
        try {
            state = std::make_shared<State>(std::move(fns), std::move(handler));
        } catch (...) {
            complete(handler, std::current_exception());
            return;
        }
        const std::size_t count = state->fns.size();
        for (std::size_t i = 0; i < count; ++i) {
            try {
                blocking_pool().submit([state, i] {
                    if (state->claimed[i].exchange(true)) return;
                    try {
                        state->fns[i]();  // an empty function throws here and is dropped too
                    } catch (...) {
                    }
                    state->fns[i] = nullptr;
                    state->count_down();
                });
            } catch (...) {
                // Callable i either runs anyway (a worker took it) or is taken
                // back here; the rest are never started. The coroutine resumes
                // with the error once every started callable has finished.
                state->setup_error = std::current_exception();
                const std::size_t taken_back = state->claimed[i].exchange(true) ? 0 : 1;
                const std::size_t never_started = count - i - 1;
                state->count_down(1 + taken_back + never_started);
                return;
            }
        }
        state->count_down();
    }
};

}  // namespace offload_detail

// Runs `fn` on the blocking pool; resumes when it has returned or thrown.
template <typename Fn>
boost::asio::awaitable<void> co_offload(Fn fn) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr)>(
        offload_detail::InitiateOffload{}, boost::asio::use_awaitable, std::move(fn));
}

// Runs every callable concurrently on the blocking pool (started in list
// order); resumes when all have returned or thrown, at once for an empty list.
inline boost::asio::awaitable<void> co_offload_all(std::vector<std::function<void()>> fns) {
    if (fns.empty()) co_return;
    auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr)>(
        offload_detail::InitiateOffloadAll{}, boost::asio::use_awaitable, std::move(fns));
    co_await std::move(operation);
}

}  // namespace vesko
