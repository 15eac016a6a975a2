/*
 * Keeps the time-out run and the stop reason of one step in atomics next to a deadline fixed at
 * construction, so threads can call open, limits and record at once without a lock.
 */
#include "retrieval/embed_budget.hpp"

namespace vesko::rag {

EmbedBudget::EmbedBudget(std::chrono::milliseconds within, int breaker_timeouts)
    : within_(within),
      breaker_timeouts_(breaker_timeouts),
      deadline_(within.count() > 0 ? std::chrono::steady_clock::now() + within : std::chrono::steady_clock::time_point::max()) {}

void EmbedBudget::close(Stop why) {
    std::uint8_t none = static_cast<std::uint8_t>(Stop::none);
    // The exchange succeeds only from none, so the first reason to stop is the one kept; the
    // shared cancel flag is set on every close.
    stop_.compare_exchange_strong(none, static_cast<std::uint8_t>(why));
    cancel_->store(true);
}

bool EmbedBudget::open() {
    if (stop() != Stop::none) return false;
    if (std::chrono::steady_clock::now() >= deadline_) {
        close(Stop::deadline);
        return false;
    }
    return true;
}

EmbedLimits EmbedBudget::limits() const { return {deadline_, cancel_}; }

void EmbedBudget::record(EmbedStatus status) {
    switch (status) {
    case EmbedStatus::answered: timeouts_in_a_row_.store(0); break;
    case EmbedStatus::failed: break;
    case EmbedStatus::timed_out:
        if (std::chrono::steady_clock::now() >= deadline_) {
            close(Stop::deadline);
        } else if (const int run = timeouts_in_a_row_.fetch_add(1) + 1; breaker_timeouts_ > 0 && run >= breaker_timeouts_) {
            close(Stop::breaker);
        }
        break;
    }
}

}  // namespace vesko::rag
