/*
 * Checks that env_int_clamped reads a leading integer the way strtoll does, falls back on unset,
 * empty or non-numeric text, and clamps to the bounds. It then shows that env_int_cached keeps the
 * first value read for a name.
 */
#include <gtest/gtest.h>

#include "base/env_int.hpp"
#include "temp_dir.hpp"

using vesko::env_int_cached;
using vesko::env_int_clamped;
using vesko::testing::ScopedEnv;

TEST(EnvInt, ParsesLikeStrtollAndCachesTheFirstRead) {
    struct Case {
        const char* name;
        const char* value;
        std::int64_t fallback, min, max, expected;
    };
    // In the inverted row, 7 is below min 10 and above max 5, and the expected 5 shows that max is
    // applied last. The huge row overflows int64 and still ends at max.
    const Case cases[] = {
        {"VESKO_T_SPACES", "  42abc", 7, 0, 100, 42},
        {"VESKO_T_LETTERS", "abc", 7, 0, 100, 7},
        {"VESKO_T_EMPTY", "", 7, 0, 100, 7},
        {"VESKO_T_UNSET", nullptr, 7, 0, 100, 7},
        {"VESKO_T_NEG", "-5", 7, 1, 100, 1},
        {"VESKO_T_HUGE", "99999999999999999999", 7, 0, 1000, 1000},
        {"VESKO_T_INVERTED", "7", 7, 10, 5, 5},
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.name, c.value);
        EXPECT_EQ(env_int_clamped(c.name, c.fallback, c.min, c.max), c.expected) << c.name;
    }
    // The first read stays: a later change of the variable or another default is not seen.
    ScopedEnv env("VESKO_T_SPACES", "5");
    EXPECT_EQ(env_int_cached(vesko::env_int_cache(), "VESKO_T_SPACES", 1), 42);
    EXPECT_EQ(env_int_cached(vesko::env_int_cache(), "VESKO_T_UNSET", 99), 7);
}

TEST(EnvFlag, OnWhenSetNonEmptyAndNotLeadingZero) {
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"yes", true}, {"false", true}, {"0", false}, {"0x", false}, {"", false}};
    // A flag is on for any non-empty text whose first byte is not '0', so "false" is on and "0x"
    // is off.
    for (auto [value, on] : cases) {
        ScopedEnv env("VESKO_T_FLAG", value);
        EXPECT_EQ(vesko::env_flag_on("VESKO_T_FLAG"), on) << value;
    }
    ScopedEnv env("VESKO_T_FLAG", nullptr);
    EXPECT_FALSE(vesko::env_flag_on("VESKO_T_FLAG"));
}
