/*
 * Reads the recovery policy from environment variables over its defaults, tests whether an error
 * message names a failure that retrying cannot fix, and computes the retry decision and a capped
 * doubling backoff. Each numeric setting goes through a saturating signed parser and stays at its
 * default when the variable is unset or holds no leading digits; the values are then clamped into
 * range.
 */
#include "query/recovery_policy.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>

#include "os/environment.hpp"
#include "base/text.hpp"

namespace vesko::recovery {
namespace {

// Matched as substrings of the lower-cased message, so "cancel" also matches "cancelled" and
// "invalid" matches "invalidated".
constexpr std::array<std::string_view, 12> kPermanentKeywords = {
    "permission", "denied",    "unauthorized", "forbidden", "invalid",     "not found",
    "no such",    "bad request", "malformed",  "schema",    "unsupported", "cancel"};

// A signed decimal prefix after leading white space; nothing when no digit
// was read. Saturates instead of overflowing on absurdly long digit runs.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    bool any = false;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        const int digit = text[i] - '0';
        // value * 10 + digit fits only while value <= (kMax - digit) / 10; past that the value
        // sticks at kMax, so a negative result is never below -kMax.
        if (value > (kMax - digit) / 10) {
            value = kMax;
        } else {
            value = value * 10 + digit;
        }
    }
    if (!any) return std::nullopt;
    return negative ? -value : value;
}

void read_number(const char* name, std::int64_t& field) {
    std::string text;
    if (vesko::os::get_env(name, text)) {
        if (auto value = parse_signed(text)) field = *value;
    }
}

}  // namespace

RecoveryPolicy policy_from_env() {
    RecoveryPolicy policy;
    std::string enabled;
    if (vesko::os::get_env("VESKO_RECOVERY_ENABLED", enabled)) {
        // Only an empty value or one starting with '0' turns recovery off; "false" or "no" leave
        // it on.
        policy.enabled = !enabled.empty() && enabled[0] != '0';
    }
    std::int64_t attempts = policy.max_attempts;
    read_number("VESKO_RECOVERY_MAX_ATTEMPTS", attempts);
    // The low 32 bits, as the setting is a 32-bit count.
    policy.max_attempts = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(attempts) & 0xffffffffu));
    read_number("VESKO_RECOVERY_BASE_BACKOFF_MS", policy.base_backoff_ms);
    read_number("VESKO_RECOVERY_MAX_BACKOFF_MS", policy.max_backoff_ms);
    // A value such as -1 survives the 32-bit truncation as -1 and ends here as 0, meaning no
    // retries.
    if (policy.max_attempts < 0) policy.max_attempts = 0;
    if (policy.base_backoff_ms < 0) policy.base_backoff_ms = 0;
    if (policy.max_backoff_ms < policy.base_backoff_ms) policy.max_backoff_ms = policy.base_backoff_ms;
    return policy;
}

bool is_permanent_failure(std::string_view message, bool known_permanent) {
    if (known_permanent) return true;
    // An empty message with no known flag is treated as retryable.
    if (message.empty()) return false;
    const std::string lowered = vesko::text::ascii_lower(message);
    for (std::string_view keyword : kPermanentKeywords) {
        if (lowered.find(keyword) != std::string::npos) return true;
    }
    return false;
}

bool RecoveryPolicy::should_retry(bool permanent, std::int32_t attempts) const {
    return enabled && !permanent && attempts < max_attempts;
}

std::int64_t RecoveryPolicy::backoff_ms(std::int32_t attempts) const {
    const std::int32_t n = attempts < 0 ? 0 : attempts;
    std::int64_t delay = base_backoff_ms;
    for (std::int32_t i = 0; i < n; ++i) {
        // Stops before doubling could pass the cap: with base 500 and max 15000, attempts 0..4
        // give 500, 1000, 2000, 4000, 8000, and attempt 5 gives 15000 because 8000 > 7500.
        if (delay > max_backoff_ms / 2) {
            delay = max_backoff_ms;
            break;
        }
        delay *= 2;
    }
    return delay < max_backoff_ms ? delay : max_backoff_ms;
}

}  // namespace vesko::recovery
