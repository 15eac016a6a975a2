/*
 * Turns task signals into one of four run strategies, each with a fixed middleware profile, and
 * hashes a profile into a short key. Thresholds::select picks the kind, profile_for expands it
 * into settings, and fingerprint hashes the canonical_text of those settings with the tool and
 * model texts; no call keeps state.
 */
#include "query/strategy.hpp"

#include "diagnostics/span.hpp"

namespace vesko::strategy {

std::string_view strategy_name(Kind kind) {
    switch (kind) {
        case Kind::focused: return "focused";
        case Kind::standard: return "standard";
        case Kind::deep: return "deep";
        case Kind::explicit_plan: return "explicit_plan";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer.
    return "standard";
}

std::optional<Kind> parse_engine_flag(std::string_view name) {
    if (name == "focused") return Kind::focused;
    if (name == "standard") return Kind::standard;
    if (name == "deep") return Kind::deep;
    // Three spellings give explicit_plan, so strategy_name does not round-trip "explicit" or
    // "plan".
    if (name == "explicit_plan" || name == "explicit" || name == "plan") return Kind::explicit_plan;
    return std::nullopt;
}

Kind parse_strategy(std::string_view name) {
    // Unknown text, including the empty string, quietly becomes standard; parse_engine_flag is the
    // form that can report it as nothing.
    return parse_engine_flag(name).value_or(Kind::standard);
}

StrategyProfile profile_for(Kind kind) {
    StrategyProfile p;  // the focused profile
    p.kind = kind;
    // Each case overrides only some defaults: timeout stays 0 for every kind, and focused keeps
    // terminal_only durability, concurrency 1 and recursion limit 8.
    switch (kind) {
        case Kind::standard:
            p.verify = true;
            p.durability = Durability::checkpointed;
            p.max_concurrency = 4;
            p.recursion_limit = 24;
            break;
        case Kind::deep:
            p.planner = p.summarization = p.todo = p.ltm = p.verify = p.subagents = true;
            p.durability = Durability::checkpointed;
            p.max_concurrency = 8;
            p.recursion_limit = 48;
            break;
        case Kind::explicit_plan:
            p.verify = p.subagents = true;
            p.durability = Durability::checkpointed;
            p.max_concurrency = 8;
            p.recursion_limit = 48;
            break;
        default:
            break;
    }
    return p;
}

Selection Thresholds::select(const TaskSignals& s, std::optional<Kind> override_kind) const {
    // A supplied plan outranks even an override, so has_plan with an override of deep still gives
    // explicit_plan.
    if (s.has_plan) return {Kind::explicit_plan, "explicit_plan: caller supplied a plan"};
    if (override_kind) {
        return {*override_kind, "override: locked to " + std::string(strategy_name(*override_kind))};
    }
    const bool by_complexity = s.complexity >= deep_min_complexity;
    const bool by_size = s.tool_count >= deep_min_tools && s.context_tokens >= deep_min_context;
    // With the defaults and otherwise small signals, high_risk with 3 tools is deep, while
    // high_risk with 2 tools falls through to standard below.
    const bool by_risk = s.high_risk && s.tool_count >= focused_max_tools;
    if (by_complexity || by_size || by_risk) {
        std::string reason = "deep:";
        // Example: complexity 75, 10 tools and 40000 tokens meet both the complexity and size
        // rules, giving "deep: complexity>=70 tools+context large".
        if (by_complexity) reason += " complexity>=" + std::to_string(deep_min_complexity);
        if (by_size) reason += " tools+context large";
        if (by_risk) reason += " high_risk+tools";
        return {Kind::deep, reason};
    }
    // Complexity 31 with 1 tool and 100 tokens is standard, since 31 > 30 and no deep rule fires.
    if (s.complexity > focused_max_complexity || s.context_tokens > focused_max_context ||
        s.tool_count > focused_max_tools || s.high_risk) {
        return {Kind::standard, "standard: default durable ReAct (no focused/deep trigger)"};
    }
    std::string reason = "focused: small task";
    // A latency_slo of 0 adds nothing; the note changes the reason only, never the kind.
    if (s.latency_slo > 0 && s.latency_slo <= tight_slo) reason += " + tight SLO";
    return {Kind::focused, reason};
}

std::string canonical_text(const StrategyProfile& p, std::string_view tools, std::string_view model) {
    std::string text;
    text.reserve(160);
    auto pair = [&text](std::string_view key, std::string_view value) {
        text.append(key).append("=").append(value).append("|");
    };
    auto flag = [&pair](std::string_view key, bool on) { pair(key, on ? "1" : "0"); };
    // Keys come in this fixed order, each pair ending in "|", e.g.
    // "profile=focused|planner=0|...|timeout=0|tools=...|model=...|"; reordering or renaming any
    // key changes every fingerprint.
    pair("profile", strategy_name(p.kind));
    flag("planner", p.planner);
    flag("summarization", p.summarization);
    flag("todo", p.todo);
    flag("ltm", p.ltm);
    flag("verify", p.verify);
    flag("subagents", p.subagents);
    pair("durability", p.durability == Durability::none           ? "none"
                       : p.durability == Durability::checkpointed ? "checkpointed"
                                                                  : "terminal_only");
    pair("maxc", std::to_string(p.max_concurrency));
    pair("recur", std::to_string(p.recursion_limit));
    pair("timeout", std::to_string(p.timeout));
    pair("tools", tools);
    pair("model", model);
    return text;
}

std::string fingerprint(const StrategyProfile& profile, std::string_view tools, std::string_view model) {
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (unsigned char byte : canonical_text(profile, tools, model)) {
        // FNV-1a order: each byte, taken as unsigned, is XORed in before the multiply; the result
        // is printed with width 16.
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return vesko::hex_u64(hash, 16);
}

}  // namespace vesko::strategy
