// vesko::runtime::RunBudget: a token limit, a cost limit (millionths of a US
// dollar) and a deadline (Unix-epoch milliseconds of the system clock), with
// tokens reserved before a model request and settled after it. A budget may
// have a parent: every reservation, settlement and cost booking goes up the
// chain, and a budget is exhausted when any ancestor is, so a child never
// spends more than its ancestors have left. A limit of 0 or less means none.
//
// Shared through std::shared_ptr; limits are fixed at creation, counters move
// only through try_reserve, settle and book_cost. Any thread may call any
// operation. Chain operations hold the child's mutex while calling into the
// parent and never the other way round, so chains cannot deadlock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace vesko::runtime {

// Milliseconds since the Unix epoch by the system clock: the `now` callers
// pass to RunBudget::exhausted.
std::int64_t unix_now_ms();

class RunBudget {
public:
    // No limits, no parent: never runs out.
    RunBudget();
    RunBudget(const RunBudget&) = delete;
    RunBudget& operator=(const RunBudget&) = delete;

    // A new budget with these limits under `parent` (null: standalone). Its
    // deadline is narrowed by the parent's: a child without a deadline takes
    // the parent's, and of two positive deadlines the earlier wins. Token and
    // cost limits are not narrowed; the chain enforces them.
    static std::shared_ptr<RunBudget> make_child(std::shared_ptr<RunBudget> parent,
                                                 std::int64_t token_limit,
                                                 std::int64_t cost_micros_limit,
                                                 std::int64_t deadline_unix_ms);

    // Reserves `tokens` here and in every ancestor, or nowhere: false (with
    // nothing changed) when the count is negative or any budget in the chain
    // has no room for used + reserved + tokens within its limit.
    bool try_reserve(std::int64_t tokens);

    // Releases `reserved` tokens of a reservation (floored at 0) and books
    // `used` tokens, here and in every ancestor. Negative figures count as 0.
    void settle(std::int64_t reserved, std::int64_t used);

    // As above, and books `cost_micros` of spent cost along the chain too.
    void settle(std::int64_t reserved, std::int64_t used, std::int64_t cost_micros);

    // Books spent cost (millionths of a US dollar, negative counts as 0) here
    // and in every ancestor.
    void book_cost(std::int64_t cost_micros);

    // True when used + reserved tokens have reached the token limit, the used
    // cost has reached the cost limit, `now_unix_ms` is at or past the
    // deadline, or the parent is exhausted at `now_unix_ms`.
    bool exhausted(std::int64_t now_unix_ms) const;

    // Snapshots of the fields, each read under the mutex.
    std::int64_t token_limit() const;
    std::int64_t cost_micros_limit() const;
    std::int64_t deadline_unix_ms() const;
    std::int64_t reserved_tokens() const;
    std::int64_t used_tokens() const;
    std::int64_t used_cost_micros() const;
    std::shared_ptr<RunBudget> parent() const;

private:
    mutable std::mutex mutex_;
    std::int64_t token_limit_ = 0;
    std::int64_t cost_micros_limit_ = 0;
    std::int64_t deadline_unix_ms_ = 0;
    std::int64_t reserved_tokens_ = 0;
    std::int64_t used_tokens_ = 0;
    std::int64_t used_cost_micros_ = 0;
    std::shared_ptr<RunBudget> parent_;
};

}  // namespace vesko::runtime
