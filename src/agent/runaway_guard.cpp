/*
 * Implements the runaway guard's check. Each finished call bumps the counter and is then judged in
 * a fixed order: sticky halt, repeat streak of identical calls (which exempt tools skip), call
 * ceiling, time budget and call warning. The first rule that fires decides the verdict. The streak
 * compares a 64-bit XXH3 hash of name, input and output with the previous non-exempt call's hash.
 */
#include "agent/runaway_guard.hpp"

#include <algorithm>

#include <xxhash.h>

namespace vesko_agent {

namespace {

std::uint64_t call_hash(std::string_view name, std::string_view input, std::string_view output) {
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    // A 0x1F separator after each part keeps ("ab","c") and ("a","bc") from hashing as the same
    // byte stream.
    const char sep = 0x1F;
    XXH3_64bits_update(state, name.data(), name.size());
    XXH3_64bits_update(state, &sep, 1);
    XXH3_64bits_update(state, input.data(), input.size());
    XXH3_64bits_update(state, &sep, 1);
    XXH3_64bits_update(state, output.data(), output.size());
    XXH3_64bits_update(state, &sep, 1);
    const std::uint64_t h = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return h;
}

RunawayGuard::Verdict verdict(std::int32_t kind, std::string message) {
    RunawayGuard::Verdict v;
    v.kind = kind;
    v.message = std::move(message);
    return v;
}

}  // namespace

RunawayGuard::Verdict RunawayGuard::check(std::string_view name, std::string_view input, std::string_view output,
                                          bool /*is_error*/, std::int64_t now_ms) {
    calls += 1;
    if (!started) {
        started_ms = now_ms;
        started = true;
    }
    // The call counter is bumped before this test, so calls refused after a halt still count.
    if (halted) {
        return verdict(Verdict::halt,
                       "runaway-guard: session halted; provide your final answer without further tool calls");
    }
    const bool exempt = std::find(exempt_tools.begin(), exempt_tools.end(), name) != exempt_tools.end();
    if (!exempt) {
        const std::uint64_t h = call_hash(name, input, output);
        // Example with repeat_warn 3 and repeat_halt 6: the same call with the same output a third
        // time gives streak 3 and a warning, and a sixth time gives a halt. A differing call
        // resets streak to 1. Exempt calls leave streak and last_hash untouched, so they do not
        // break a repeat run.
        if (h == last_hash && calls > 1 && streak > 0) {
            streak += 1;
        } else {
            streak = 1;
            last_hash = h;
        }
        if (streak >= repeat_halt) {
            halted = true;
            return verdict(Verdict::halt, "runaway-guard: the exact same tool call produced the same result " +
                                              std::to_string(streak) +
                                              " times in a row \xE2\x80\x94 no progress. Stop repeating and give "
                                              "your final answer (or try a fundamentally different approach).");
        }
        if (streak >= repeat_warn) {
            return verdict(Verdict::warn, "runaway-guard: this identical call has produced the same result " +
                                              std::to_string(streak) +
                                              " times \xE2\x80\x94 it is not making progress. Change approach or "
                                              "conclude.");
        }
    }
    if (calls_halt >= 1 && calls >= calls_halt) {
        halted = true;
        return verdict(Verdict::halt, "runaway-guard: reached the per-session tool-call ceiling (" +
                                          std::to_string(calls) + "). Stop and summarize your findings now.");
    }
    // A caller passing now_ms below 1 skips the budget test for that call.
    if (time_budget_ms >= 1 && now_ms >= 1 && started && now_ms - started_ms >= time_budget_ms) {
        halted = true;
        return verdict(Verdict::halt,
                       "runaway-guard: reached the per-session time budget. Stop and summarize your findings now.");
    }
    // Equality, not >=, so the high-count warning is given once, exactly at calls_warn.
    if (calls_warn >= 1 && calls == calls_warn) {
        return verdict(Verdict::warn, "runaway-guard: high tool-call count (" + std::to_string(calls) +
                                          "); make sure you are converging toward an answer.");
    }
    return {};
}

std::string runaway_halt_text(std::string_view message) {
    return "[runaway-guard] " + std::string(message) + "\n\n(Previous tool output suppressed by the runaway guard.)";
}

}  // namespace vesko_agent
