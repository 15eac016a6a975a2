/*
 * Implements RunBudget's counters and carries each change up a parent chain. Every mutator takes
 * the budget's own mutex and then calls the same operation on the parent, so a chain is always
 * locked from child to parent, and exhausted walks the chain the same way. Counters are kept
 * non-negative and summed with saturation, so very large figures stop at the int64 maximum instead
 * of wrapping.
 */
#include "query/run_budget.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace vesko::runtime {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Sum of two non-negative counters, held at the largest value instead of
// overflowing.
std::int64_t add_capped(std::int64_t a, std::int64_t b) {
    // Checks before adding: with a = kMax - 5 and b = 10, a > kMax - 10 holds and kMax is
    // returned.
    return a > kMax - b ? kMax : a + b;
}

std::int64_t non_negative(std::int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

std::int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RunBudget::RunBudget() = default;

std::shared_ptr<RunBudget> RunBudget::make_child(std::shared_ptr<RunBudget> parent,
                                                 std::int64_t token_limit,
                                                 std::int64_t cost_micros_limit,
                                                 std::int64_t deadline_unix_ms) {
    auto child = std::make_shared<RunBudget>();
    child->token_limit_ = token_limit;
    child->cost_micros_limit_ = cost_micros_limit;
    child->deadline_unix_ms_ = deadline_unix_ms;
    if (parent) {
        // The parent's mutex is held only to read its deadline. The child is not yet shared, so it
        // needs no lock.
        std::lock_guard lock(parent->mutex_);
        const std::int64_t parent_deadline = parent->deadline_unix_ms_;
        if (parent_deadline > 0) {
            // Example with a parent deadline of 5000: a child deadline of 0 becomes 5000, 3000
            // stays 3000, and 8000 becomes 5000. A parent without a deadline leaves the child's
            // own.
            child->deadline_unix_ms_ =
                deadline_unix_ms > 0 ? std::min(deadline_unix_ms, parent_deadline) : parent_deadline;
        }
    }
    child->parent_ = std::move(parent);
    return child;
}

bool RunBudget::try_reserve(std::int64_t tokens) {
    if (tokens < 0) return false;
    std::lock_guard lock(mutex_);
    // Saturating sums keep the check from wrapping to a negative total that would pass the limit.
    const bool room =
        token_limit_ <= 0 ||
        add_capped(add_capped(used_tokens_, reserved_tokens_), tokens) <= token_limit_;
    if (!room) return false;
    // The parent reserves first, so a refusal anywhere leaves nothing behind.
    if (parent_ && !parent_->try_reserve(tokens)) return false;
    reserved_tokens_ = add_capped(reserved_tokens_, tokens);
    return true;
}

void RunBudget::settle(std::int64_t reserved, std::int64_t used) { settle(reserved, used, 0); }

void RunBudget::settle(std::int64_t reserved, std::int64_t used, std::int64_t cost_micros) {
    reserved = non_negative(reserved);
    used = non_negative(used);
    cost_micros = non_negative(cost_micros);
    std::lock_guard lock(mutex_);
    // Releasing more than is reserved floors at 0. With 100 reserved, settle(150, 120) leaves 0
    // reserved and adds 120 used.
    reserved_tokens_ = std::max<std::int64_t>(0, reserved_tokens_ - reserved);
    used_tokens_ = add_capped(used_tokens_, used);
    used_cost_micros_ = add_capped(used_cost_micros_, cost_micros);
    // The parent gets the same clamped figures and applies its own floor to its reservation.
    if (parent_) parent_->settle(reserved, used, cost_micros);
}

void RunBudget::book_cost(std::int64_t cost_micros) { settle(0, 0, cost_micros); }

bool RunBudget::exhausted(std::int64_t now_unix_ms) const {
    std::lock_guard lock(mutex_);
    if (token_limit_ > 0 && add_capped(used_tokens_, reserved_tokens_) >= token_limit_) return true;
    if (cost_micros_limit_ > 0 && used_cost_micros_ >= cost_micros_limit_) return true;
    if (deadline_unix_ms_ > 0 && now_unix_ms >= deadline_unix_ms_) return true;
    // Local limits are checked first. The parent is asked only when none is hit, while this
    // budget's lock is still held.
    return parent_ && parent_->exhausted(now_unix_ms);
}

std::int64_t RunBudget::token_limit() const {
    std::lock_guard lock(mutex_);
    return token_limit_;
}

std::int64_t RunBudget::cost_micros_limit() const {
    std::lock_guard lock(mutex_);
    return cost_micros_limit_;
}

std::int64_t RunBudget::deadline_unix_ms() const {
    std::lock_guard lock(mutex_);
    return deadline_unix_ms_;
}

std::int64_t RunBudget::reserved_tokens() const {
    std::lock_guard lock(mutex_);
    return reserved_tokens_;
}

std::int64_t RunBudget::used_tokens() const {
    std::lock_guard lock(mutex_);
    return used_tokens_;
}

std::int64_t RunBudget::used_cost_micros() const {
    std::lock_guard lock(mutex_);
    return used_cost_micros_;
}

std::shared_ptr<RunBudget> RunBudget::parent() const {
    std::lock_guard lock(mutex_);
    return parent_;
}

}  // namespace vesko::runtime
