// Placeholder until the crash handlers land.
#include "diagnostics/crash.hpp"

namespace vesko::crash {
void install_crash_handlers(const HandlerOptions&) {}
void reserve_thread_stack() noexcept {}
std::string write_on_demand_dump(const char*) noexcept { return {}; }
}  // namespace vesko::crash
