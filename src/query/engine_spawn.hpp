// Starts a query session's engine coroutine on the process-wide asynchronous
// runtime (platform/async_runtime.hpp): one strand per session, the run's
// trace context installed around every handler.
#pragma once

#include <future>
#include <memory>

#include "platform/async_runtime.hpp"
#include "query/session.hpp"

namespace vesko::async_runtime {

// Starts the engine coroutine of a session on its own strand of `runtime`:
// it runs vesko::query::run_session under the options' trace context and
// turns an exception escaping the run into the session's errored end. The
// future becomes ready when the coroutine has ended.
std::future<void> spawn_engine(Runtime& runtime, std::shared_ptr<query::Session::Impl> impl,
                               query::Session::Options options);

}  // namespace vesko::async_runtime
