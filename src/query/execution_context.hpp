// vesko::runtime::ExecutionContext: the limits of one delegated execution (a
// sub-agent run) with its cancellation token and run budget. check_limits says
// whether the execution must stop now and why; the first stop it (or
// record_stop) saw is kept and returned from then on. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "query/cancellation_token.hpp"
#include "query/run_budget.hpp"

namespace vesko::runtime {

// Stop codes of ExecutionStop::code.
inline constexpr std::int32_t kStopNone = 0;
inline constexpr std::int32_t kStopBudgetExhausted = 3;
inline constexpr std::int32_t kStopCancelled = 6;
inline constexpr std::int32_t kStopDeadlineExceeded = 7;

struct ExecutionStop {
    bool stopped = false;
    std::int32_t code = kStopNone;
    std::string message;
};

// Five limits handed over by the creator (the sub-agent runner passes
// 25, 100, 4, 3, 3); stored unchanged, no operation here consults them.
using ExecutionLimits = std::array<std::int32_t, 5>;

class ExecutionContext {
public:
    // `budget` and `token` may be null. No stop is recorded.
    ExecutionContext(ExecutionLimits limits, std::shared_ptr<RunBudget> budget,
                     std::shared_ptr<CancellationToken> token);

    // The recorded stop if there is one; else, in this order: a cancelled
    // token gives {true, 6, reason or "execution cancelled"}; a budget
    // exhausted now gives {true, 7, "execution deadline exceeded"} when the
    // budget's own deadline has passed, else {true, 3, "execution budget
    // exhausted"}; both are recorded. Otherwise {false, 0, ""}.
    ExecutionStop check_limits();

    // Keeps `stop` when none is recorded yet and stop.stopped is true; returns
    // the recorded stop (or the empty one).
    ExecutionStop record_stop(ExecutionStop stop);

    const ExecutionLimits& limits() const noexcept { return limits_; }
    const std::shared_ptr<RunBudget>& budget() const noexcept { return budget_; }
    const std::shared_ptr<CancellationToken>& token() const noexcept { return token_; }
    // The recorded stop, or the empty one.
    ExecutionStop stop() const;

private:
    const ExecutionLimits limits_;
    const std::shared_ptr<RunBudget> budget_;
    const std::shared_ptr<CancellationToken> token_;
    mutable std::mutex mutex_;
    ExecutionStop stop_;
};

}  // namespace vesko::runtime
