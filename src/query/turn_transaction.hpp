// vesko::runtime::TurnTransaction: the finishing steps of a turn (store the
// answer, extend the trajectory, settle the run in the session runtime) run
// as named stages with compensation. Every stage's prepare step runs first
// (it must have no side effect); then the apply steps run in order, and when
// one throws, the stages already applied are compensated in reverse order.
// The result tells whether the turn committed, stopped before any side
// effect, or left partial side effects, and whether a person must reconcile
// something by hand. Stage failures never leave commit() as exceptions. The
// commit is traced as the span "turn.transaction.commit".
//
// A transaction belongs to the thread that finishes the turn: no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vesko::runtime {

struct TurnStage {
    std::string name;
    std::function<void()> prepare;     // no side effect; may be empty
    std::function<void()> apply;       // may be empty (counts as applied)
    std::function<void()> compensate;  // undoes apply; may be empty
};

enum class TransactionStatus : int {
    open = 0,
    committed = 1,
    aborted_before_side_effect = 2,
    partial_side_effect = 3,
};

// "open", "committed", "aborted_before_side_effect", "partial_side_effect";
// "unknown" for any other value.
const char* transaction_status_name(TransactionStatus status) noexcept;

struct TurnTransactionResult {
    TransactionStatus status = TransactionStatus::open;
    std::vector<std::string> applied;              // in apply order
    std::vector<std::string> compensated;          // in compensation order
    std::string failure;                           // empty when none
    std::vector<std::string> compensation_failed;  // compensations that threw
    bool requires_reconciliation = false;          // something applied was not undone
};

class TurnTransaction {
public:
    explicit TurnTransaction(std::string turn_id);

    // Appends a stage without a prepare step.
    TurnTransaction& add_stage(std::string name, std::function<void()> apply,
                               std::function<void()> compensate);
    // Appends a stage with all its steps.
    TurnTransaction& add_stage(TurnStage stage);

    // Runs the transaction once; a later call only reports the final state
    // (with empty lists) and runs nothing.
    TurnTransactionResult commit();

    const std::string& turn_id() const noexcept { return turn_id_; }
    TransactionStatus state() const noexcept { return state_; }
    std::size_t stage_count() const noexcept { return stages_.size(); }

private:
    std::string turn_id_;
    std::vector<TurnStage> stages_;
    TransactionStatus state_ = TransactionStatus::open;
};

// For people: the failure (or the status name), then "; compensation
// failed: <names>" and "; manual reconciliation required before the next
// turn" or, for a partial side effect, "; applied side effects were compensated".
std::string describe_transaction_result(const TurnTransactionResult& result);

}  // namespace vesko::runtime
