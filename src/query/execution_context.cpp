/*
 * Keeps a first-stop-wins record for one execution. check_limits reads the recorded stop under the
 * mutex, then looks at the token and the budget outside the lock, and passes any new stop through
 * record_stop. Concurrent callers therefore all end up with whichever stop was recorded first.
 */
#include "query/execution_context.hpp"

#include <utility>

namespace vesko::runtime {

ExecutionContext::ExecutionContext(ExecutionLimits limits, std::shared_ptr<RunBudget> budget,
                                   std::shared_ptr<CancellationToken> token)
    : limits_(limits), budget_(std::move(budget)), token_(std::move(token)) {}

ExecutionStop ExecutionContext::check_limits() {
    {
        std::lock_guard lock(mutex_);
        // Once a stop is recorded, later cancellations or budget changes are never looked at
        // again.
        if (stop_.stopped) return stop_;
    }
    // Cancellation wins over budget and deadline when both apply.
    if (token_ && token_->is_cancelled()) {
        std::string message = token_->reason();
        if (message.empty()) message = "execution cancelled";
        // It returns record_stop's result rather than the local stop, so a caller that loses a
        // race with another thread gets that thread's earlier stop.
        return record_stop({true, kStopCancelled, std::move(message)});
    }
    if (budget_) {
        const std::int64_t now = unix_now_ms();
        if (budget_->exhausted(now)) {
            const std::int64_t deadline = budget_->deadline_unix_ms();
            // A deadline of 0 never counts as passed, so an exhausted budget then reports code 3.
            // For example, deadline 1000 and now 1200 gives code 7.
            if (deadline > 0 && now >= deadline) {
                return record_stop({true, kStopDeadlineExceeded, "execution deadline exceeded"});
            }
            return record_stop({true, kStopBudgetExhausted, "execution budget exhausted"});
        }
    }
    return {};
}

ExecutionStop ExecutionContext::record_stop(ExecutionStop stop) {
    std::lock_guard lock(mutex_);
    if (!stop_.stopped && stop.stopped) stop_ = std::move(stop);
    return stop_;
}

ExecutionStop ExecutionContext::stop() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

}  // namespace vesko::runtime
