/*
 * Tests TurnTransaction, which runs named stages, each with prepare, apply and compensate steps. A
 * commit runs every prepare first, then each apply in order. The expected journals show that a
 * throwing prepare stops everything before any apply, and a throwing apply leads to compensation
 * of the stages already applied, newest first. Each commit yields a status, lists of applied and
 * compensated stages, a failure text and a reconciliation flag, and records a
 * "turn.transaction.commit" trace span. A transaction commits only once, so later commits and
 * later stages run nothing. The last test wires the transaction to a SessionRuntime run.
 */
#include "query/turn_transaction.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "diagnostics/span.hpp"
#include "query/completion_certificate.hpp"
#include "query/session_runtime.hpp"

namespace vesko::runtime {
namespace {

using Names = std::vector<std::string>;

// The newest finished span of that name.
trace::FinishedSpan last_span(const std::string& name) {
    // Holds the recorder's mutex while scanning from the newest span, so after several commits the
    // latest one is returned.
    auto& recorder = trace::SpanRecorder::instance();
    std::lock_guard lock(recorder.mutex);
    for (auto it = recorder.spans.rbegin(); it != recorder.spans.rend(); ++it) {
        if (it->name == name) return *it;
    }
    // A non-fatal failure, so the caller goes on checking with an empty span.
    ADD_FAILURE() << "no span " << name;
    return {};
}

enum class Phase { prepare, apply };

// Three stages that journal every step; one step of one stage throws.
struct Journaled {
    // Records "stage.step" in call order. Each case compares this with the exact sequence it
    // expects.
    Names journal;
    TurnTransaction tx{"turn-1"};

    Journaled(int failing_stage, Phase phase) {
        const Names names = {"history", "trajectory", "runtime"};
        for (int i = 0; i < 3; ++i) {
            const std::string name = names[i];
            const bool fails = i == failing_stage;
            // The stage name is copied into each step, so each step keeps its own stage name after
            // the loop ends. Steps capture this, so a Journaled must stay where it was built.
            // Compensate is built with may_fail false and never throws.
            auto step = [this, name, fails](const char* what, bool may_fail) {
                return [this, name, what, fails, may_fail] {
                    journal.push_back(name + "." + what);
                    if (fails && may_fail) throw std::runtime_error("boom");
                };
            };
            // TurnStage takes name, prepare, apply and compensate in that order.
            tx.add_stage(TurnStage{name, step("prepare", phase == Phase::prepare),
                                   step("apply", phase == Phase::apply), step("compensate", false)});
        }
    }
};

TEST(TurnTransaction, FailureAtEachStageCompensatesWhatWasApplied) {
    struct Case {
        int stage;
        Phase phase;
        TransactionStatus status;
        Names applied;
        Names compensated;
        std::string failure;
        Names journal;
        std::string description;
    };
    // The failing stage itself is never in applied or compensated. An apply failure still adds
    // "applied side effects were compensated" when nothing was applied, as in the stage-0 case.
    const Case cases[] = {
        {0, Phase::prepare, TransactionStatus::aborted_before_side_effect, {}, {}, "history prepare: boom",
         {"history.prepare"}, "history prepare: boom"},
        {1, Phase::prepare, TransactionStatus::aborted_before_side_effect, {}, {},
         "trajectory prepare: boom", {"history.prepare", "trajectory.prepare"}, "trajectory prepare: boom"},
        {2, Phase::prepare, TransactionStatus::aborted_before_side_effect, {}, {}, "runtime prepare: boom",
         {"history.prepare", "trajectory.prepare", "runtime.prepare"}, "runtime prepare: boom"},
        {0, Phase::apply, TransactionStatus::partial_side_effect, {}, {}, "history: boom",
         {"history.prepare", "trajectory.prepare", "runtime.prepare", "history.apply"},
         "history: boom; applied side effects were compensated"},
        {1, Phase::apply, TransactionStatus::partial_side_effect, {"history"}, {"history"},
         "trajectory: boom",
         {"history.prepare", "trajectory.prepare", "runtime.prepare", "history.apply", "trajectory.apply",
          "history.compensate"},
         "trajectory: boom; applied side effects were compensated"},
        {2, Phase::apply, TransactionStatus::partial_side_effect, {"history", "trajectory"},
         {"trajectory", "history"}, "runtime: boom",
         {"history.prepare", "trajectory.prepare", "runtime.prepare", "history.apply", "trajectory.apply",
          "runtime.apply", "trajectory.compensate", "history.compensate"},
         "runtime: boom; applied side effects were compensated"},
    };
    for (const Case& c : cases) {
        // A label built from the stage number and phase, since the cases have no name field.
        SCOPED_TRACE(::testing::Message() << "stage " << c.stage << (c.phase == Phase::prepare ? " prepare" : " apply"));
        Journaled j(c.stage, c.phase);
        const TurnTransactionResult r = j.tx.commit();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(j.tx.state(), c.status);
        EXPECT_EQ(r.applied, c.applied);
        EXPECT_EQ(r.compensated, c.compensated);
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_TRUE(r.compensation_failed.empty());
        EXPECT_FALSE(r.requires_reconciliation);
        EXPECT_EQ(j.journal, c.journal);
        EXPECT_EQ(describe_transaction_result(r), c.description);

        const trace::FinishedSpan span = last_span("turn.transaction.commit");
        EXPECT_FALSE(span.ok);
        EXPECT_EQ(span.attributes["turn.id"], "turn-1");
        EXPECT_EQ(span.attributes["stages"], 3);
        // Only prepare failures record a "phase" attribute; apply failures record whether
        // reconciliation is needed.
        if (c.phase == Phase::prepare) {
            EXPECT_EQ(span.attributes["phase"], "prepare");
        } else {
            EXPECT_EQ(span.attributes["requires_reconciliation"], false);
        }

        // The outcome is final: a second commit runs nothing.
        const std::size_t steps = j.journal.size();
        // The status from the first commit is kept, but the lists and failure come back empty and
        // no step runs again.
        const TurnTransactionResult again = j.tx.commit();
        EXPECT_EQ(again.status, c.status);
        EXPECT_TRUE(again.applied.empty() && again.compensated.empty() && again.failure.empty());
        EXPECT_EQ(j.journal.size(), steps);
    }
}

// A stage that was applied but could not be undone sets requires_reconciliation. This covers a
// null compensate, which counts as not undone, and a compensate that throws, which is listed in
// compensation_failed. Compensation runs in reverse, b then a, and the description lists failed
// stages with spaces between them.
TEST(TurnTransaction, UndoneEffectsThatCannotBeUndoneAskForReconciliation) {
    auto ok = [] {};
    auto throws = [] { throw std::runtime_error("nope"); };
    // A thrown value that is not a std::exception is reported as "unknown error".
    auto throws_other = [] { throw 42; };
    struct Case {
        const char* name;
        std::function<void()> first_compensate;
        std::function<void()> second_compensate;
        std::function<void()> third_apply;
        Names compensated;
        Names compensation_failed;
        bool reconcile;
        std::string description;
    };
    const Case cases[] = {
        {"first has no compensation", nullptr, ok, throws, {"b"}, {}, true,
         "c: nope; manual reconciliation required before the next turn"},
        {"second compensation throws", ok, throws, throws, {"a"}, {"b"}, true,
         "c: nope; compensation failed: b; manual reconciliation required before the next turn"},
        {"both compensations throw", throws_other, throws, throws, {}, {"b", "a"}, true,
         "c: nope; compensation failed: b a; manual reconciliation required before the next turn"},
        {"not a standard exception", ok, ok, throws_other, {"b", "a"}, {}, false,
         "c: unknown error; applied side effects were compensated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnTransaction tx("t");
        // The three-argument add_stage has no prepare and returns the transaction, so calls chain.
        tx.add_stage("a", ok, c.first_compensate)
            .add_stage("b", nullptr, c.second_compensate)  // an empty apply counts as applied
            .add_stage("c", c.third_apply, ok);
        const TurnTransactionResult r = tx.commit();
        EXPECT_EQ(r.status, TransactionStatus::partial_side_effect);
        EXPECT_EQ(r.applied, (Names{"a", "b"}));
        EXPECT_EQ(r.compensated, c.compensated);
        EXPECT_EQ(r.compensation_failed, c.compensation_failed);
        EXPECT_EQ(r.requires_reconciliation, c.reconcile);
        EXPECT_EQ(describe_transaction_result(r), c.description);
        EXPECT_EQ(last_span("turn.transaction.commit").attributes["requires_reconciliation"], c.reconcile);
    }

    TurnTransaction tx("t");
    // A prepare that throws a non-standard value still gets the "prepare" label in the failure
    // text.
    tx.add_stage(TurnStage{"p", [] { throw 1; }, ok, ok});
    EXPECT_EQ(tx.commit().failure, "p prepare: unknown error");
}

TEST(TurnTransaction, CommitsEveryStageInOrder) {
    Names order;
    TurnTransaction tx("turn-2");
    for (const char* name : {"one", "two", "three"}) {
        // If a compensate ran, FAIL would mark the test failed, which proves a clean commit never
        // compensates.
        tx.add_stage(name, [&order, name] { order.push_back(name); }, [] { FAIL() << "compensated"; });
    }
    TurnTransactionResult r = tx.commit();
    EXPECT_EQ(r.status, TransactionStatus::committed);
    EXPECT_EQ(r.applied, (Names{"one", "two", "three"}));
    EXPECT_EQ(order, r.applied);
    EXPECT_EQ(describe_transaction_result(r), "committed");
    trace::FinishedSpan span = last_span("turn.transaction.commit");
    EXPECT_TRUE(span.ok);
    EXPECT_EQ(span.attributes["applied"], 3);

    // Stages added after the commit never run.
    tx.add_stage("late", [&order] { order.push_back("late"); }, nullptr);
    // Once committed, the transaction ignores stages added later: the status stays committed and
    // applied is empty.
    r = tx.commit();
    EXPECT_EQ(r.status, TransactionStatus::committed);
    EXPECT_TRUE(r.applied.empty());
    EXPECT_EQ(order.size(), 3u);

    TurnTransaction empty("turn-3");
    // A transaction with no stages commits and records 0 applied.
    r = empty.commit();
    EXPECT_EQ(r.status, TransactionStatus::committed);
    EXPECT_TRUE(r.applied.empty());
    EXPECT_EQ(last_span("turn.transaction.commit").attributes["applied"], 0);
}

// The finishing steps of a one-shot turn: the answer, the trajectory and the
// run in the session runtime stay consistent with each other when a stage fails.
TEST(TurnTransaction, FinishingATurnLeavesTheRecordsConsistent) {
    struct Case {
        const char* name;
        CompletionCertificate certificate;
        bool trajectory_fails;
        bool committed;
        TurnState run_state;
        Names trajectory;
        std::string error;
    };
    // The last certify_self_turn argument decides whether the runtime accepts the completion. When
    // it does not, complete_turn returns false and the stage throws; trajectory then gets its
    // reconciliation marker and history is cleared, newest first. When the trajectory store fails,
    // the runtime stage never runs and the run stays running.
    const Case cases[] = {
        {"verified turn", certify_self_turn("", "run-1", "cli turn", true, true), false, true,
         TurnState::completed, {"runtime"}, ""},
        {"runtime refuses an unverified answer", certify_self_turn("", "run-1", "cli turn", true, false),
         false, false, TurnState::waiting_for_user, {"runtime", "turn_transaction_reconciliation"},
         "turn finalization transaction failed: runtime: SessionRuntime rejected CLI completion; "
         "applied side effects were compensated"},
        {"trajectory store fails", certify_self_turn("", "run-1", "cli turn", true, true), true, false,
         TurnState::running, {},
         "turn finalization transaction failed: trajectory: trajectory store: disk full; "
         "applied side effects were compensated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRuntime rt("cli", nullptr);
        // The run starts in the running state, as the trajectory-failure case expects.
        const std::string run_id = rt.begin_run("fix the bug", false).run_id;
        std::string answer_text;
        Names trajectory;
        bool outcome_failed = false;
        std::string outcome_error;

        TurnTransaction tx("cli/turn");
        tx.add_stage("canonical_history", [&] { answer_text = "the answer"; }, [&] { answer_text.clear(); });
        tx.add_stage(
            "trajectory",
            [&] {
                if (c.trajectory_fails) throw std::runtime_error("trajectory store: disk full");
                trajectory.push_back("runtime");
            },
            [&] { trajectory.push_back("turn_transaction_reconciliation"); });
        tx.add_stage("runtime",
                     [&] {
                         if (!rt.complete_turn(run_id, c.certificate)) {
                             throw std::runtime_error("SessionRuntime rejected CLI completion");
                         }
                     },
                     nullptr);
        const TurnTransactionResult r = tx.commit();
        if (r.status != TransactionStatus::committed) {
            outcome_failed = true;
            // This builds the error message a caller would report, from the description of the
            // result.
            outcome_error = "turn finalization transaction failed: " + describe_transaction_result(r);
        }

        EXPECT_EQ(r.status == TransactionStatus::committed, c.committed);
        EXPECT_FALSE(r.requires_reconciliation);
        EXPECT_EQ(outcome_failed, !c.committed);
        EXPECT_EQ(outcome_error, c.error);
        EXPECT_EQ(answer_text, c.committed ? "the answer" : "");
        EXPECT_EQ(trajectory, c.trajectory);
        EXPECT_EQ(rt.run(run_id)->state, c.run_state);
        // Completed exactly when the transaction committed.
        EXPECT_EQ(rt.run(run_id)->state == TurnState::completed, c.committed);
    }
}

}  // namespace
}  // namespace vesko::runtime
