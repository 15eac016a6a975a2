/*
 * Runs a turn's stages as a transaction. commit first runs every stage's prepare step, then each
 * apply step in order while recording which stages ran; on the first apply failure it runs the
 * compensate steps of the applied stages in reverse. Every step goes through run_step, so any
 * exception becomes failure text instead of leaving commit. The final status is kept in state_, so
 * a second commit only reports it. describe_transaction_result turns a result into one line for
 * people.
 */
#include "query/turn_transaction.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "diagnostics/span.hpp"
#include "diagnostics/trace.hpp"

namespace vesko::runtime {
namespace {

using vesko::trace::kInfo;
using vesko::trace::kError;

// Runs `step`; on an exception returns its message (or "unknown error").
std::optional<std::string> run_step(const std::function<void()>& step) {
    try {
        step();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        // Exceptions not derived from std::exception carry no message, so they get a fixed text.
        // Callers only test whether the optional holds a value.
        return std::string("unknown error");
    }
}

}  // namespace

const char* transaction_status_name(TransactionStatus status) noexcept {
    switch (status) {
        case TransactionStatus::open: return "open";
        case TransactionStatus::committed: return "committed";
        case TransactionStatus::aborted_before_side_effect: return "aborted_before_side_effect";
        case TransactionStatus::partial_side_effect: return "partial_side_effect";
    }
    return "unknown";
}

TurnTransaction::TurnTransaction(std::string turn_id) : turn_id_(std::move(turn_id)) {}

TurnTransaction& TurnTransaction::add_stage(std::string name, std::function<void()> apply,
                                            std::function<void()> compensate) {
    stages_.push_back(TurnStage{std::move(name), {}, std::move(apply), std::move(compensate)});
    return *this;
}

TurnTransaction& TurnTransaction::add_stage(TurnStage stage) {
    stages_.push_back(std::move(stage));
    return *this;
}

TurnTransactionResult TurnTransaction::commit() {
    // The span's destructor ends it on every way out, exceptions included.
    vesko::trace::Span span("turn.transaction.commit");
    span.set_attribute("turn.id", turn_id_);
    span.set_attribute("stages", static_cast<std::uint64_t>(stages_.size()));

    TurnTransactionResult result;
    // A finished transaction keeps its status: the returned lists stay empty and no step runs
    // again.
    if (state_ != TransactionStatus::open) {
        result.status = state_;
        span.end();
        return result;
    }

    // A prepare failure stops before any apply runs, so nothing needs compensating, and the
    // prepare steps of later stages are skipped.
    for (const TurnStage& stage : stages_) {
        if (!stage.prepare) continue;
        if (auto error = run_step(stage.prepare)) {
            result.failure = stage.name + " prepare: " + *error;
            state_ = result.status = TransactionStatus::aborted_before_side_effect;
            span.set_attribute("phase", "prepare");
            span.ok = false;
            span.end();
            return result;
        }
    }

    std::vector<std::size_t> applied;
    bool failed = false;
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        const TurnStage& stage = stages_[i];
        if (stage.apply) {
            if (auto error = run_step(stage.apply)) {
                result.failure = stage.name + ": " + *error;
                failed = true;
                break;
            }
        }
        // A stage with an empty apply step still counts as applied, so its compensate step runs on
        // rollback. The stage whose apply threw is never added, so it is never compensated.
        applied.push_back(i);
        result.applied.push_back(stage.name);
    }

    if (!failed) {
        state_ = result.status = TransactionStatus::committed;
        span.set_attribute("applied", static_cast<std::uint64_t>(applied.size()));
        if (vesko::trace::enabled(kInfo)) {
            vesko::trace::log(kInfo, "turn.tx",
                              "committed turn=" + turn_id_ + " stages=" + std::to_string(applied.size()));
        }
        span.end();
        return result;
    }

    bool uncompensated = false;
    // Compensation runs newest first. Example: with stages A, B and C where C's apply throws,
    // applied holds A and B, so B is compensated, then A.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
        const TurnStage& stage = stages_[*it];
        // A stage with no compensate step cannot be undone. It is skipped, but it forces
        // requires_reconciliation to true.
        if (!stage.compensate) {
            uncompensated = true;
            continue;
        }
        // A throwing compensation is recorded by name, and the loop still goes on to the earlier
        // stages.
        if (run_step(stage.compensate)) {
            result.compensation_failed.push_back(stage.name);
        } else {
            result.compensated.push_back(stage.name);
        }
    }
    result.requires_reconciliation = uncompensated || !result.compensation_failed.empty();
    state_ = result.status = TransactionStatus::partial_side_effect;
    span.set_attribute("requires_reconciliation", result.requires_reconciliation);
    span.ok = false;
    if (vesko::trace::enabled(kError)) {
        vesko::trace::log(kError, "turn.tx",
                          "partial side effect turn=" + turn_id_ + " failure=" + result.failure);
    }
    span.end();
    return result;
}

std::string describe_transaction_result(const TurnTransactionResult& result) {
    // The failure text replaces the status name, so a committed result reads just "committed".
    std::string text = result.failure.empty() ? std::string(transaction_status_name(result.status))
                                              : result.failure;
    if (!result.compensation_failed.empty()) {
        text += "; compensation failed:";
        for (const std::string& name : result.compensation_failed) text += " " + name;
    }
    // The reconciliation note wins. The "compensated" note appears only for a partial side effect
    // where every applied stage was undone.
    if (result.requires_reconciliation) {
        text += "; manual reconciliation required before the next turn";
    } else if (result.status == TransactionStatus::partial_side_effect) {
        text += "; applied side effects were compensated";
    }
    return text;
}

}  // namespace vesko::runtime
