// Placeholder: tracing stays off until the Boost.Log sink lands.
#include "diagnostics/trace.hpp"

namespace vesko::trace {

std::atomic<int> min_level{-1};
std::atomic<int> requested_level{2};

Tracer& Tracer::instance() noexcept {
    static Tracer tracer;
    return tracer;
}
void Tracer::emit(int, std::string_view, std::string_view) noexcept {}
void Tracer::flush() noexcept {}
void log(int level, std::string_view area, std::string_view message) noexcept {
    Tracer::instance().emit(level, area, message);
}
void init(Tracer&, const std::string&) {}
void open_log_sink(Tracer&, const std::string&) {}
void shutdown() {}
std::string default_trace_dir() { return {}; }
int parse_level(const char*, int fallback) { return fallback; }
std::vector<std::string> parse_area_list(const char*) { return {}; }
void set_area_filters(std::vector<std::string>, std::vector<std::string>) {}
bool area_allowed(std::string_view) { return true; }
bool rate_allowed(int, std::string_view) { return true; }
void set_trace_hook(TraceHook) noexcept {}

}  // namespace vesko::trace
