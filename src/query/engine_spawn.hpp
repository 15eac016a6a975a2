// Starts a query session's engine coroutine on the process-wide asynchronous
// runtime (platform/async_runtime.hpp): one strand per session, the run's
// trace context installed around every handler.
#pragma once

#include <functional>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/async_runtime.hpp"
#include "query/session.hpp"

namespace vesko::async_runtime {

// Starts the engine coroutine of a session on its own strand of `runtime`:
// it runs vesko::query::run_session under the options' trace context and
// turns an exception escaping the run into the session's errored end. The
// future becomes ready when the coroutine has ended.
std::future<void> spawn_engine(Runtime& runtime, std::shared_ptr<query::Session::Impl> impl,
                               query::Session::Options options);

// The run a session's engine coroutine awaits: vesko::query::run_session, or
// another body with the same contract (it reports its events and its end
// through the Impl).
using RunBody = std::function<boost::asio::awaitable<void>(query::Session::Impl*, query::Session::Options)>;

// spawn_engine with `run` in place of run_session; the same handling of an
// exception that escapes it.
std::future<void> spawn_engine(Runtime& runtime, std::shared_ptr<query::Session::Impl> impl,
                               query::Session::Options options, RunBody run);

}  // namespace vesko::async_runtime
