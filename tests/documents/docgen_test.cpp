// The document pipeline: shingles checked against xxhsum, every gate rule at
// its limit, retries, the fingerprint store across sections, and the counts
// and spans of a run, and where each knowledge record is placed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/span.hpp"
#include "documents/docgen.hpp"
#include "run_command.hpp"

namespace dg = vesko::docgen;
namespace vt = vesko::testing;

namespace {

// Pipes the text through printf %s into xxhsum, so a '%' in the text is not read as a format. The
// 16 hex digits after "= " are returned. ADD_FAILURE marks the test failed but lets it go on, and
// the empty result then fails the caller's comparison.
std::string xxh3_of(const std::string& text) {
    const auto r = vt::run_command("printf %s " + vt::sh_quote(text) + " | xxhsum -H3 -");
    if (r.status != 0) ADD_FAILURE() << "xxhsum -H3 is needed (package xxhash, scripts/setup.sh)";
    // "XXH3 (stdin) = <16 hex digits>"
    const auto eq = r.out.find("= ");
    // Output without "= " gives an empty string instead of throwing from substr.
    return eq == std::string::npos ? std::string() : r.out.substr(eq + 2, 16);
}

// Formats the hash as 16 zero-padded lower-case hex digits, the same form xxhsum prints. The
// buffer has room for 16 digits plus the terminator.
std::string hex16(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Builds a Pipeline whose retriever ignores topic and k and whose drafter ignores spec and
// attempt. Every retrieval and every draft attempt therefore returns the same fixed values. The
// lambdas capture by value, so they keep their own copies after this function returns.
dg::Pipeline fixed_draft_pipeline(std::vector<dg::Knowledge> knowledge, dg::SectionDraft draft,
                                  dg::PipelineOptions options = {}) {
    return dg::Pipeline([knowledge](const std::string&, std::uint32_t) { return knowledge; },
                        [draft](const dg::SectionSpec&, const std::vector<dg::Knowledge>&, std::int32_t) {
                            return draft;
                        },
                        options);
}

using vesko::trace::FinishedSpan;

// Copies the finished spans with the given name while holding the recorder's mutex, so the caller
// can inspect them without the lock. The recorder is a process-wide singleton that keeps spans
// from earlier tests too. Callers therefore pick their span by an attribute rather than by
// position or count.
std::vector<FinishedSpan> take_spans(const std::string& name) {
    auto& recorder = vesko::trace::SpanRecorder::instance();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    std::vector<FinishedSpan> out;
    for (const auto& s : recorder.spans) {
        if (s.name == name) out.push_back(s);
    }
    return out;
}

}  // namespace

// Tokens are split on any byte that is not an ASCII letter or digit. Each shingle is the XXH3 hash
// of n consecutive tokens, each followed by one blank. The expected values come from the external
// xxhsum tool rather than from the library under test.
TEST(DocgenShingles, MatchXxhsumOverBlankTerminatedTokenRuns) {
    // Tokens are lower-cased runs of ASCII letters and digits; any other byte
    // (punctuation, each byte of "é") ends a token.
    EXPECT_EQ(dg::keyword_tokens("Retry-Policy, caf\xC3\xA9 v2!"),
              (std::vector<std::string>{"retry", "policy", "caf", "v2"}));

    // "A b, c. D e" gives the five tokens a b c d e, so size 4 yields 5 - 4 + 1 = 2 shingles.
    const auto five = dg::shingle_hashes("A b, c. D e", 4);
    ASSERT_EQ(five.size(), 2u);
    EXPECT_EQ(hex16(five[0]), xxh3_of("a b c d "));
    EXPECT_EQ(hex16(five[1]), xxh3_of("b c d e "));

    // With fewer tokens than n, one shingle covers all tokens rather than none.
    const auto short_text = dg::shingle_hashes("one two three", 4);
    ASSERT_EQ(short_text.size(), 1u);
    EXPECT_EQ(hex16(short_text[0]), xxh3_of("one two three "));

    // Text with no tokens at all yields no shingles.
    EXPECT_TRUE(dg::shingle_hashes("--- !!", 4).empty());
    EXPECT_EQ(dg::shingle_hashes("a b c", 0).size(), 3u);  // n below 1 counts as 1
    // Seven tokens with size 4 gives 7 - 4 + 1 = 4 shingles, so windows overlap by one token step.
    EXPECT_EQ(dg::shingle_hashes("t1 t2 t3 t4 t5 t6 t7", 4).size(), 4u);
}

// same_word matches forms that share a stem, but refuses short words and words that only share a
// prefix. place_knowledge returns one list per section, holding the indices of the knowledge
// records placed under it.
TEST(DocgenPlacement, EachRecordGoesUnderTheSectionItFitsBest) {
    EXPECT_TRUE(dg::same_word("retry", "retries"));
    EXPECT_TRUE(dg::same_word("install", "installation"));
    EXPECT_FALSE(dg::same_word("using", "usage"));
    EXPECT_FALSE(dg::same_word("cat", "cats"));  // too short to stem
    EXPECT_FALSE(dg::same_word("format", "forward"));
    // The topic falls back to the heading when none is given.
    const auto spec = [](std::string heading, std::string topic = {}) {
        dg::SectionSpec s;
        s.heading = std::move(heading);
        s.topic = topic.empty() ? s.heading : std::move(topic);
        return s;
    };
    struct Row {
        const char* name;
        std::vector<dg::SectionSpec> sections;
        std::vector<dg::Knowledge> knowledge;
        std::vector<std::vector<std::size_t>> placed;
    };
    // Case "a title word counts twice": record a scores 2 for "cache" in its title plus 1 in its
    // text, so Cache wins 3 to 2. Record b scores 2 for Tuning against 1 for Cache. Case
    // "unmatched records fill empty sections": x and y fill Overview and Details in order. z then
    // finds no empty section and appears in no list. Case "no sections": the result is an empty
    // list.
    const std::vector<Row> rows = {
        {"by words of another form",
         {spec("Installation"), spec("Usage")},
         {{"u", "Using it", "prints its usage"}, {"i", "Install", "run make install"}},
         {{1}, {0}}},
        {"a title word counts twice",
         {spec("Cache"), spec("Tuning")},
         {{"a", "Cache tuning", "the cache"}, {"b", "Tuning", "cache sizes"}},
         {{0}, {1}}},
        {"common words tell nothing",
         {spec("The retry"), spec("The backoff")},
         {{"r", "", "and the retry"}, {"b", "", "the backoff and"}},
         {{0}, {1}}},
        {"the earliest section on a tie", {spec("Cache"), spec("Cache again")}, {{"c", "", "cache"}}, {{0}, {}}},
        {"unmatched records fill empty sections in order",
         {spec("Overview"), spec("Retry"), spec("Details")},
         {{"x", "", "first words"}, {"r", "", "retries"}, {"y", "", "second words"}, {"z", "", "third words"}},
         {{0}, {1}, {2}}},
        {"no sections", {}, {{"x", "", "words"}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // SCOPED_TRACE labels any failure with the row's name.
        EXPECT_EQ(dg::place_knowledge(row.sections, row.knowledge), row.placed);
    }
}

// Worked example: "a b c d a b c d" with size 4 gives 5 shingles. Only the last, abcd, repeats an
// earlier one, so the ratio is 1/5 = 0.2. In {7,7,7,8}, two of the four entries repeat, giving
// 0.5. A lone shingle gives 0.
TEST(DocgenShingles, RepetitionRatioCountsRepeatsAmongAllShingles) {
    EXPECT_DOUBLE_EQ(dg::repetition_ratio(dg::shingle_hashes("a b c d a b c d", 4)), 0.2);
    EXPECT_DOUBLE_EQ(dg::repetition_ratio(dg::shingle_hashes("one two three", 4)), 0.0);
    EXPECT_DOUBLE_EQ(dg::repetition_ratio({7}), 0.0);
    EXPECT_DOUBLE_EQ(dg::repetition_ratio({7, 7, 7, 8}), 0.5);
}

// Each row drives check_section alone. The rows show the limits: a body of 40 bytes is the
// shortest that passes. A repetition ratio of exactly 0.5 passes, since only a ratio above it
// fails. The topic must match a body token as a whole word, ignoring case, with no stemming. A
// missing heading also clears on_topic. passed is true exactly when there are no findings.
TEST(DocgenGate, EachRuleAtItsLimit) {
    const std::vector<dg::Knowledge> kb = {{"k1", "Retries", "text"}};
    const std::string forty(40, 'x');
    struct Row {
        const char* name;
        std::string heading;
        std::string body;
        std::vector<std::string> citations;
        std::vector<dg::Knowledge> knowledge;
        std::string topic;
        std::uint32_t shingle_size;
        std::vector<std::string> findings;
        bool grounded;
        bool on_topic;
    };
    // In the repetition rows, the trailing dashes add length but no tokens. "r r r r r r b c d"
    // has five repeats among nine single-token shingles, which is 0.555556.
    const std::vector<Row> rows = {
        {"passes_at_forty_bytes", "H", forty, {"k1"}, kb, "", 4, {}, true, true},
        {"thirty_nine_bytes_too_short", "H", forty.substr(1), {"k1"}, kb, "", 4,
         {"section too short (39 chars)"}, true, true},
        {"unknown_citation", "H", forty, {"k1", "k9"}, kb, "", 4, {"ungrounded citation: k9"}, false, true},
        {"no_citation_with_grounding", "H", forty, {}, kb, "", 4, {"no citations despite available grounding"}, false,
         true},
        {"no_citation_without_grounding", "H", forty, {}, {}, "", 4, {}, true, true},
        // Shingle size 1: "a a b b" repeats 2 of 4 tokens, exactly the limit.
        {"repetition_half_passes", "H", "a a b b " + std::string(40, '-'), {"k1"}, kb, "", 1, {}, true, true},
        {"repetition_above_limit", "H", "r r r r r r b c d " + std::string(40, '-'), {"k1"}, kb, "", 1,
         {"intra-section repetition ratio 0.555556 exceeds 0.500000"}, true, true},
        {"missing_heading", "", forty, {"k1"}, kb, "", 4, {"missing heading"}, true, false},
        {"topic_words_match_whole", "H", "Retries happen often; policies are written down here.", {"k1"}, kb,
         "Retry policy", 4, {"off-topic: no topic keyword in body"}, true, false},
        {"topic_word_found_case_blind", "H", "The RETRY loop runs until it gives up for good.", {"k1"}, kb,
         "Retry policy", 4, {}, true, true},
        {"topic_without_words_always_fails", "H", forty + " ok", {"k1"}, kb, "!!", 4,
         {"off-topic: no topic keyword in body"}, true, false},
    };
    for (const Row& row : rows) {
        dg::PipelineOptions options;
        options.shingle_size = row.shingle_size;
        // Both callbacks are null because check_section drafts and retrieves nothing itself.
        dg::Pipeline pipeline(nullptr, nullptr, options);
        dg::SectionDraft draft{"1", row.heading, row.body, row.citations};
        // An empty topic in most rows means no topic finding can arise.
        dg::SectionSpec spec{"1", "H", row.topic, 1};
        const dg::GateReport report = pipeline.check_section(draft, spec, row.knowledge);
        EXPECT_EQ(report.findings, row.findings) << row.name;
        EXPECT_EQ(report.passed, row.findings.empty()) << row.name;
        EXPECT_EQ(report.grounded, row.grounded) << row.name;
        EXPECT_EQ(report.on_topic, row.on_topic) << row.name;
    }
}

// The retriever runs once per section, not once per attempt. The drafter gets attempt numbers from
// 0, and default options allow three attempts. When every attempt fails, the last draft is kept
// and the section is marked for review.
TEST(DocgenPipeline, RetriesUpToTheLimitThenMarksForReview) {
    std::vector<std::int32_t> attempts_seen;
    int retrievals = 0;
    dg::Pipeline pipeline(
        [&](const std::string& topic, std::uint32_t k) {
            ++retrievals;
            EXPECT_EQ(topic, "widgets");
            EXPECT_EQ(k, 6u);
            return std::vector<dg::Knowledge>{{"w1", "Widgets", "all about widgets"}};
        },
        [&](const dg::SectionSpec& spec, const std::vector<dg::Knowledge>&, std::int32_t attempt) {
            attempts_seen.push_back(attempt);
            // Always too short; the attempt number shows which draft is kept.
            return dg::SectionDraft{"ignored", "", "widgets draft " + std::to_string(attempt), {"w1"}};
        },
        dg::PipelineOptions{});
    const dg::SectionResult r = pipeline.run_section({"s1", "Widgets", "widgets", 2});
    EXPECT_EQ(retrievals, 1);
    EXPECT_EQ(attempts_seen, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(r.attempts, 3);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.needs_review);
    EXPECT_EQ(r.id, "s1");
    EXPECT_EQ(r.heading, "Widgets");  // an empty draft heading takes the spec's
    EXPECT_EQ(r.body, "widgets draft 2");
    EXPECT_EQ(r.findings, (std::vector<std::string>{"section too short (15 chars)"}));

    // A max_retries of -1 allows no attempt at all. The result has zero attempts, an empty body,
    // and is not passed.
    dg::PipelineOptions none;
    none.max_retries = -1;
    auto no_drafts = fixed_draft_pipeline({}, {"", "H", std::string(50, 'x'), {}}, none);
    const dg::SectionResult n = no_drafts.run_section({"s1", "H", "", 1});
    EXPECT_EQ(n.attempts, 0);
    EXPECT_TRUE(n.body.empty());
    EXPECT_FALSE(n.passed);
    EXPECT_TRUE(n.needs_review);
}

// Only accepted sections add their shingles to the store used for the cross-section duplicate
// check. Section 2 repeats section 1 exactly, giving ratio 1.0 against the 0.4 limit. Since the
// drafter keeps returning the same text, section 2 uses all three attempts. doc.chars sums only
// the bodies of accepted sections 1 and 4.
TEST(DocgenPipeline, AcceptedSectionsAloneFeedTheDuplicateCheck) {
    const std::string first = "Exponential backoff doubles the wait between attempts and adds jitter.";
    const std::string other = "Circuit breakers stop calls to a failing service until it recovers again.";
    struct Step {
        std::string body;
        std::string topic;
    };
    // 1 accepted; 2 copies 1 (rejected); 3 is off-topic (rejected); 4 reuses
    // the rejected text of 3 and passes, since rejected text is not remembered.
    const std::vector<Step> steps = {{first, "backoff"}, {first, "backoff"}, {other, "zebra"}, {other, "breakers"}};
    dg::Pipeline pipeline(nullptr,
                          [&](const dg::SectionSpec& spec, const std::vector<dg::Knowledge>&, std::int32_t) {
                              // Spec ids are 1-based and select the body. With a null retriever
                              // there is no grounding, so the empty citation list raises no
                              // finding.
                              return dg::SectionDraft{"", spec.heading, steps[std::stoul(spec.id) - 1].body, {}};
                          },
                          dg::PipelineOptions{});
    std::vector<dg::SectionSpec> specs;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        specs.push_back({std::to_string(i + 1), "Heading", steps[i].topic, 1});
    }
    std::vector<std::string> seen;
    // The callback is called once per section, in spec order.
    const dg::DocumentResult doc =
        pipeline.run("Guide", specs, [&](const dg::SectionResult& r) { seen.push_back(r.id); });
    ASSERT_EQ(doc.sections.size(), 4u);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_TRUE(doc.sections[0].accepted);
    EXPECT_FALSE(doc.sections[1].accepted);
    EXPECT_DOUBLE_EQ(doc.sections[1].duplicate_ratio, 1.0);
    EXPECT_EQ(doc.sections[1].findings,
              (std::vector<std::string>{"cross-section duplicate ratio 1.000000 exceeds 0.400000"}));
    EXPECT_EQ(doc.sections[1].attempts, 3);
    EXPECT_FALSE(doc.sections[2].accepted);
    EXPECT_TRUE(doc.sections[3].accepted);
    EXPECT_DOUBLE_EQ(doc.sections[3].duplicate_ratio, 0.0);
    EXPECT_EQ(doc.accepted, 2u);
    EXPECT_EQ(doc.needs_review, 2u);
    EXPECT_EQ(doc.chars, first.size() + other.size());

    // A later run on the same pipeline still knows the accepted sections.
    const dg::DocumentResult again = pipeline.run("Again", {specs[0]}, {});
    EXPECT_EQ(again.accepted, 0u);
}

// The run span records the title and the section, accepted and needs_review counts. Each section
// span records its heading, attempts and body length.
TEST(DocgenPipeline, RunSpanCarriesTheCounts) {
    const std::vector<std::string> bodies = {
        "Alpha sections explain the first idea of the guide in full.",
        "Beta sections describe a second and quite different matter.",
        "Gamma sections close the guide with a summary of the rest."};
    dg::Pipeline pipeline(nullptr,
                          [&](const dg::SectionSpec& spec, const std::vector<dg::Knowledge>&, std::int32_t) {
                              // Here ids are 0-based indexes into bodies. The empty draft heading
                              // takes the spec's heading, which the span search below relies on.
                              return dg::SectionDraft{"", "", bodies[std::stoul(spec.id)], {}};
                          },
                          dg::PipelineOptions{});
    const dg::DocumentResult doc =
        pipeline.run("Span title", {{"0", "A", "alpha", 1}, {"1", "B", "beta", 1}, {"2", "C", "gamma", 1}}, {});
    EXPECT_EQ(doc.accepted, 3u);
    EXPECT_EQ(doc.needs_review, 0u);
    EXPECT_EQ(doc.chars, bodies[0].size() + bodies[1].size() + bodies[2].size());

    const auto runs = take_spans("docgen.run");
    auto it = std::find_if(runs.begin(), runs.end(),
                           [](const FinishedSpan& s) { return s.attributes.value("title", "") == "Span title"; });
    ASSERT_NE(it, runs.end());
    EXPECT_EQ(it->attributes["sections"], 3);
    EXPECT_EQ(it->attributes["accepted"], 3);
    EXPECT_EQ(it->attributes["needs_review"], 0);
    const auto sections = take_spans("docgen.section");
    // The search runs in reverse so that the most recent span headed "C" is found.
    const auto last = std::find_if(sections.rbegin(), sections.rend(), [](const FinishedSpan& s) {
        return s.attributes.value("section.heading", "") == "C";
    });
    ASSERT_NE(last, sections.rend());
    EXPECT_EQ(last->attributes["attempts"], 1);
    EXPECT_EQ(last->attributes["chars"], bodies[2].size());
}

// An exception from the drafter propagates out of run. The run span is still recorded but lacks
// the count attributes, which are only set when the run completes.
TEST(DocgenPipeline, ACallbackThatThrowsReachesTheCallerWithItsSpansEnded) {
    dg::Pipeline pipeline(nullptr,
                          [](const dg::SectionSpec&, const std::vector<dg::Knowledge>&, std::int32_t) -> dg::SectionDraft {
                              throw std::runtime_error("drafting failed");
                          },
                          dg::PipelineOptions{});
    EXPECT_THROW(pipeline.run("Thrown title", {{"1", "H", "t", 1}}, {}), std::runtime_error);
    const auto runs = take_spans("docgen.run");
    EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [](const FinishedSpan& s) {
        return s.attributes.value("title", "") == "Thrown title" && !s.attributes.contains("accepted");
    }));
}
