// The rules for recommending another attempt of a delegated run that ended
// with an error: a policy read once from the environment, a keyword test for
// failures no retry can fix, the retry decision and an exponential backoff.
// Pure functions; the policy never changes after it is read.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesko::recovery {

struct RecoveryPolicy {
    bool enabled = true;
    std::int32_t max_attempts = 2;
    std::int64_t base_backoff_ms = 500;
    std::int64_t max_backoff_ms = 15000;

    // enabled, not permanent, and fewer than max_attempts attempts so far.
    bool should_retry(bool permanent, std::int32_t attempts) const;
    // base_backoff_ms doubled once per attempt, capped at max_backoff_ms;
    // negative attempts count as 0. Never overflows.
    std::int64_t backoff_ms(std::int32_t attempts) const;
};

// VESKO_RECOVERY_ENABLED (off when empty or starting with "0"),
// VESKO_RECOVERY_MAX_ATTEMPTS, VESKO_RECOVERY_BASE_BACKOFF_MS and
// VESKO_RECOVERY_MAX_BACKOFF_MS over the defaults, then clamped so that
// max_attempts >= 0, base_backoff_ms >= 0 and max_backoff_ms >= base_backoff_ms.
RecoveryPolicy policy_from_env();

// True when `known_permanent` is set, or when the lower-cased message holds
// one of the permanent-failure keywords ("permission", "denied", ... "cancel").
bool is_permanent_failure(std::string_view message, bool known_permanent);

}  // namespace vesko::recovery
