// Internal: runs one blocking callable on corvane's blocking pool and resumes
// the awaiting coroutine on its own executor with the callable's value (or
// exception). No lambda coroutine and no temporary inside a co_await
// expression: g++ 12 destroys such temporaries wrongly (corvane's own
// run_blocking_async crashes that way here).
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/runnable.hpp"

namespace trellis::detail {

template <class F, class R>
corvane::Awaitable<void> call_into(std::shared_ptr<F> fn, std::shared_ptr<std::optional<R>> slot) {
    slot->emplace((*fn)());
    co_return;
}

template <class F>
auto on_blocking_pool(F fn) -> corvane::Awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto callable = std::make_shared<F>(std::move(fn));
    auto slot = std::make_shared<std::optional<R>>();
    auto body = call_into<F, R>(callable, slot);
    auto spawned = boost::asio::co_spawn(corvane::blocking_executor(), std::move(body), boost::asio::use_awaitable);
    co_await std::move(spawned);
    co_return std::move(**slot);
}

}  // namespace trellis::detail
