// The process-wide trace facade. Every component writes diagnostic records
// through one call, after a cheap level test so that no text is built for a
// record that would be dropped:
//
//     if (vesko::trace::enabled(3)) vesko::trace::log(3, "subprocess", "stage=spawn ...");
//
// Levels: 0 trace, 1 debug, 2 info, 3 warn, 4 error. A record that passes the
// level test, the area filter and the per-area rate limit becomes one line of
// the trace log:
//
//   [YYYY-MM-DD HH:MM:SS.ffffff] pid=<pid> tid=0x<8 hex> <severity> trace=.. run=..
//   span=.. tool=.. agent=.. mcp=.. dag=.. [area] message
//
// and is then handed to the trace hook, when one is installed. Tracing is
// configured from the environment only (VESKO_TRACE_*); it is off until a log
// is open. emit never throws and never fails the caller: a log file that
// cannot be opened, written or rotated only loses records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::trace {

// The levels by name.
inline constexpr int kTrace = 0;
inline constexpr int kDebug = 1;
inline constexpr int kInfo = 2;
inline constexpr int kWarn = 3;
inline constexpr int kError = 4;

// -1: tracing off; otherwise the lowest level written. Read lock-free.
extern std::atomic<int> min_level;
extern std::atomic<int> requested_level;

inline bool enabled(int level) noexcept {
    int m = min_level.load(std::memory_order_relaxed);
    return m >= 0 && level >= m;
}

using TraceHook = void (*)(int level, std::string_view area, std::string_view message);

// One fixed one-second window of the per-area rate limit.
struct RateBucket {
    std::chrono::steady_clock::time_point window_start;
    int count = 0;
};

// Most distinct area keys of the rate table; later areas share "__overflow__".
inline constexpr std::size_t kRateTableKeys = 256;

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
// The same as the static initialiser run before main: opens VESKO_TRACE_LOG
// when it is set (and tracing is not switched off).
void init_trace_from_env() noexcept;
void open_log_sink(Tracer& tracer, const std::string& path);
void shutdown();
// VESKO_HOME/trace, else USERPROFILE/.vesko/trace, else HOME/.vesko/trace, else "".
std::string default_trace_dir();

int parse_level(const char* text, int fallback);
std::vector<std::string> parse_area_list(const char* text);
void set_area_filters(std::vector<std::string> include, std::vector<std::string> exclude);
bool area_allowed(std::string_view area);  // caller holds the filter mutex
bool rate_allowed(int level, std::string_view area);
void set_trace_hook(TraceHook hook) noexcept;

// True for the names this system gives its trace logs: "agent-<digits>.log"
// and its rotations "agent-<digits>.log.<digits>".
bool is_trace_log_name(std::string_view file_name) noexcept;
// Keeps the newest `keep` trace logs (by last-write time) in `dir` and removes
// the older ones. Only names passing is_trace_log_name are counted or removed.
// Errors are ignored.
void prune_old_logs(const std::string& dir, std::size_t keep) noexcept;

}  // namespace vesko::trace
