// Execution strategies of the agent-framework runs: four kinds, the fixed
// middleware profile of each, the selector behind "--engine auto" and a short
// fingerprint of a profile for graph-cache keys. Pure code: no I/O, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::strategy {

enum class Kind : std::uint8_t { focused = 0, standard = 1, deep = 2, explicit_plan = 3 };

enum class Durability : std::uint8_t { none = 0, terminal_only = 1, checkpointed = 2 };

struct StrategyProfile {
    Kind kind = Kind::focused;
    bool planner = false;
    bool summarization = false;
    bool todo = false;
    bool ltm = false;
    bool verify = false;
    bool subagents = false;
    Durability durability = Durability::terminal_only;
    std::int32_t max_concurrency = 1;
    std::int32_t recursion_limit = 8;
    std::int64_t timeout = 0;
};

struct TaskSignals {
    std::int32_t complexity = 0;
    std::int32_t context_tokens = 0;
    std::int32_t tool_count = 0;
    bool high_risk = false;
    bool has_plan = false;
    std::int32_t latency_slo = 0;  // 0: none
};

struct Selection {
    Kind kind = Kind::standard;
    std::string reason;
};

struct Thresholds {
    std::int32_t focused_max_complexity = 30;
    std::int32_t focused_max_context = 4000;
    std::int32_t focused_max_tools = 3;
    std::int32_t deep_min_complexity = 70;
    std::int32_t deep_min_context = 32000;
    std::int32_t deep_min_tools = 8;
    std::int32_t tight_slo = 1500;

    // The first rule that applies: a caller's plan, an override, the deep
    // triggers, the standard triggers, else focused.
    Selection select(const TaskSignals& signals, std::optional<Kind> override_kind) const;
};

// "focused", "standard", "deep", "explicit_plan"; any other value "standard".
std::string_view strategy_name(Kind kind);

// Exact, case-sensitive names; "explicit" and "plan" also mean explicit_plan;
// anything else (including "auto") is standard.
Kind parse_strategy(std::string_view name);

// The names parse_strategy knows give their kind; any other text nothing.
std::optional<Kind> parse_engine_flag(std::string_view name);

StrategyProfile profile_for(Kind kind);

// 16 lower-case hex digits of an FNV-1a hash over the profile's canonical
// text with the tools and model texts.
std::string fingerprint(const StrategyProfile& profile, std::string_view tools,
                        std::string_view model);

// The text fingerprint hashes, exposed so callers and tests can read it.
std::string canonical_text(const StrategyProfile& profile, std::string_view tools,
                           std::string_view model);

}  // namespace vesko::strategy
