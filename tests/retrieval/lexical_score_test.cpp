/*
 * Checks the lexical scoring helpers from the outside. make_query_terms is checked for how it
 * splits and lowercases a query. lexical_score is checked on a table of query and text pairs with
 * exact expected values. rescore_hits is checked for how it mixes each hit's normalised score with
 * its lexical score and then reorders the list. The hits_of and ids helpers build hits whose id
 * and text are the same string, and read back the resulting order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "retrieval/lexical_score.hpp"

namespace vesko::retrieval {
namespace {

TEST(QueryTerms, TokensAreDistinctRunsOfTwoOrMoreAsciiAlnum) {
    // The underscore splits a token and digits count as token characters. The second "parse" is
    // dropped, so terms keep the order in which they first appear.
    EXPECT_EQ(make_query_terms("Parse_JSON 42x parse").terms, (std::vector<std::string>{"parse", "json", "42x"}));
    // Every word is a single letter, below the two-character minimum.
    EXPECT_TRUE(make_query_terms("a b c").terms.empty());
    // Each byte of a multi-byte character separates tokens.
    EXPECT_EQ(make_query_terms("caf\xC3\xA9rs ok").terms, (std::vector<std::string>{"caf", "rs", "ok"}));
    // Only ASCII letters are lowered; punctuation and the non-ASCII bytes stay as they are.
    EXPECT_EQ(make_query_terms("Hello, WORLD \xC3\x89").lowered, "hello, world \xC3\x89");
}

TEST(LexicalScore, ProximityCoverageAndPhrase) {
    struct Case {
        const char* name;
        const char* query;
        const char* text;
        double expected;
    };
    // The expected sums fit a coverage part of up to 0.6 (0.3 for half the terms), a proximity
    // part of 0.25 and a phrase part of 0.15. Proximity scales by 1, 2/3 and 1/2 at term distances
    // of 1, 2 and 3 positions; for the repeat case that means alpha at 0 and beta at 3.
    const Case cases[] = {
        {"swapped words, no phrase", "parse json", "json parse", 0.85},
        {"one word between", "parse json", "parse the json", 0.25 * (2.0 / 3.0) + 0.6},
        {"phrase ignores case", "parse json", "Parse JSON now", 1.0},
        {"half the terms", "parse json", "parse only", 0.25 + 0.3},
        {"no match", "parse json", "nothing here", 0.0},
        {"text without tokens", "parse json", "! ?", 0.0},
        {"query without terms", "a b c", "a b c", 0.0},
        {"two-byte query never earns the phrase", "io", "io", 0.85},
        {"repeats take positions; first ones count", "alpha beta", "alpha x1 alpha beta", 0.25 * 0.5 + 0.6 + 0.15},
    };
    // A tolerance is needed because sums such as 0.25 * 2/3 + 0.6 are not exact in binary.
    for (const Case& c : cases) {
        EXPECT_NEAR(lexical_score(make_query_terms(c.query), c.text), c.expected, 1e-12) << c.name;
    }
}

// Using the text as the id lets tests name a hit by its content.
std::vector<Hit> hits_of(const std::vector<std::pair<const char*, double>>& rows) {
    std::vector<Hit> out;
    for (const auto& [text, score] : rows) {
        Hit h;
        h.id = text;
        h.text = text;
        h.score = score;
        out.push_back(h);
    }
    return out;
}

std::vector<std::string> ids(const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const Hit& h : hits) out.push_back(h.id);
    return out;
}

TEST(RescoreHits, WeightBlendsNormalisedScoreWithLexicalScore) {
    // Old order by score: "x1" (0.5), "parse json" (0.25), "json" (0.25).
    const auto base = hits_of({{"x1", 0.5}, {"parse json", 0.25}, {"json", 0.25}});

    // At weight 1 only the scores divided by the top score count: 0.5 becomes 1.0 and 0.25 becomes
    // 0.5. The tie keeps its input order.
    auto by_score = base;
    rescore_hits("parse json", by_score, 1.0);
    EXPECT_EQ(ids(by_score), (std::vector<std::string>{"x1", "parse json", "json"}));
    EXPECT_DOUBLE_EQ(by_score[0].score, 1.0);
    EXPECT_DOUBLE_EQ(by_score[2].score, 0.5);

    auto clamped_high = base;
    // A weight above 1 gives the same result as 1.
    rescore_hits("parse json", clamped_high, 1.7);
    EXPECT_EQ(ids(clamped_high), ids(by_score));
    EXPECT_DOUBLE_EQ(clamped_high[1].score, by_score[1].score);

    auto lexical = base;
    rescore_hits("parse json", lexical, -3.0);  // acts as 0
    EXPECT_EQ(ids(lexical), (std::vector<std::string>{"parse json", "json", "x1"}));
    EXPECT_DOUBLE_EQ(lexical[0].score, 1.0);
    EXPECT_DOUBLE_EQ(lexical[2].score, 0.0);

    auto half = base;
    rescore_hits("parse json", half, 0.5);
    // 0.75 here beats "x1" at 0.5 * 1.0 + 0.5 * 0 = 0.5 and "json" at 0.5 * 0.5 + 0.5 * 0.55 =
    // 0.525.
    EXPECT_DOUBLE_EQ(half[0].score, 0.5 * 0.5 + 0.5 * 1.0);  // "parse json"
    EXPECT_EQ(half[0].id, "parse json");
}

TEST(RescoreHits, TiesKeepOrderAndDegenerateListsStay) {
    auto zeros = hits_of({{"b", 0}, {"a", 0}, {"c", 0}});
    rescore_hits("zz", zeros, 1.0);  // top taken as 1, every score stays 0, order kept
    EXPECT_EQ(ids(zeros), (std::vector<std::string>{"b", "a", "c"}));

    auto one = hits_of({{"parse", 7.0}});
    // Weight 0 would otherwise replace 7.0 with a lexical score of at most 1.
    rescore_hits("parse", one, 0.0);
    EXPECT_DOUBLE_EQ(one[0].score, 7.0);  // a single hit is left untouched
}

}  // namespace
}  // namespace vesko::retrieval
