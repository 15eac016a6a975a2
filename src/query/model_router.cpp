/*
 * Picks the strong or the fast model for a prompt by its length, the caller's context and a
 * lower-case substring search for hard-task keywords. The default model answers when routing is
 * off or the chosen side's name is empty.
 */
#include "query/model_router.hpp"
#include "base/text.hpp"

#include <array>


namespace vesko::router {
namespace {

// Substrings, not words: "reasonable" holds "reason"; "plan " and "why " need
// the blank after them.
constexpr std::array<std::string_view, 26> kHardKeywords = {
    "analyze", "analyse", "reason",  "prove",       "design",       "architecture", "refactor",
    "vulnerab", "exploit", "root cause", "step by step", "think",    "plan ",        "debug",
    "trace",   "complex", "derive",  "optimi",      "algorithm",    "why ",         "explain why",
    "trade-off", "tradeoff", "audit", "threat",     "attack"};

bool is_hard(std::string_view prompt) {
    const std::string lowered = vesko::text::ascii_lower(prompt);
    // The keyword search runs over the lower-cased copy, so "Analyze" matches "analyze".
    for (std::string_view keyword : kHardKeywords) {
        if (prompt.size() >= keyword.size() && lowered.find(keyword) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::string route_model(const RouterConfig& config, std::string_view prompt,
                        std::string_view default_model, const RouteContext& context) {
    if (!config.enabled) return std::string(default_model);
    // Forced use, level 8 or more, or a prompt of at least max_fast_prompt bytes decides strong at
    // once, so no keyword scan runs.
    bool strong = context.force_strong || context.level >= 8 || prompt.size() >= config.max_fast_prompt;
    // A short_prompt limit skips the keyword scan. With short_prompt 20, "why is this?" (12 bytes)
    // goes fast even though it holds "why ".
    if (!strong && !(config.short_prompt != 0 && prompt.size() <= config.short_prompt)) {
        strong = is_hard(prompt);
    }
    const std::string& chosen = strong ? config.strong_model : config.fast_model;
    return chosen.empty() ? std::string(default_model) : chosen;
}

}  // namespace vesko::router
