/*
 * Checks the strategy module: how names and engine flags parse, what name and profile an
 * out-of-range kind falls back to, the rule table that picks a kind and reason from task signals,
 * and the profile fingerprint. The test recomputes the fingerprint as FNV-1a over the canonical
 * text, and checks that it spreads across single-flag changes.
 */
#include "query/strategy.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vesko::strategy {
namespace {

TEST(Strategy, NamesAndFlags) {
    EXPECT_EQ(parse_strategy("plan"), Kind::explicit_plan);
    EXPECT_EQ(parse_strategy("explicit"), Kind::explicit_plan);
    EXPECT_EQ(parse_strategy("Deep"), Kind::standard);
    EXPECT_EQ(parse_strategy("auto"), Kind::standard);
    EXPECT_EQ(parse_strategy("focused"), Kind::focused);
    // The engine-flag parser differs from parse_strategy: "auto" yields no kind at all rather than
    // standard.
    EXPECT_FALSE(parse_engine_flag("auto").has_value());
    EXPECT_EQ(parse_engine_flag("deep"), Kind::deep);
    EXPECT_EQ(strategy_name(static_cast<Kind>(9)), "standard");
    // An unknown kind gets the focused profile under its own kind.
    const auto odd = profile_for(static_cast<Kind>(9));
    EXPECT_EQ(static_cast<int>(odd.kind), 9);
    EXPECT_EQ(odd.recursion_limit, 8);
    EXPECT_EQ(odd.durability, Durability::terminal_only);
}

TEST(Strategy, SelectRules) {
    const Thresholds t;
    struct Row {
        const char* name;
        TaskSignals signals;
        std::optional<Kind> override_kind;
        Kind kind;
        const char* reason;
    };
    // Rows pair values on either side of each threshold. Complexity 31 or context 4001 already
    // leave focused for standard, and complexity 70 reaches deep. High risk with three tools gives
    // deep, but with two it does not. An SLO of 1500 counts as tight, but 1501 does not. A
    // supplied plan wins even over an override.
    const Row rows[] = {
        {"plan beats override", {0, 0, 0, false, true, 0}, Kind::focused, Kind::explicit_plan,
         "explicit_plan: caller supplied a plan"},
        {"override", {}, Kind::deep, Kind::deep, "override: locked to deep"},
        {"complexity", {70, 0, 0, false, false, 0}, {}, Kind::deep, "deep: complexity>=70"},
        {"tools and context", {0, 32000, 8, false, false, 0}, {}, Kind::deep, "deep: tools+context large"},
        {"risk and tools", {0, 0, 3, true, false, 0}, {}, Kind::deep, "deep: high_risk+tools"},
        {"complexity and risk", {80, 0, 3, true, false, 0}, {}, Kind::deep,
         "deep: complexity>=70 high_risk+tools"},
        {"risk alone", {0, 0, 2, true, false, 0}, {}, Kind::standard,
         "standard: default durable ReAct (no focused/deep trigger)"},
        {"complexity 31", {31, 0, 0, false, false, 0}, {}, Kind::standard,
         "standard: default durable ReAct (no focused/deep trigger)"},
        {"context 4001", {0, 4001, 0, false, false, 0}, {}, Kind::standard,
         "standard: default durable ReAct (no focused/deep trigger)"},
        {"small", {}, {}, Kind::focused, "focused: small task"},
        {"tight slo", {0, 0, 0, false, false, 1500}, {}, Kind::focused, "focused: small task + tight SLO"},
        {"loose slo", {0, 0, 0, false, false, 1501}, {}, Kind::focused, "focused: small task"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Selection s = t.select(r.signals, r.override_kind);
        EXPECT_EQ(s.kind, r.kind);
        // When several deep triggers hold, their reasons follow the kind joined by one space, as
        // in "deep: complexity>=70 high_risk+tools".
        EXPECT_EQ(s.reason, r.reason);
    }
}

TEST(Strategy, FingerprintCanonicalTextAndSpread) {
    const auto deep = profile_for(Kind::deep);
    EXPECT_EQ(canonical_text(deep, "T", "M"),
              "profile=deep|planner=1|summarization=1|todo=1|ltm=1|verify=1|subagents=1|"
              "durability=checkpointed|maxc=8|recur=48|timeout=0|tools=T|model=M|");
    // FNV-1a with the given start value, computed independently for "x".
    std::uint64_t h = 0x14650fb0739d0383ULL;
    // Each byte is XORed in and then multiplied by the 64-bit FNV prime, wrapping modulo 2^64 as
    // unsigned arithmetic does.
    for (unsigned char c : canonical_text(deep, "T", "M")) h = (h ^ c) * 0x100000001b3ULL;
    char hex[17];
    // The fingerprint must be exactly 16 lowercase hex digits, zero-padded on the left.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    EXPECT_EQ(fingerprint(deep, "T", "M"), hex);

    std::set<std::string> seen;
    // Setting one flag at a time must give six fingerprints that differ from each other and from
    // the unchanged profile. This also requires all six flags to be off in the focused profile, or
    // one result would equal the base.
    for (int flag = 0; flag < 6; ++flag) {
        auto p = profile_for(Kind::focused);
        bool* flags[] = {&p.planner, &p.summarization, &p.todo, &p.ltm, &p.verify, &p.subagents};
        *flags[flag] = true;
        const std::string f = fingerprint(p, "tools=3", "m");
        EXPECT_EQ(f.size(), 16u);
        seen.insert(f);
    }
    seen.insert(fingerprint(profile_for(Kind::focused), "tools=3", "m"));
    EXPECT_EQ(seen.size(), 7u);
}

}  // namespace
}  // namespace vesko::strategy
