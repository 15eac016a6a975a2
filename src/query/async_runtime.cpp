#include "query/async_runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "diagnostics/crash.hpp"
#include "diagnostics/trace.hpp"
#include "platform/env_int.hpp"
#include "platform/thread_start.hpp"
#include "query/run_loop.hpp"

namespace vesko::async_runtime {

thread_local bool in_io_thread = false;

namespace {

constexpr int kErrorLevel = 4;

void log_handler_failure(const char* what) noexcept {
    if (!trace::enabled(kErrorLevel)) return;
    try {
        trace::log(kErrorLevel, "async_runtime",
                   std::string("io handler exception: ") + what);
    } catch (...) {
    }
}

}  // namespace

Runtime::Runtime()
    : Runtime(env_int_clamped("VESKO_ASYNC_IO_THREADS", kDefaultThreads, kMinThreads,
                              kMaxThreads)) {}

Runtime::Runtime(std::int64_t thread_count) : io(), work(boost::asio::make_work_guard(io)) {
    start_threads(std::clamp(thread_count, kMinThreads, kMaxThreads));
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start_threads(std::int64_t count) {
    threads.reserve(static_cast<std::size_t>(count));
    try {
        for (std::int64_t i = 0; i < count; ++i) {
            threads.push_back(spawn_worker_thread("async_runtime.io." + std::to_string(i),
                                                  [this] { thread_body(io); }));
        }
    } catch (...) {
        // The threads already running must not outlive a runtime that was
        // never built.
        shutdown();
        throw;
    }
}

// Runs io until it is stopped. A handler that lets an exception escape is
// logged and the thread goes back to serving io: the other handlers of the
// process still need it.
void Runtime::thread_body(boost::asio::io_context& io) noexcept {
    in_io_thread = true;
    while (!io.stopped()) {
        try {
            io.run();
        } catch (const std::exception& e) {
            log_handler_failure(e.what());
        } catch (...) {
            log_handler_failure("unknown exception");
        }
    }
}

void Runtime::shutdown() noexcept {
    {
        std::lock_guard<std::mutex> lock(shutdown_mutex_);
        if (shut_down_) return;
        shut_down_ = true;
    }
    work.reset();
    io.stop();
    const auto self = std::this_thread::get_id();
    for (auto& t : threads) {
        if (!t.joinable()) continue;
        if (t.get_id() == self) {
            t.detach();  // an io thread ending the runtime cannot join itself
        } else {
            t.join();
        }
    }
}

Runtime& instance() {
    static Runtime* const runtime = [] {
        auto* r = new Runtime();
        std::atexit([] { instance().shutdown(); });
        return r;
    }();
    return *runtime;
}

SessionExecutor make_session_executor(Runtime& runtime, trace::TraceContext context) {
    return SessionExecutor(boost::asio::make_strand(runtime.io.get_executor()),
                           std::make_shared<const trace::TraceContext>(std::move(context)));
}

namespace {

using query::Session;

// The engine coroutine of one session. The session executor installs the
// run's trace context around every resumption. An exception escaping the run
// ends a session that is still running as errored; a run that has already
// reported its end keeps that end.
boost::asio::awaitable<void> engine_coroutine(std::shared_ptr<Session::Impl> impl,
                                              Session::Options options) {
    std::string message;
    bool failed = false;
    bool unknown = false;
    try {
        co_await query::run_session(impl.get(), std::move(options));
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
        if (trace::enabled(kErrorLevel)) {
            trace::log(kErrorLevel, "session",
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
    SessionExecutor ex = make_session_executor(runtime, options.trace_context);
    return boost::asio::co_spawn(ex, engine_coroutine(std::move(impl), std::move(options)),
                                 boost::asio::use_future);
}

}  // namespace vesko::async_runtime
