// The runaway guard: a circuit breaker against a model that loops. It sees
// every finished tool call of one dispatcher and answers nothing, a warning
// (appended to the output) or a halt (the output is replaced and the turn
// engine is asked to wind the run down). A halt is sticky: once halted, the
// dispatcher refuses every later call before it runs.
//
// Not thread-safe by itself: the dispatcher calls check() under its guard mutex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesko_agent {

struct RunawayGuard {
    struct Verdict {
        static constexpr std::int32_t none = 0;
        static constexpr std::int32_t warn = 1;
        static constexpr std::int32_t halt = 2;
        std::int32_t kind = none;
        std::string message;  // empty for none
    };

    std::int32_t repeat_warn = 3;
    std::int32_t repeat_halt = 6;
    std::int32_t calls_warn = 2000;   // 0 or less: never
    std::int32_t calls_halt = 20000;  // 0 or less: never
    std::int64_t time_budget_ms = 0;  // 0 or less: none
    std::vector<std::string> exempt_tools{"agent_status", "agent_list", "BashOutput", "agent"};
    std::int32_t calls = 0;
    std::uint64_t last_hash = 0;
    std::int32_t streak = 0;
    std::int64_t started_ms = 0;
    bool started = false;
    bool halted = false;

    // Judges one finished call. `is_error` is not consulted.
    Verdict check(std::string_view name, std::string_view input, std::string_view output, bool is_error,
                  std::int64_t now_ms);
};

// "[runaway-guard] " + message + "\n\n(Previous tool output suppressed by the runaway guard.)"
std::string runaway_halt_text(std::string_view message);

}  // namespace vesko_agent
