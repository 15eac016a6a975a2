/*
 * Tests CancellationToken trees and the stop checks of ExecutionContext. Copies of a token share
 * one state. Cancelling a token marks it and every live descendant with the first reason, then
 * runs each registered callback once, outside any lock. Further cases cover late registration,
 * dead children, callbacks that re-enter tokens or throw, removing callbacks, and races between
 * threads that create children, cancel and remove. The ExecutionContext tests map cancellation,
 * spent budgets and passed deadlines to stop codes and messages, and check that the first recorded
 * stop is kept.
 */
#include "query/cancellation_token.hpp"
#include "query/execution_context.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_start.hpp"

using vesko::runtime::CancellationToken;
using vesko::runtime::ExecutionContext;
using vesko::runtime::ExecutionStop;
using vesko::runtime::RunBudget;

namespace {

// Order in which callbacks ran, shared by every callback of a test.
struct Order {
    // Callbacks append names in the order they ran, so each test can compare the exact sequence.
    std::vector<std::string> seen;
    std::function<void()> note(std::string name) {
        // The lambda captures this, so the Order must outlive every callback made by note.
        return [this, name] { seen.push_back(name); };
    }
};

TEST(CancellationToken, CancelWalksDepthFirstNewestChildFirstWithOneReason) {
    Order order;
    CancellationToken root;
    CancellationToken first = root.child();
    CancellationToken second = root.child();
    CancellationToken grandchild = second.child();
    CancellationToken third = root.child();
    root.on_cancel(order.note("root.a"));
    root.on_cancel(order.note("root.b"));
    first.on_cancel(order.note("first"));
    second.on_cancel(order.note("second"));
    grandchild.on_cancel(order.note("grandchild"));
    third.on_cancel(order.note("third"));

    root.cancel("stop now");

    // The root's own callbacks run first, in registration order. Its children follow newest first,
    // each one depth-first, so second's grandchild runs before first.
    EXPECT_EQ(order.seen, (std::vector<std::string>{"root.a", "root.b", "third", "second",
                                                     "grandchild", "first"}));
    for (const CancellationToken* t : {&root, &first, &second, &grandchild, &third}) {
        EXPECT_TRUE(t->is_cancelled());
        EXPECT_EQ(t->reason(), "stop now");
    }
    // Cancellation is final and the first reason stays; callbacks ran once.
    root.cancel("again");
    second.cancel("other");
    EXPECT_EQ(root.reason(), "stop now");
    EXPECT_EQ(second.reason(), "stop now");
    EXPECT_EQ(order.seen.size(), 6u);
}

TEST(CancellationToken, LateRegistrationDeadChildrenAndCancelledParents) {
    CancellationToken root;
    EXPECT_FALSE(root.is_cancelled());
    // An uncancelled token reports an empty reason.
    EXPECT_EQ(root.reason(), "");
    int live_runs = 0;
    root.on_cancel([&] { ++live_runs; });
    root.on_cancel({});  // an empty callable is never called
    std::optional<CancellationToken> dead = root.child();
    // Destroying the only handle to a child before the parent is cancelled means the parent skips
    // it.
    dead.reset();  // destroyed before the parent is cancelled: skipped
    CancellationToken survivor = root.child();
    EXPECT_EQ(live_runs, 0);

    // Cancelling a child never reaches its parent.
    CancellationToken other_child = root.child();
    other_child.cancel("child only");
    EXPECT_FALSE(root.is_cancelled());

    root.cancel("parent cancelled");
    EXPECT_EQ(live_runs, 1);
    EXPECT_EQ(survivor.reason(), "parent cancelled");
    // A child cancelled on its own keeps its own reason when the parent is cancelled later.
    EXPECT_EQ(other_child.reason(), "child only");

    // On a cancelled token: on_cancel runs at once on this thread; child comes
    // back cancelled with the parent's reason.
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    root.on_cancel([&] { ran_on = std::this_thread::get_id(); });
    // Registering on an already cancelled token runs the callback synchronously on the calling
    // thread.
    EXPECT_EQ(ran_on, caller);
    CancellationToken late = root.child();
    EXPECT_TRUE(late.is_cancelled());
    EXPECT_EQ(late.reason(), "parent cancelled");

    // Copies share one state.
    CancellationToken a;
    // Copying a token copies a handle to shared state, so cancelling either copy cancels both.
    CancellationToken copy = a;
    copy.cancel("via copy");
    EXPECT_EQ(a.reason(), "via copy");
}

TEST(CancellationToken, CallbacksRunOutsideLocksAndMayUseTokens) {
    CancellationToken root;
    CancellationToken other;
    CancellationToken child = root.child();
    std::optional<CancellationToken> made_in_callback;
    bool nested_ran = false;
    // Each of these would deadlock if a callback ran under a token's mutex.
    root.on_cancel([&] {
        // Inside the callback the reason is already set, so the state is updated before callbacks
        // run.
        EXPECT_EQ(root.reason(), "r");
        root.on_cancel([&] { nested_ran = true; });  // already cancelled: runs at once
        made_in_callback = root.child();
        other.cancel("from callback");
    });
    // Cancelling the already cancelled root from a child's callback is a no-op, so the reason
    // stays "r".
    child.on_cancel([&] { root.cancel("ignored"); });
    root.cancel("r");
    EXPECT_TRUE(nested_ran);
    ASSERT_TRUE(made_in_callback.has_value());
    EXPECT_EQ(made_in_callback->reason(), "r");
    EXPECT_EQ(other.reason(), "from callback");
    EXPECT_EQ(root.reason(), "r");
}

TEST(CancellationToken, ThrowingCallbackStopsLaterCallbacksButStatesStayCancelled) {
    CancellationToken root;
    CancellationToken child = root.child();
    bool later_ran = false;
    root.on_cancel([] { throw std::runtime_error("boom"); });
    child.on_cancel([&] { later_ran = true; });
    // The exception leaves cancel(). By then the child is already marked cancelled with reason
    // "x", but its callback never ran.
    EXPECT_THROW(root.cancel("x"), std::runtime_error);
    EXPECT_FALSE(later_ran);
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_EQ(child.reason(), "x");
}

// Threads make children and register callbacks while others cancel the root
// with their own reasons: no child is missed, every callback runs exactly
// once, and the whole tree carries the one reason that won at the root.
TEST(CancellationToken, ConcurrentChildrenCallbacksAndCancelsRace) {
    constexpr int kRounds = 100;
    constexpr int kMakers = 3;
    constexpr int kCancellers = 2;
    constexpr int kPerMaker = 40;
    for (int round = 0; round < kRounds; ++round) {
        CancellationToken root;
        std::atomic<int> go{0};
        std::atomic<int> callback_runs{0};
        std::vector<std::vector<CancellationToken>> made(kMakers);
        std::vector<std::thread> threads;
        for (int m = 0; m < kMakers; ++m) {
            threads.push_back(vesko::spawn_worker_thread("test.maker", [&, m] {
                // Each thread spins until go is set, so that all of them start their work
                // together.
                while (go.load() == 0) {
                }
                for (int i = 0; i < kPerMaker; ++i) {
                    // Odd iterations hang the new child under this maker's previous child,
                    // building deeper chains. made[m] is touched only by thread m, so the vectors
                    // need no lock.
                    CancellationToken parent = (i % 2 == 1 && !made[m].empty()) ? made[m].back() : root;
                    CancellationToken c = parent.child();
                    // A callback registered after the root was cancelled runs at once, so either
                    // way each one must run exactly once.
                    c.on_cancel([&] { callback_runs.fetch_add(1); });
                    made[m].push_back(c);
                }
            }));
        }
        for (int c = 0; c < kCancellers; ++c) {
            threads.push_back(vesko::spawn_worker_thread("test.canceller", [&, c] {
                while (go.load() == 0) {
                }
                root.cancel("reason " + std::to_string(c));
            }));
        }
        go.store(1);
        for (auto& t : threads) t.join();

        // Only one cancel wins at the root, and its reason must reach every child, including those
        // created after it.
        const std::string winner = root.reason();
        ASSERT_TRUE(winner == "reason 0" || winner == "reason 1") << winner;
        for (const auto& list : made) {
            for (const auto& c : list) {
                ASSERT_TRUE(c.is_cancelled()) << "round " << round;
                ASSERT_EQ(c.reason(), winner);
            }
        }
        // 3 makers × 40 children = 120 callbacks, each one run exactly once.
        ASSERT_EQ(callback_runs.load(), kMakers * kPerMaker) << "round " << round;
    }
}

// A registration taken back never runs; one that a cancel took first runs
// exactly once and its removal answers false. Ids of callbacks that ran at
// once (already cancelled) are 0 and remove nothing.
// A long-lived parent keeps no trace of children that died: the next
// child() drops them, while a child still alive stays and is cancelled.
TEST(CancellationToken, DeadChildrenAreDroppedWhenTheNextChildRegisters) {
    CancellationToken parent;
    CancellationToken kept = parent.child();
    // Each passing child is destroyed at the end of its iteration, before the next child() call.
    for (int i = 0; i < 1000; ++i) {
        CancellationToken passing = parent.child();
    }
    // At most kept plus the most recent dead child can remain, because each child() call drops the
    // dead entries before adding its own.
    EXPECT_LE(parent.child_count(), 2u);
    CancellationToken last = parent.child();
    // Registering `last` drops the dead entry, leaving only kept and last.
    EXPECT_EQ(parent.child_count(), 2u);
    parent.cancel("stop");
    EXPECT_EQ(kept.reason(), "stop");
    EXPECT_EQ(last.reason(), "stop");
    // After cancel, the parent keeps no child entries at all.
    EXPECT_EQ(parent.child_count(), 0u);
}

TEST(CancellationToken, RemovedCallbacksNeverRunAndRemovalRacingCancelRunsEachOnce) {
    CancellationToken token;
    std::atomic<int> runs{0};
    const auto kept = token.on_cancel([&] { runs.fetch_add(1); });
    const auto dropped = token.on_cancel([&] { runs.fetch_add(100); });
    // Each registration gets its own id.
    EXPECT_NE(kept, dropped);
    EXPECT_EQ(token.callback_count(), 2u);
    EXPECT_TRUE(token.remove_callback(dropped));
    // An id can be removed only once, and a second removal reports false.
    EXPECT_FALSE(token.remove_callback(dropped));
    EXPECT_EQ(token.callback_count(), 1u);
    token.cancel("stop");
    // Only the kept callback ran, adding 1. The removed one would have added 100.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(token.callback_count(), 0u);
    EXPECT_FALSE(token.remove_callback(kept));
    // On a cancelled token the callback runs at once, and the returned id is 0.
    EXPECT_EQ(token.on_cancel([&] { runs.fetch_add(1); }), 0u);
    EXPECT_EQ(runs.load(), 2);
    // Id 0 never names a registration, so removing it reports false.
    EXPECT_FALSE(token.remove_callback(0));

    constexpr int kRounds = 200;
    constexpr int kPerRound = 64;
    for (int round = 0; round < kRounds; ++round) {
        CancellationToken racing;
        std::vector<std::atomic<int>> ran(kPerRound);
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < kPerRound; ++i) ids.push_back(racing.on_cancel([&ran, i] { ran[i].fetch_add(1); }));
        std::atomic<int> go{0};
        std::vector<char> removed(kPerRound, 0);
        std::thread remover = vesko::spawn_worker_thread("test.remover", [&] {
            while (go.load() == 0) {
            }
            // Each removal result is recorded to compare with whether that callback ran.
            for (int i = 0; i < kPerRound; ++i) removed[i] = racing.remove_callback(ids[i]) ? 1 : 0;
        });
        std::thread canceller = vesko::spawn_worker_thread("test.canceller", [&] {
            while (go.load() == 0) {
            }
            racing.cancel("race");
        });
        go.store(1);
        remover.join();
        canceller.join();
        for (int i = 0; i < kPerRound; ++i) {
            // For each callback, exactly one of two things happens: the removal won and the
            // callback never ran, or the cancel won and it ran once.
            ASSERT_EQ(ran[i].load(), removed[i] ? 0 : 1) << "round " << round << " callback " << i;
        }
        ASSERT_EQ(racing.callback_count(), 0u);
    }
}

// Returns a shared token that is already cancelled with the given reason.
std::shared_ptr<CancellationToken> token_cancelled_with(std::string reason) {
    auto token = std::make_shared<CancellationToken>();
    token->cancel(std::move(reason));
    return token;
}

TEST(ExecutionContext, StopsTable) {
    const std::int64_t now = vesko::runtime::unix_now_ms();
    // Reserving all 10 of 10 leaves this budget exhausted.
    auto spent = RunBudget::make_child(nullptr, 10, 0, 0);
    ASSERT_TRUE(spent->try_reserve(10));
    // This deadline is one second in the past, so the budget is already over it.
    auto past_deadline = RunBudget::make_child(nullptr, 0, 0, now - 1000);
    auto deadline_from_parent = RunBudget::make_child(past_deadline, 0, 0, 0);
    // Its own deadline lies an hour ahead, but it is exhausted through its spent parent.
    auto exhausted_parent_only = RunBudget::make_child(spent, 0, 0, now + 3'600'000);
    auto roomy = RunBudget::make_child(nullptr, 1000, 0, now + 3'600'000);
    struct Row {
        const char* name;
        std::shared_ptr<RunBudget> budget;
        std::shared_ptr<CancellationToken> token;
        bool stopped;
        std::int32_t code;
        std::string message;
    };
    // The rows expect code 6 for cancellation, 3 for a spent budget and 7 for a passed deadline. A
    // cancellation with an empty reason gets the text "execution cancelled", and cancellation is
    // reported ahead of a spent budget.
    const std::vector<Row> rows = {
        {"nothing", nullptr, nullptr, false, 0, ""},
        {"live token, roomy budget", roomy, std::make_shared<CancellationToken>(), false, 0, ""},
        {"cancelled without reason", nullptr, token_cancelled_with(""), true, 6,
         "execution cancelled"},
        {"cancelled with reason", nullptr, token_cancelled_with("parent cancelled"), true, 6,
         "parent cancelled"},
        {"cancel wins over budget", spent, token_cancelled_with("c"), true, 6, "c"},
        {"tokens spent", spent, nullptr, true, 3, "execution budget exhausted"},
        {"own deadline passed", past_deadline, nullptr, true, 7, "execution deadline exceeded"},
        {"deadline taken from parent", deadline_from_parent, nullptr, true, 7,
         "execution deadline exceeded"},
        {"parent exhausted", exhausted_parent_only, nullptr, true, 3,
         "execution budget exhausted"},
    };
    for (const Row& row : rows) {
        // The same limits struct goes in for every row and must come back unchanged from limits().
        ExecutionContext context({25, 100, 4, 3, 3}, row.budget, row.token);
        const ExecutionStop stop = context.check_limits();
        EXPECT_EQ(stop.stopped, row.stopped) << row.name;
        EXPECT_EQ(stop.code, row.code) << row.name;
        EXPECT_EQ(stop.message, row.message) << row.name;
        // check_limits also records its result, so stop() reports the same state afterwards.
        EXPECT_EQ(context.stop().stopped, row.stopped) << row.name;
        EXPECT_EQ(context.limits(), (vesko::runtime::ExecutionLimits{25, 100, 4, 3, 3}));
    }
}

TEST(ExecutionContext, FirstStopIsKept) {
    auto budget = RunBudget::make_child(nullptr, 5, 0, 0);
    auto token = std::make_shared<CancellationToken>();
    ExecutionContext context({}, budget, token);
    // A stop marked not stopped is not recorded.
    EXPECT_FALSE(context.record_stop({false, 9, "not a stop"}).stopped);
    ASSERT_TRUE(budget->try_reserve(5));
    EXPECT_EQ(context.check_limits().code, 3);
    // The condition goes away and a cancellation follows: the first stop stays.
    budget->settle(5, 0);
    EXPECT_FALSE(budget->exhausted(vesko::runtime::unix_now_ms()));
    token->cancel("late");
    // The budget recovered and a cancellation came later, yet check_limits still returns the first
    // stop that was recorded.
    EXPECT_EQ(context.check_limits().code, 3);
    // record_stop returns the stop that is kept, which is the earlier budget stop, not the one
    // just offered.
    const ExecutionStop kept = context.record_stop({true, 6, "other"});
    EXPECT_EQ(kept.code, 3);
    EXPECT_EQ(kept.message, "execution budget exhausted");
}

}  // namespace
