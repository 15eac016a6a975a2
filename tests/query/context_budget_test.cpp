/*
 * Exercises the context budget. Segments are added by name with a kind, and admit() trims them
 * toward a token cap. It uses each kind's priority, protection, offload flag and maximum share,
 * and records one decision per change. An offloaded segment counts as a 24-token stub. text_of
 * gives texts of an exact estimate, so every total can be traced by hand. The tests cover the kind
 * table, the no-cap case, the per-segment share cap, eviction order, pinned and protected
 * segments, replacement by name, copies with the per-kind report, and locator extraction.
 */
#include "query/context_budget.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace vesko::context;

// A text whose estimate is exactly `tokens` (n / 4 + 1).
std::string text_of(std::int64_t tokens) { return std::string(static_cast<std::size_t>((tokens - 1) * 4), 'x'); }

// Returns the first segment with that name, or nullptr once admission has dropped it.
const Segment* find(const ContextBudget& budget, const std::string& name) {
    for (const Segment& s : budget.segments()) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

TEST(ContextBudget, EstimateAndKindTable) {
    // Empty text is 0, not 1. Otherwise 3 chars give 3/4+1 = 1 and 4 chars give 2. text_of(20000)
    // is 79996 chars, which gives 19999 + 1 tokens.
    EXPECT_EQ(estimate_tokens(""), 0);
    EXPECT_EQ(estimate_tokens("abc"), 1);
    EXPECT_EQ(estimate_tokens("abcd"), 2);
    EXPECT_EQ(estimate_tokens(text_of(20000)), 20000);

    // Columns are the numeric kind, its name, priority, whether it is protected, whether it may be
    // offloaded, and its maximum share of the cap. A share of 0 places no per-segment limit.
    struct Row {
        std::int32_t kind;
        const char* name;
        std::int32_t priority;
        bool protected_kind;
        bool offloadable;
        double share;
    } rows[] = {
        {0, "system", 100, true, false, 0}, {1, "rules", 95, true, false, 0},
        {2, "skills", 50, false, true, 0}, {3, "goal", 90, true, false, 0},
        {4, "plan", 75, false, false, 0}, {5, "verified_facts", 80, false, false, 0},
        {6, "open_questions", 70, false, false, 0}, {7, "recent_dialogue", 60, false, true, 0},
        {8, "retrieval", 40, false, true, 0.15}, {9, "tool_result", 30, false, true, 0.10},
        {10, "summary", 85, false, false, 0}, {11, "subagent_report", 55, false, true, 0.20},
        {12, "unknown", 50, false, true, 0}, {-1, "unknown", 50, false, true, 0},
    };
    // Kinds past the table, 12 and -1, get the unknown name and a default policy: priority 50,
    // offloadable, no share.
    for (const Row& row : rows) {
        const auto kind = static_cast<SegmentKind>(row.kind);
        const KindPolicy policy = kind_policy(kind);
        EXPECT_STREQ(segment_kind_name(kind), row.name) << row.kind;
        EXPECT_EQ(policy.priority, row.priority) << row.kind;
        EXPECT_EQ(policy.protected_kind, row.protected_kind) << row.kind;
        EXPECT_EQ(policy.offloadable, row.offloadable) << row.kind;
        EXPECT_DOUBLE_EQ(policy.max_share, row.share) << row.kind;
    }
}

TEST(ContextBudget, NoCapAdmitsEverything) {
    // A zero or negative cap is stored as 0 and turns admission off. Even a 50000-token tool
    // result stays, and no decision or change is counted.
    for (std::int64_t cap : {0, -5}) {
        ContextBudget budget(cap);
        EXPECT_EQ(budget.cap(), 0);
        budget.add_segment(SegmentKind::tool_result, "t", text_of(50000), false);
        AdmissionReport r = budget.admit();
        EXPECT_TRUE(r.fits);
        EXPECT_TRUE(r.decisions.empty());
        EXPECT_EQ(budget.admissions_changed(), 0);
    }
}

TEST(ContextBudget, SingleSegmentCapOffloadsEvenWithinTheCap) {
    // Tool results may take 0.10 of 160000, i.e. 16000 tokens. The 20000-token one is therefore
    // offloaded even though 40100 is far below the cap. The pinned twin is spared, and the
    // 100-token retrieval is under its 24000 limit. After: 40100 - 20000 + 24 = 20124, saving
    // 19976.
    ContextBudget budget(160000);
    budget.add_segment(SegmentKind::tool_result, "big", text_of(20000), false);
    budget.add_segment(SegmentKind::tool_result, "pinned", text_of(20000), true);
    budget.add_segment(SegmentKind::retrieval, "small", text_of(100), false);
    AdmissionReport r = budget.admit();
    ASSERT_EQ(r.decisions.size(), 1u);
    const AdmissionDecision& d = r.decisions[0];
    EXPECT_EQ(d.name, "big");
    EXPECT_EQ(d.action, kActionOffloaded);
    EXPECT_EQ(d.reason, "single-segment cap exceeded");
    EXPECT_EQ(d.tokens_before, 20000);
    EXPECT_EQ(d.tokens_after, 24);
    EXPECT_EQ(r.total_before, 40100);
    EXPECT_EQ(r.total_after, 20124);
    EXPECT_TRUE(r.fits);
    EXPECT_EQ(budget.tokens_saved(), 20000 - 24);
    EXPECT_EQ(budget.offload_count(), 1);
    EXPECT_EQ(budget.admissions_changed(), 1);
    // Without a locator the text stays, it only no longer counts.
    EXPECT_EQ(find(budget, "big")->text.size(), text_of(20000).size());
}

// The total starts at 400 + 500 + 900 + 300 + 20 = 2120 against 1000. The lowest priority goes
// first, and within a priority the biggest segment. Dropping the result leaves 2100, offloading
// d900 gives 1224, and offloading d500 gives 748, which fits. The summary at priority 85 is never
// reached.
TEST(ContextBudget, BudgetAdmissionEvictsLowestPriorityBiggestFirst) {
    ContextBudget budget(1000);
    budget.add_segment(SegmentKind::system, "system", text_of(400), true);
    budget.add_segment(SegmentKind::recent_dialogue, "d500", text_of(500), false);
    budget.add_segment(SegmentKind::recent_dialogue, "d900", text_of(900), false);
    budget.add_segment(SegmentKind::summary, "summary", text_of(300), false);
    budget.add_segment(SegmentKind::tool_result, "tiny-result", text_of(20), false);
    AdmissionReport r = budget.admit();
    // tool_result (30) first: 20 tokens is not above its stub, so it is dropped.
    ASSERT_GE(r.decisions.size(), 3u);
    EXPECT_EQ(r.decisions[0].name, "tiny-result");
    EXPECT_EQ(r.decisions[0].action, kActionDropped);
    EXPECT_EQ(r.decisions[0].tokens_after, 0);
    // Then dialogue (60), the 900-token one first.
    EXPECT_EQ(r.decisions[1].name, "d900");
    EXPECT_EQ(r.decisions[1].action, kActionOffloaded);
    EXPECT_EQ(r.decisions[1].reason, "budget admission");
    EXPECT_EQ(r.decisions[2].name, "d500");
    EXPECT_EQ(r.decisions[2].action, kActionOffloaded);
    // 400 + 24 + 24 + 300 fits: the summary stays.
    EXPECT_EQ(r.decisions.size(), 3u);
    EXPECT_TRUE(r.fits);
    EXPECT_EQ(r.total_after, 748);
    EXPECT_EQ(r.dropped, 1);
    EXPECT_EQ(r.offloaded, 2);
    EXPECT_EQ(find(budget, "tiny-result"), nullptr);
}

TEST(ContextBudget, OffloadedThenDroppedAndSummaryDroppedWhole) {
    // 90 + 50 + 60 = 200 against 100. Dialogue, the lowest priority, is offloaded to 24 (174),
    // then picked again and dropped (150). The summary cannot be offloaded, so it is dropped whole
    // (90). The protected goal stays.
    ContextBudget budget(100);
    budget.add_segment(SegmentKind::goal, "goal", text_of(90), false);
    budget.add_segment(SegmentKind::recent_dialogue, "dialogue", text_of(50), false);
    budget.add_segment(SegmentKind::summary, "summary", text_of(60), false);
    AdmissionReport r = budget.admit();
    ASSERT_EQ(r.decisions.size(), 3u);
    EXPECT_EQ(r.decisions[0].name, "dialogue");
    EXPECT_EQ(r.decisions[0].action, kActionOffloaded);
    EXPECT_EQ(r.decisions[1].name, "dialogue");  // chosen again: dropped at its stub size
    EXPECT_EQ(r.decisions[1].action, kActionDropped);
    EXPECT_EQ(r.decisions[1].tokens_before, 24);
    EXPECT_EQ(r.decisions[2].name, "summary");
    EXPECT_EQ(r.decisions[2].action, kActionDropped);
    EXPECT_EQ(r.decisions[2].tokens_before, 60);
    EXPECT_TRUE(r.fits);
    ASSERT_EQ(budget.segments().size(), 1u);
    EXPECT_EQ(budget.segments()[0].name, "goal");
}

TEST(ContextBudget, ProtectedAndPinnedSurviveAndTheBudgetReportsNotFitting) {
    // 80 + 30 + 40 + 10 = 160. Only the plan is neither protected nor pinned, and as it is not
    // offloadable it is dropped. That leaves 150, above the cap, so admit reports fits false
    // rather than touching protected or pinned segments.
    ContextBudget budget(100);
    budget.add_segment(SegmentKind::system, "system", text_of(80), false);
    budget.add_segment(SegmentKind::rules, "rules", text_of(30), false);
    budget.add_segment(SegmentKind::tool_result, "pinned", text_of(40), true);
    budget.add_segment(SegmentKind::plan, "plan", text_of(10), false);
    AdmissionReport r = budget.admit();
    EXPECT_FALSE(r.fits);
    EXPECT_EQ(r.total_after, 150);
    ASSERT_EQ(r.decisions.size(), 1u);
    EXPECT_EQ(r.decisions[0].name, "plan");
    EXPECT_EQ(budget.segments().size(), 3u);

    // A second admission continues from that state and changes nothing.
    AdmissionReport again = budget.admit();
    EXPECT_TRUE(again.decisions.empty());
    // The empty second pass leaves the change count at 1.
    EXPECT_EQ(budget.admissions_changed(), 1);
}

TEST(ContextBudget, ReplacingASegmentKeepsItsPlaceAndClearsOffloaded) {
    // With a cap of 1000 a tool result may take 100 tokens, so the 200-token a is offloaded by the
    // share cap before it is replaced.
    ContextBudget budget(1000);
    budget.add_segment(SegmentKind::tool_result, "a", text_of(200), false);
    budget.add_segment(SegmentKind::plan, "b", "plan", false);
    budget.admit();
    ASSERT_TRUE(find(budget, "a")->offloaded);
    // Re-adding under the same name replaces the segment in its slot. Kind, pinned flag and text
    // are new, offloaded is reset, and the locator is read from the new text.
    budget.add_segment(SegmentKind::recent_dialogue, "a", "new text artifact_locator: loc-1\n", true);
    ASSERT_EQ(budget.segments().size(), 2u);
    const Segment& a = budget.segments()[0];
    EXPECT_EQ(a.name, "a");
    EXPECT_FALSE(a.offloaded);
    EXPECT_TRUE(a.pinned);
    EXPECT_EQ(a.kind, SegmentKind::recent_dialogue);
    EXPECT_EQ(a.locator, "loc-1");
}

TEST(ContextBudget, CopiesAreIndependentAndReportCountsPerKind) {
    // A cap of 100 lets a tool result take 10 tokens. t1, far over that, is offloaded; t2 at 5 is
    // not; and the kind outside the table has no share limit.
    ContextBudget budget(100);
    budget.add_segment(SegmentKind::system, "s", text_of(10), true);
    budget.add_segment(SegmentKind::tool_result, "t1", "result artifact_locator: store/1\nbody" + text_of(200), false);
    budget.add_segment(SegmentKind::tool_result, "t2", text_of(5), false);
    budget.add_segment(static_cast<SegmentKind>(40), "odd", text_of(3), false);

    // The copy owns its own segments, so admitting it leaves the original unoffloaded and its
    // change count at 0.
    ContextBudget copy = budget;
    AdmissionReport r = copy.admit();
    EXPECT_EQ(r.decisions[0].name, "t1");
    EXPECT_EQ(r.decisions[0].locator, "store/1");
    EXPECT_TRUE(find(copy, "t1")->text.empty());  // named artifact: text released
    EXPECT_FALSE(find(budget, "t1")->offloaded);
    EXPECT_EQ(budget.admissions_changed(), 0);

    BudgetReport report = copy.report();
    // used sums the current counts: system 10, t1's 24-token stub, t2's 5 and the odd kind's 3.
    EXPECT_EQ(report.used, 10 + 24 + 5 + 3);
    ASSERT_EQ(report.kinds.size(), 2u);  // the kind outside the table has no row
    EXPECT_EQ(report.kinds[0].kind, 0);
    EXPECT_EQ(report.kinds[1].kind, 9);
    EXPECT_EQ(report.kinds[1].tokens, 24 + 5);
    EXPECT_EQ(report.kinds[1].segments, 2);
    EXPECT_EQ(report.kinds[1].offloaded, 1);
    EXPECT_EQ(report.offload_count, 1);
}

TEST(ContextBudget, ArtifactLocatorTable) {
    // Whitespace after the colon is skipped. The locator ends at a line feed, a carriage return or
    // an escaped \n inside JSON text. Only the first marker counts, and the rest of its line is
    // kept even when it holds another marker.
    struct Case {
        const char* text;
        const char* locator;
    } cases[] = {
        {"x artifact_locator: abc\nrest", "abc"},
        {"x artifact_locator:\t  abc\r\nrest", "abc"},
        {"{\"c\":\"artifact_locator: abc\\nmore\"}", "abc"},
        {"artifact_locator: to-the-end", "to-the-end"},
        {"artifact_locator:", ""},             // 17 bytes, nothing after it
        {"artifact_locato:", ""},              // 16 bytes
        {"no locator in this text at all", ""},
        {"a artifact_locator: one artifact_locator: two", "one artifact_locator: two"},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_artifact_locator(c.text), c.locator) << c.text;
}

}  // namespace
