#include "platform/async_runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

#include "diagnostics/crash.hpp"
#include "diagnostics/trace.hpp"
#include "base/env_int.hpp"
#include "platform/thread_start.hpp"

namespace vesko::async_runtime {

thread_local bool in_io_thread = false;

namespace {

using vesko::trace::kError;

void log_handler_failure(const char* what) noexcept {
    if (!trace::enabled(kError)) return;
    try {
        trace::log(kError, "async_runtime",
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

}  // namespace vesko::async_runtime
