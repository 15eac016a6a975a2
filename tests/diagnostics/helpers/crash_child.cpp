// A small program for the crash-handling tests. It names its thread, sets a
// known trace context, installs the crash handlers and then fails (or takes
// on-demand dumps) as its first argument says:
//
//   crash_child <mode> <dump dir or "-"> <triage|full> [reason...]
//
// modes: segv, abort, throw, throw-in-thread, purecall, overflow, two-threads,
// ondemand, reinstall-ondemand (installs a second time with "<dump
// dir>-second" first), segv-hang (the crash path hangs in its trace line after
// the dump is written), and on Windows throw-in-runtime-thread and
// invalid-parameter (a C runtime function given a buffer too small; exits 4
// when the runtime returns an error instead of reporting it).
// "ondemand" takes one dump per reason argument ("NULL" passes a null reason),
// prints each returned path on its own line, then the core-size line of
// /proc/self/limits, then "alive", and exits 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#endif

#include "diagnostics/crash.hpp"
#include "diagnostics/trace.hpp"
#include "diagnostics/trace_context.hpp"
#include "os/thread.hpp"

namespace {

volatile int* volatile g_bad_address = reinterpret_cast<int*>(0x10);
volatile bool g_stop_recursion = false;

__attribute__((noinline)) void crash_by_segv() {
    *g_bad_address = 1;
    std::puts("not reached");
}

__attribute__((noinline)) int recurse_forever(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    pad[1023] = pad[0];
    if (g_stop_recursion) return 0;
    return recurse_forever(depth + 1) + pad[1023];
}

}  // namespace

// Outside the anonymous namespace: with every subclass visible, the compiler
// would otherwise call Derived::work directly and the pure call never happens.
namespace crash_child_types {

struct Base;
Base* volatile g_dying = nullptr;

__attribute__((noinline)) void call_virtual(Base* b);

struct Base {
    Base() { g_dying = this; }
    virtual ~Base() { call_virtual(g_dying); }  // the vtable is Base's here
    virtual void work() = 0;
};

struct Derived : Base {
    void work() override {}
};

void call_virtual(Base* b) {
    b->work();
}

void pure_virtual_call() {
    Derived* d = new Derived;
    delete d;
}

}  // namespace crash_child_types

namespace {

void two_threads_crash() {
    std::atomic<int> ready{0};
    auto body = [&ready](const char* name) {
        vesko::os::set_current_thread_name(name);
        vesko::crash::reserve_thread_stack();
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        crash_by_segv();
    };
    std::thread a(body, "crash_child.a");
    std::thread b(body, "crash_child.b");
    a.join();
    b.join();
}

// An exception that leaves the body of a thread of its own, which carries
// the main thread's trace context.
void throw_in_thread() {
    std::thread worker([ids = vesko::trace::current_context()] {
        vesko::trace::set_context(ids);
        vesko::os::set_current_thread_name("crash_child.worker");
        vesko::crash::reserve_thread_stack();
        throw std::runtime_error("boom from a thread of crash_child");
    });
    worker.join();
}

#if defined(_WIN32)
// The same from a thread the C runtime starts (_beginthreadex): none of
// mingw-w64's start-up frames, which let the C++ runtime's throw continue,
// lies above it, so the throw reaches the process's unhandled-exception filter.
unsigned __stdcall runtime_thread_body(void* context) {
    vesko::trace::set_context(*static_cast<const vesko::trace::TraceContext*>(context));
    vesko::os::set_current_thread_name("crash_child.worker");
    vesko::crash::reserve_thread_stack();
    throw std::runtime_error("boom from a thread of crash_child");
}

void throw_in_runtime_thread() {
    vesko::trace::TraceContext ids = vesko::trace::current_context();
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, &runtime_thread_body, &ids, 0, nullptr);
    if (thread == 0) return;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // the thread ends the process
}
#endif

// A trace hook that never returns once the crash path logs: it stands for a
// lock held by the code that failed.
void hang_on_fatal(int, std::string_view area, std::string_view message) {
    if (area != "crash" || message.rfind("FATAL ", 0) != 0) return;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Nothing on Windows, which has no core-size limit.
void print_core_limit() {
#if !defined(_WIN32)
    std::ifstream limits("/proc/self/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) == 0) std::printf("%s\n", line.c_str());
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: crash_child <mode> <dump dir|-> <triage|full> [reason...]\n");
        return 2;
    }
    const std::string mode = argv[1];
    vesko::os::set_current_thread_name("crash_child.main");

    vesko::trace::TraceContext ids;
    ids.session_id = "sess-1";
    ids.run_id = "run-2";
    ids.parent_run_id = "run-1";
    ids.trace_id = "0123456789abcdef0123456789abcdef";
    ids.span_id = "0123456789abcdef";
    ids.traj_id = "traj-3";
    ids.tool_use_id = "toolu_4";
    ids.agent_id = "agent-5";
    ids.mcp_server = "mcp-6";
    ids.dag_node_id = "node-7";
    vesko::trace::set_context(ids);

    vesko::crash::HandlerOptions options;
    options.dump_dir = std::strcmp(argv[2], "-") == 0 ? "" : argv[2];
    options.dump_detail = std::strcmp(argv[3], "full") == 0 ? 1 : 0;
    vesko::crash::install_crash_handlers(options);

    if (mode == "segv-hang") {
        vesko::trace::set_trace_hook(&hang_on_fatal);
        crash_by_segv();
    }
    if (mode == "segv") crash_by_segv();
    if (mode == "abort") std::abort();
    if (mode == "throw") throw std::runtime_error("boom from crash_child");
    if (mode == "throw-in-thread") throw_in_thread();
#if defined(_WIN32)
    if (mode == "throw-in-runtime-thread") throw_in_runtime_thread();
#endif
    if (mode == "purecall") crash_child_types::pure_virtual_call();
    if (mode == "overflow") return recurse_forever(0);
    if (mode == "two-threads") two_threads_crash();
#if defined(_WIN32)
    if (mode == "invalid-parameter") {
        char small[2];
        const int error = strcpy_s(small, sizeof small, argv[1]);
        std::fprintf(stderr, "crash_child: the C runtime returned %d for an invalid parameter\n",
                     error);
        return 4;
    }
#endif
    if (mode == "reinstall-ondemand") {
        // A second installation only moves later dumps to its folder.
        options.dump_dir += "-second";
        vesko::crash::install_crash_handlers(options);
    }
    if (mode == "ondemand" || mode == "reinstall-ondemand") {
        for (int i = 4; i < argc; ++i) {
            const char* reason = std::strcmp(argv[i], "NULL") == 0 ? nullptr : argv[i];
            std::printf("%s\n", vesko::crash::write_on_demand_dump(reason).c_str());
        }
        print_core_limit();
        std::printf("alive\n");
        return 0;
    }
    std::fprintf(stderr, "crash_child: unknown mode %s\n", mode.c_str());
    return 2;
}
