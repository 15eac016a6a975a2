/*
 * Checks how the recovery policy is built from four environment variables, which failure texts
 * count as permanent, and how a policy decides on retries and computes its back-off. Each table
 * row sets all four variables through ScopedEnv around one policy_from_env call, so the rows stay
 * independent of each other. The defaults are enabled, 2 attempts, a 500 ms base and a 15000 ms
 * cap.
 */
#include "query/recovery_policy.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace vesko::recovery {
namespace {

using vesko::testing::ScopedEnv;

// Raw variable texts for one row; a nullptr field yields the default for that setting, as the
// defaults row shows.
struct EnvCase {
    const char* name;
    const char* enabled;
    const char* attempts;
    const char* base;
    const char* max;
    RecoveryPolicy expected;
};

// In these rows only a zero or empty enabled value turns recovery off; the word false does not.
// Numbers come from the leading digits after blanks and a sign, text without digits keeps the
// default, negatives clamp to 0, and a base above the cap lifts the cap to the base.
TEST(RecoveryPolicy, ReadsAndClampsTheEnvironment) {
    const EnvCase cases[] = {
        {"defaults", nullptr, nullptr, nullptr, nullptr, {true, 2, 500, 15000}},
        {"word false stays on", "false", nullptr, nullptr, nullptr, {true, 2, 500, 15000}},
        {"zero turns off", "0", nullptr, nullptr, nullptr, {false, 2, 500, 15000}},
        {"empty turns off", "", nullptr, nullptr, nullptr, {false, 2, 500, 15000}},
        {"no digits keeps default", nullptr, "many", nullptr, nullptr, {true, 2, 500, 15000}},
        {"negative attempts", nullptr, "-3", nullptr, nullptr, {true, 0, 500, 15000}},
        {"digits then letters", nullptr, " +5x", nullptr, nullptr, {true, 5, 500, 15000}},
        {"base raises max", nullptr, nullptr, "20000", nullptr, {true, 2, 20000, 20000}},
        {"negative base", nullptr, nullptr, "-7", "100", {true, 2, 0, 100}},
        {"huge digit run saturates", nullptr, nullptr, "99999999999999999999999", nullptr,
         {true, 2, INT64_MAX, INT64_MAX}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv e1("VESKO_RECOVERY_ENABLED", c.enabled);
        ScopedEnv e2("VESKO_RECOVERY_MAX_ATTEMPTS", c.attempts);
        ScopedEnv e3("VESKO_RECOVERY_BASE_BACKOFF_MS", c.base);
        ScopedEnv e4("VESKO_RECOVERY_MAX_BACKOFF_MS", c.max);
        const RecoveryPolicy p = policy_from_env();
        EXPECT_EQ(p.enabled, c.expected.enabled);
        EXPECT_EQ(p.max_attempts, c.expected.max_attempts);
        EXPECT_EQ(p.base_backoff_ms, c.expected.base_backoff_ms);
        EXPECT_EQ(p.max_backoff_ms, c.expected.max_backoff_ms);
    }
}

// Keywords match regardless of case and position in the text, and a true second argument makes any
// failure permanent.
TEST(RecoveryPolicy, PermanentFailuresByKeyword) {
    EXPECT_TRUE(is_permanent_failure("Permission DENIED for /etc", false));
    EXPECT_TRUE(is_permanent_failure("request was Cancelled by the user", false));
    EXPECT_TRUE(is_permanent_failure("HTTP 400 Bad Request", false));
    EXPECT_TRUE(is_permanent_failure("anything", true));
    EXPECT_FALSE(is_permanent_failure("connection reset by peer", false));
    EXPECT_FALSE(is_permanent_failure("server overloaded, try later", false));
    EXPECT_FALSE(is_permanent_failure("", false));
}

TEST(RecoveryPolicy, RetryDecisionAndBackoff) {
    RecoveryPolicy p;
    EXPECT_TRUE(p.should_retry(false, 0));
    EXPECT_TRUE(p.should_retry(false, 1));
    EXPECT_FALSE(p.should_retry(false, 2));
    EXPECT_FALSE(p.should_retry(true, 0));
    RecoveryPolicy off;
    off.enabled = false;
    EXPECT_FALSE(off.should_retry(false, 0));

    // Back-off doubles from the base per attempt until the cap: 500 times 32 is 16000, which
    // becomes 15000 at n = 5.
    const std::int64_t expected[] = {500, 1000, 2000, 4000, 8000, 15000, 15000};
    for (int n = 0; n < 7; ++n) EXPECT_EQ(p.backoff_ms(n), expected[n]) << n;
    EXPECT_EQ(p.backoff_ms(-1), p.backoff_ms(0));
    EXPECT_EQ(p.backoff_ms(INT32_MAX), 15000);

    RecoveryPolicy wide{true, 2, 3, INT64_MAX};
    EXPECT_EQ(wide.backoff_ms(INT32_MAX), INT64_MAX);  // doubling never overflows
}

}  // namespace
}  // namespace vesko::recovery
