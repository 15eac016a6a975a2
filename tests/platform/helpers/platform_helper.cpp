// Child program for the platform tests. Modes:
//   cap                  prints the process-wide blocking pool's cap
//   exit <file>          queues work on the process-wide pool and returns from
//                        main; every task appends one line to <file>
//   exit-in-task         a pool task ends the process with exit status 3
//   guard <dump_dir>     runs worker threads whose bodies throw, then prints
//                        "survived"; tracing goes where VESKO_TRACE_LOG says
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "diagnostics/crash.hpp"
#include "diagnostics/trace.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/thread_start.hpp"

namespace {

std::string g_out_path;
std::mutex g_out_mutex;
std::atomic<bool> g_exit_began{false};

void append_line(const std::string& line) {
    std::lock_guard lock(g_out_mutex);
    std::ofstream out(g_out_path, std::ios::app | std::ios::binary);  // LF alone on Windows too
    out << line << '\n';
}

// Runs at exit before the pool's destructor (registered after the pool exists).
void note_exit() { g_exit_began = true; }

int run_exit(const char* path) {
    g_out_path = path;
    vesko::BlockingPool& pool = vesko::blocking_pool();
    std::atexit(note_exit);
    append_line("cap " + std::to_string(pool.cap()));

    // Two tasks hold both workers until exit has begun, so everything queued
    // behind them is still queued when the pool stops.
    for (const char* name : {"busy-1", "busy-2"}) {
        pool.submit([name] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!g_exit_began && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            append_line(name);
        });
    }
    for (int i = 1; i <= 3; ++i) {
        pool.submit([i] { append_line("queued-" + std::to_string(i)); });
    }
    // A queued task that submits during the stop: the nested task runs at once
    // on this worker, before submit returns.
    pool.submit([] {
        bool ran = false;
        std::thread::id ran_on;
        auto future = vesko::blocking_pool().submit([&] {
            ran = true;
            ran_on = std::this_thread::get_id();
        });
        append_line(std::string("nested ") +
                    (ran && ran_on == std::this_thread::get_id() ? "inline" : "deferred"));
        future.get();
    });
    append_line("workers " + std::to_string(pool.worker_count()));
    return 0;  // the pool drains and joins during static destruction
}

int run_exit_in_task() {
    vesko::blocking_pool().submit([] { std::exit(3); });
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 0;
}

int run_guard(const char* dump_dir) {
    vesko::trace::init(vesko::trace::Tracer::instance(), dump_dir);
    vesko::crash::HandlerOptions options;
    options.dump_dir = dump_dir;
    vesko::crash::install_crash_handlers(options);

    auto standard = vesko::spawn_worker_thread("guard_standard",
                                               [] { throw std::runtime_error("boom"); });
    standard.join();
    auto odd = vesko::spawn_worker_thread("guard_odd", [] { throw 42; });
    odd.join();
    vesko::trace::Tracer::instance().flush();
    std::printf("survived\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "cap") {
        std::printf("%lld\n", static_cast<long long>(vesko::blocking_pool().cap()));
        return 0;
    }
    if (mode == "exit" && argc > 2) return run_exit(argv[2]);
    if (mode == "exit-in-task") return run_exit_in_task();
    if (mode == "guard" && argc > 2) return run_guard(argv[2]);
    std::fprintf(stderr, "usage: platform_helper cap | exit <file> | exit-in-task | guard <dump_dir>\n");
    return 2;
}
