/*
 * Starts named worker threads and runs work inside a catch-all. spawn_worker_thread packs the
 * name, the body and the starter's trace context into a StartRecord owned by the new thread's
 * lambda. thread_main reserves crash stack, names the thread, installs the carried context, runs
 * and then clears the body through run_guarded, and finally restores the thread's earlier context.
 * guarded turns any exception into an error log and returns false.
 */
#include "platform/thread_start.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "diagnostics/crash.hpp"
#include "diagnostics/trace.hpp"
#include "diagnostics/trace_context.hpp"
#include "os/thread.hpp"

namespace vesko {
namespace {

using vesko::trace::kError;

// Returns before building the message when error tracing is off; the try swallows a failing
// allocation or log call, since the function is noexcept.
void log_worker_failure(const std::string& name, const char* what) noexcept {
    if (!trace::enabled(kError)) return;
    try {
        trace::log(kError, "worker", name + ": " + what);
    } catch (...) {
    }
}

template <typename Step>
bool guarded(const std::string& name, Step&& step) noexcept {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        log_worker_failure(name, e.what());
    } catch (...) {
        log_worker_failure(name, "unknown exception");
        try {
            std::string reason = "worker-unknown-exc-" + name;
            crash::write_on_demand_dump(reason.c_str());
        } catch (...) {
        }
    }
    return false;
}

// The body is also destroyed inside the guard, so what it captured is released
// under the thread's context and a throwing destructor is caught as well.
void run_guarded(const std::string& name, std::function<void()>& body) noexcept {
    guarded(name, [&] { body(); });
    guarded(name, [&] { body = nullptr; });
}

struct StartRecord {
    std::string name;
    std::function<void()> body;
    trace::TraceContext context;
};

void thread_main(StartRecord& record) noexcept {
    crash::reserve_thread_stack();
    os::set_current_thread_name(record.name);
    trace::TraceContext saved = trace::current_context();
    trace::set_context(std::move(record.context));
    run_guarded(record.name, record.body);
    trace::set_context(std::move(saved));
}

}  // namespace

bool run_worker_body(const std::string& name, const std::function<void()>& body) noexcept {
    return guarded(name, [&] { body(); });
}

std::thread spawn_worker_thread(std::string name, std::function<void()> body) {
    // The context is read here, on the starting thread, so the body later runs with the starter's
    // ids rather than the new thread's empty ones.
    StartRecord record{std::move(name), std::move(body), trace::current_context()};
    try {
        return std::thread([record = std::move(record)]() mutable { thread_main(record); });
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "spawn_worker_thread: cannot start a thread");
    }
}

}  // namespace vesko
