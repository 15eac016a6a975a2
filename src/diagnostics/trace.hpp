// The process-wide trace facade. Every component writes diagnostic records
// through one call, after a cheap level test so that no text is built for a
// record that would be dropped:
//
//     if (vesko::trace::enabled(3)) vesko::trace::log(3, "subprocess", "stage=spawn ...");
//
// Levels: 0 trace, 1 debug, 2 info, 3 warn, 4 error. A record that passes the
// level test, the area filter and the per-area rate limit becomes one line of
// the trace log. emit never throws and never fails the caller.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::trace {

// -1: tracing off; otherwise the lowest level written. Read lock-free.
extern std::atomic<int> min_level;
extern std::atomic<int> requested_level;

inline bool enabled(int level) noexcept {
    int m = min_level.load(std::memory_order_relaxed);
    return m >= 0 && level >= m;
}

using TraceHook = void (*)(int level, std::string_view area, std::string_view message);

class Tracer {
public:
    static Tracer& instance() noexcept;
    void emit(int level, std::string_view area, std::string_view message) noexcept;
    // Flushes the log file when tracing is on; does nothing otherwise.
    void flush() noexcept;
};

void log(int level, std::string_view area, std::string_view message) noexcept;

// Start-up initialisation from the environment; does nothing once tracing is on.
void init(Tracer& tracer, const std::string& fallback_base_dir);
void open_log_sink(Tracer& tracer, const std::string& path);
void shutdown();
std::string default_trace_dir();

int parse_level(const char* text, int fallback);
std::vector<std::string> parse_area_list(const char* text);
void set_area_filters(std::vector<std::string> include, std::vector<std::string> exclude);
bool area_allowed(std::string_view area);  // caller holds the filter mutex
bool rate_allowed(int level, std::string_view area);
void set_trace_hook(TraceHook hook) noexcept;

}  // namespace vesko::trace
