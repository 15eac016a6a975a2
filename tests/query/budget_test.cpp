/*
 * Tests RunBudget, a chain of token, cost and deadline counters in which a child passes each
 * reservation, settlement and cost up to all of its ancestors. The cases cover the default budget
 * with no limits, the exact limit boundary, a reservation that lands in every ancestor or in none,
 * cost booked along the chain, deadlines narrowed by the parent, and many threads sharing one
 * root. Counters are set through the budget's own operations rather than written directly.
 */
#include "query/run_budget.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_start.hpp"

using vesko::runtime::RunBudget;

namespace {

// A budget with the given counters, reached through its own operations.
std::shared_ptr<RunBudget> budget_with(std::shared_ptr<RunBudget> parent, std::int64_t limit,
                                       std::int64_t used, std::int64_t reserved) {
    // Reserving used+reserved and then settling `used` of it leaves the wanted counters. For 60
    // and 30, reserve 90, then settle(60, 60) releases 60 and books 60 as used, leaving 60 used
    // and 30 reserved.
    auto b = RunBudget::make_child(std::move(parent), limit, 0, 0);
    EXPECT_TRUE(b->try_reserve(used + reserved));
    b->settle(used, used);
    return b;
}

TEST(RunBudget, DefaultNeverRunsOut) {
    // A budget built with no arguments has no limits and no parent, so huge reservations,
    // settlements and costs never exhaust it.
    RunBudget b;
    EXPECT_TRUE(b.try_reserve(1'000'000'000));
    b.settle(0, 1'000'000'000'000);
    b.book_cost(1'000'000'000);
    EXPECT_FALSE(b.exhausted(vesko::runtime::unix_now_ms()));
    EXPECT_EQ(b.parent(), nullptr);
}

TEST(RunBudget, ReserveUpToTheLimitExactly) {
    auto b = budget_with(nullptr, 100, 60, 30);
    ASSERT_EQ(b->used_tokens(), 60);
    ASSERT_EQ(b->reserved_tokens(), 30);
    // 60 used + 30 reserved + 11 = 101 is over the limit of 100, so the call fails and the
    // reserved count stays at 30.
    EXPECT_FALSE(b->try_reserve(11));
    EXPECT_EQ(b->reserved_tokens(), 30);
    EXPECT_FALSE(b->exhausted(0));
    // 60 + 30 + 10 = 100 lands exactly on the limit and is accepted.
    EXPECT_TRUE(b->try_reserve(10));
    EXPECT_EQ(b->reserved_tokens(), 40);
    EXPECT_TRUE(b->exhausted(0));  // a limit exactly reached counts
    EXPECT_FALSE(b->try_reserve(1));
    // A zero reservation still succeeds on a budget that is already exhausted.
    EXPECT_TRUE(b->try_reserve(0));
}

TEST(RunBudget, ChainReservesEverywhereOrNowhere) {
    auto root = RunBudget::make_child(nullptr, 100, 0, 0);
    auto mid = RunBudget::make_child(root, 0, 0, 0);  // no limit of its own
    auto leaf = RunBudget::make_child(mid, 50, 0, 0);

    // A negative amount is refused and reserves nothing anywhere in the chain.
    EXPECT_FALSE(leaf->try_reserve(-1));
    for (const auto& b : {root, mid, leaf}) EXPECT_EQ(b->reserved_tokens(), 0);

    ASSERT_TRUE(leaf->try_reserve(40));
    for (const auto& b : {root, mid, leaf}) EXPECT_EQ(b->reserved_tokens(), 40);

    // The leaf has room for 10 more, the root does not once a sibling spends.
    auto sibling = RunBudget::make_child(root, 0, 0, 0);
    ASSERT_TRUE(sibling->try_reserve(55));
    // The leaf alone would allow 40 + 10 = 50, but the root would reach 95 + 10 = 105 > 100. The
    // whole reservation fails, so the leaf and mid keep 40 and nothing is half-applied.
    EXPECT_FALSE(leaf->try_reserve(10));
    EXPECT_EQ(leaf->reserved_tokens(), 40);
    EXPECT_EQ(mid->reserved_tokens(), 40);
    EXPECT_EQ(root->reserved_tokens(), 95);

    // Settling releases and books in every ancestor, each floored at 0.
    sibling->settle(55, 0);
    // The root's reserved count is 40 once the sibling releases its 55. Releasing 50 from 40
    // floors at 0 everywhere, and the 20 booked tokens show up in each ancestor.
    leaf->settle(50, 20);
    for (const auto& b : {root, mid, leaf}) {
        EXPECT_EQ(b->reserved_tokens(), 0);
        EXPECT_EQ(b->used_tokens(), 20);
    }
    // Negative figures count as 0.
    leaf->settle(-5, -5);
    EXPECT_EQ(root->used_tokens(), 20);
    EXPECT_EQ(root->reserved_tokens(), 0);
}

TEST(RunBudget, ExhaustedThroughAncestorsAndCost) {
    auto parent = budget_with(nullptr, 10, 10, 0);
    auto child = RunBudget::make_child(parent, 0, 0, 0);
    // The child has no limit and nothing used, yet it reports exhausted because its parent has
    // used 10 of its 10.
    EXPECT_TRUE(child->exhausted(0));
    EXPECT_EQ(child->used_tokens(), 0);

    // Cost is booked along the chain and stops a cost-limited ancestor.
    auto cost_root = RunBudget::make_child(nullptr, 0, 1'000, 0);
    auto cost_leaf = RunBudget::make_child(cost_root, 0, 0, 0);
    cost_leaf->settle(0, 0, 600);
    EXPECT_FALSE(cost_leaf->exhausted(0));
    // 600 + 400 = 1,000 reaches the root's cost limit exactly. Both the leaf's and the root's
    // counters carry the full 1,000.
    cost_leaf->book_cost(400);
    EXPECT_EQ(cost_root->used_cost_micros(), 1'000);
    EXPECT_EQ(cost_leaf->used_cost_micros(), 1'000);
    EXPECT_TRUE(cost_root->exhausted(0));
    EXPECT_TRUE(cost_leaf->exhausted(0));
    // A negative cost is ignored and leaves the counter at 1,000.
    cost_leaf->book_cost(-50);
    EXPECT_EQ(cost_root->used_cost_micros(), 1'000);
}

TEST(RunBudget, DeadlinesNarrowedByTheParent) {
    constexpr std::int64_t D = 1'700'000'000'000;
    auto with_deadline = RunBudget::make_child(nullptr, 0, 0, D);
    auto without = RunBudget::make_child(nullptr, 0, 0, 0);
    struct Row {
        const char* name;
        std::shared_ptr<RunBudget> parent;
        std::int64_t own;
        std::int64_t expected;
    };
    // The child's deadline is the earlier of its own and its parent's. A zero or negative deadline
    // of its own counts as none, and a parent without one leaves the child's as it is.
    const std::vector<Row> rows = {
        {"none takes the parent's", with_deadline, 0, D},
        {"negative takes the parent's", with_deadline, -7, D},
        {"later gives way", with_deadline, D + 1, D},
        {"earlier stays", with_deadline, D - 1, D - 1},
        {"parent without one leaves it", without, D + 5, D + 5},
        {"standalone keeps its own", nullptr, D + 9, D + 9},
    };
    for (const Row& row : rows) {
        auto child = RunBudget::make_child(row.parent, 0, 0, row.own);
        EXPECT_EQ(child->deadline_unix_ms(), row.expected) << row.name;
        EXPECT_EQ(child->parent(), row.parent) << row.name;
    }
    auto child = RunBudget::make_child(with_deadline, 0, 0, 0);
    EXPECT_FALSE(child->exhausted(D - 1));
    // The deadline counts as passed once the clock equals it, so D itself is exhausted and D - 1
    // is not.
    EXPECT_TRUE(child->exhausted(D));
}

// Children of one parent reserve and settle from many threads: the chain
// never over-commits the shared limit and ends balanced.
TEST(RunBudget, ConcurrentChainNeverOvercommits) {
    constexpr std::int64_t kLimit = 1000;
    // Four leaves of up to 300 each could ask for 1,200 together, so the root's limit of 1,000
    // really binds under contention.
    auto root = RunBudget::make_child(nullptr, kLimit, 0, 0);
    std::atomic<bool> overcommitted{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(vesko::spawn_worker_thread("test.budget", [&, t] {
            auto leaf = RunBudget::make_child(RunBudget::make_child(root, 0, 0, 0), 300, 0, 0);
            for (int i = 0; i < 3000; ++i) {
                // Requests cycle from 1 to 97 tokens, and the offset t keeps the threads out of
                // step.
                const std::int64_t n = 1 + (i + t) % 97;
                if (leaf->try_reserve(n)) {
                    // Right after a successful reservation, the root's reserved plus used must
                    // still be within the limit, or the chain admitted more than it had.
                    if (root->reserved_tokens() + root->used_tokens() > kLimit) overcommitted = true;
                    // Releasing all n and booking nothing is what lets the root end at 0 reserved
                    // and 0 used.
                    leaf->settle(n, 0);
                }
            }
        }));
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overcommitted.load());
    EXPECT_EQ(root->reserved_tokens(), 0);
    EXPECT_EQ(root->used_tokens(), 0);
}

}  // namespace
