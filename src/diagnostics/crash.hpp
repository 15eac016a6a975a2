// Crash handling: every fatal failure of the process (a fatal signal,
// std::terminate) leaves a dump, a crash note and a JSON triage report in the
// dump folder, and an error line in the trace log. Worker threads call
// reserve_thread_stack first so the handler has stack left after an overflow.
#pragma once

#include <string>

namespace vesko::crash {

struct HandlerOptions {
    std::string dump_dir;          // empty: derived from the environment
    int dump_detail = 0;           // 0 triage, 1 full
    bool install_terminate = true;
    bool install_seh = true;       // kept for callers; no separate filter on this platform
    bool install_signals = true;
    bool install_purecall = true;
    bool install_invalid_parameter = true;
    bool stack_guarantee = true;
};

void install_crash_handlers(const HandlerOptions& options);

// Reserves crash-handling stack for the calling thread once handlers are installed.
void reserve_thread_stack() noexcept;

// A dump of the running process from a catch block; returns its path or "".
std::string write_on_demand_dump(const char* reason) noexcept;

}  // namespace vesko::crash
