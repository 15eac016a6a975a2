// The lexical term-vector index: term counting, weighting and search.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/fnv1a.hpp"
#include "python_peer.hpp"
#include "retrieval/lexical_index.hpp"

namespace {

using vesko::retrieval::LexicalDoc;
using vesko::retrieval::LexicalIndex;
using vesko::retrieval::VectorIndex;

// Expected slot of a term: its FNV-1a 64-bit hash modulo 512, the width that `vectorize` returns.
std::uint64_t dimension_of(const std::string& term) { return vesko::fnv1a_64(term) % 512; }

// Terms are runs of ASCII letters and underscores, folded to lower case. Runs of one byte are
// dropped, and non-ASCII bytes split a word, so "naïve" yields "na" and "ve". "__" counts as a
// term.
TEST(LexicalIndex, CountsTermsOfTwoBytesOrMoreWithUnderscores) {
    struct Case {
        std::string text;
        std::unordered_map<std::uint64_t, std::int32_t> expected;
    };
    const std::vector<Case> cases = {
        {"Foo_bar foo_bar x", {{dimension_of("foo_bar"), 2}}},
        {"a b c", {}},
        {"na\xc3\xafve __", {{dimension_of("na"), 1}, {dimension_of("ve"), 1}, {dimension_of("__"), 1}}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(LexicalIndex::count_terms(c.text), c.expected) << c.text;

    // A default index has no idf weights. "alpha alpha" puts its whole weight, 1.0, on the one
    // term's slot, so a repeated term does not raise it. Text with no terms gives 512 zeros.
    const LexicalIndex no_idf;
    const std::vector<float> single = no_idf.vectorize("alpha alpha");
    EXPECT_FLOAT_EQ(single[dimension_of("alpha")], 1.0f);
    EXPECT_EQ(no_idf.vectorize("a b c"), std::vector<float>(512, 0.0f));
}

// Ranks a fixed set of spans against the external `lexical_oracle.py`. The texts, query and k go
// into a temporary JSON file. The top four hits must match the oracle's ranking by text, path and
// lines, and its scores within 1e-5. The test fails rather than skips when the oracle's programs
// are missing.
TEST(LexicalIndex, RanksSpansLikeTheNumpyReference) {
    const std::string missing = vesko::testing::missing_oracle_programs();
    ASSERT_TRUE(missing.empty()) << "this test needs " << missing;
    const std::vector<std::string> texts = {
        "void parse_json(const char* text) { parse_value(text); }",
        "int main(int argc, char** argv) { return run(argc, argv); }",
        "The JSON parser reads objects, arrays and strings.",
        "static int parse_value(const char* p) { return *p == '{'; }",
        "README: build with cmake and ninja",
        "json json json json value",
    };
    const std::string query = "parse json value";
    std::vector<LexicalDoc> docs;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Document i gets path `src/f<i>.c` and lines i+1 to i+2, so each hit's path and lines
        // show which text it came from.
        docs.push_back({"src/f" + std::to_string(i) + ".c", static_cast<std::int32_t>(i + 1),
                        static_cast<std::int32_t>(i + 2), texts[i]});
    }
    const LexicalIndex index = LexicalIndex::build(docs);

    vesko::testing::TempDir dir;
    {
        std::ofstream out(dir / "case.json");
        out << nlohmann::json{{"texts", texts}, {"query", query}, {"k", 4}}.dump();
    }
    const auto r = vesko::testing::run_command(std::string(vesko::testing::kPython) + " " +
                                               vesko::testing::sh_quote(vesko::testing::retrieval_script("lexical_oracle.py")) +
                                               " " + vesko::testing::sh_quote((dir / "case.json").string()));
    ASSERT_EQ(r.status, 0);
    const auto oracle = nlohmann::json::parse(r.out);

    const auto hits = index.search(query, 4);
    ASSERT_EQ(hits.size(), 4u);
    for (std::size_t rank = 0; rank < hits.size(); ++rank) {
        const std::size_t expected = oracle["top"][rank].get<std::size_t>();
        EXPECT_NEAR(hits[rank].score, oracle["scores"][expected].get<double>(), 1e-5) << "rank " << rank;
        EXPECT_EQ(hits[rank].text, texts[expected]) << "rank " << rank;
        EXPECT_EQ(hits[rank].path, docs[expected].path);
        EXPECT_EQ(hits[rank].line_start, docs[expected].line_start);
        EXPECT_EQ(hits[rank].line_end, docs[expected].line_end);
    }
}

// A k of 0 returns nothing. So does a default index with no spans, and an index built with a null
// vector store.
TEST(LexicalIndex, ReturnsNothingWithoutVectorsDocsOrK) {
    const LexicalIndex built = LexicalIndex::build({{"a.md", 1, 1, "alpha beta"}});
    EXPECT_EQ(built.search("alpha", 1).size(), 1u);
    EXPECT_TRUE(built.search("alpha", 0).empty());
    EXPECT_TRUE(LexicalIndex().search("alpha", 5).empty());
    EXPECT_TRUE(LexicalIndex({{"a.md", 1, 1, "alpha"}}, nullptr, {}).search("alpha", 5).empty());
}

// Label 99 has no span, so its vector never becomes a hit. Label 0, "alpha beta", has two terms of
// equal weight under the empty idf map. Against the query "alpha" that gives a cosine of 1/√2. A
// vector of the wrong length is refused by `add`, which returns false.
TEST(LexicalIndex, DropsLabelsOutsideTheSpans) {
    auto vectors = std::make_shared<VectorIndex>(LexicalIndex::kDimensions, VectorIndex::Metric::cosine);
    const LexicalIndex weigher;
    vectors->add(99, weigher.vectorize("alpha"));
    vectors->add(0, weigher.vectorize("alpha beta"));
    EXPECT_FALSE(vectors->add(1, {1.0f, 2.0f}));  // wrong length
    const LexicalIndex index({{"a.md", 3, 7, "alpha beta"}}, vectors, {});
    const auto hits = index.search("alpha", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].path, "a.md");
    EXPECT_NEAR(hits[0].score, 1.0 / std::sqrt(2.0), 1e-6);
}

// Search returns (label, 1 − similarity) pairs, nearest first. The cosine query (3,4) is
// normalised to (0.6,0.8), so label 8 comes first at 1 − 0.8 = 0.2. The inner-product query is not
// normalised, so label 8 gets 1 − 4 = −3. A query of the wrong length, or k 0, returns nothing.
TEST(VectorIndex, NormalisesCosineQueriesAndRejectsOtherLengths) {
    VectorIndex cosine(2, VectorIndex::Metric::cosine);
    VectorIndex inner(2, VectorIndex::Metric::inner_product);
    for (VectorIndex* v : {&cosine, &inner}) {
        v->add(7, {1.0f, 0.0f});
        v->add(8, {0.0f, 1.0f});
    }
    const auto c = cosine.search({3.0f, 4.0f}, 5);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].first, 8u);
    EXPECT_NEAR(c[0].second, 1.0f - 0.8f, 1e-6);
    const auto i = inner.search({3.0f, 4.0f}, 1);
    ASSERT_EQ(i.size(), 1u);
    EXPECT_NEAR(i[0].second, 1.0f - 4.0f, 1e-6);
    EXPECT_TRUE(inner.search({1.0f}, 1).empty());
    EXPECT_TRUE(inner.search({1.0f, 0.0f}, 0).empty());
}

}  // namespace
