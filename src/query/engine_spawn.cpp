#include "query/engine_spawn.hpp"

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "diagnostics/crash.hpp"
#include "diagnostics/trace.hpp"
#include "query/run_loop.hpp"

namespace vesko::async_runtime {
namespace {
using vesko::trace::kError;
}  // namespace

namespace {

using query::Session;

// The engine coroutine of one session. The session executor installs the
// run's trace context around every resumption. An exception escaping the run
// ends a session that is still running as errored; a run that has already
// reported its end keeps that end.
boost::asio::awaitable<void> engine_coroutine(std::shared_ptr<Session::Impl> impl,
                                              Session::Options options, RunBody run) {
    std::string message;
    bool failed = false;
    bool unknown = false;
    try {
        co_await run(impl.get(), std::move(options));
    } catch (const std::exception& e) {
        failed = true;
        try {
            message = e.what();
        } catch (...) {
        }
    } catch (...) {
        unknown = true;
    }
    if (!failed && !unknown) co_return;
    bool still_running = false;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        still_running = impl->state == Session::State::running;
    }
    if (unknown) {
        crash::write_on_demand_dump("engine-coroutine-unknown-exception");
        if (still_running) impl->finish(Session::State::errored, query::kReasonRunFailure);
        co_return;
    }
    if (!still_running) {
        if (trace::enabled(kError)) {
            trace::log(kError, "session",
                       "engine coroutine exception after the run ended: " + message);
        }
        co_return;
    }
    Session::Event e;
    e.kind = Session::Event::kEngineError;
    e.text = "engine coroutine exception: " + message;
    impl->push_event(std::move(e));
    impl->finish(Session::State::errored, query::kReasonRunFailure);
}

}  // namespace

std::future<void> spawn_engine(Runtime& runtime, std::shared_ptr<query::Session::Impl> impl,
                               query::Session::Options options) {
    return spawn_engine(runtime, std::move(impl), std::move(options), &query::run_session);
}

std::future<void> spawn_engine(Runtime& runtime, std::shared_ptr<query::Session::Impl> impl,
                               query::Session::Options options, RunBody run) {
    SessionExecutor ex = make_session_executor(runtime, options.trace_context);
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->wake_at_completion = true;
    }
    // The completion is ready before the run's end wakes anyone: a caller
    // woken by the end and then joining the engine does not sleep again.
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> completion = promise->get_future();
    std::shared_ptr<Session::Impl> session = impl;
    boost::asio::co_spawn(ex, engine_coroutine(std::move(impl), std::move(options), std::move(run)),
                          [promise, session = std::move(session)](std::exception_ptr e) {
                              if (e) {
                                  promise->set_exception(e);
                              } else {
                                  promise->set_value();
                              }
                              session->wake_at_end();
                          });
    return completion;
}

}  // namespace vesko::async_runtime
