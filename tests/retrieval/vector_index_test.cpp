// The embeddings index's blend of vector and keyword parts, on embedders
// whose vectors the test chooses.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "retrieval/vector_index.hpp"

namespace {

using vesko::rag::Hit;
using vesko::rag::Index;

// Returns the same vector for every query.
class FixedEmbedder : public vesko::rag::Embedder {
public:
    explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
    // The text is ignored. An empty vector stands for "no query vector", so only keywords score.
    std::vector<float> embed(std::string_view) const override { return v_; }
    // The dimension is the vector's size, so it is 0 for the empty vector.
    std::int32_t dim() const override { return static_cast<std::int32_t>(v_.size()); }

private:
    std::vector<float> v_;
};

// Gives -1 for an absent id, so a missing hit is not mistaken for a hit that scored 0.
float score_of(const std::vector<Hit>& hits, const std::string& id) {
    for (const Hit& h : hits) {
        if (h.id == id) return h.score;
    }
    return -1.0f;
}

TEST(EmbeddingsIndex, KeywordPartOfTheOnlyMatchingEntryIsExactlyHalf) {
    // No query vector: keywords alone. df = 1, N = 2, idf = ln 2.
    Index index(std::make_shared<FixedEmbedder>(std::vector<float>{}));
    index.add_with_vec("a", "the cache keeps vectors", {});
    index.add_with_vec("b", "nothing shared here", {});
    // A minimum of -1 keeps zero-score entries, so both entries come back.
    const auto hits = index.search("vectors", 10, -1.0f);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, "a");
    EXPECT_FLOAT_EQ(hits[0].score, 0.5f);
    EXPECT_FLOAT_EQ(score_of(hits, "b"), 0.0f);
    // A minimum of 0 drops the entry whose score is exactly 0.
    const auto above_zero = index.search("vectors", 10, 0.0f);
    ASSERT_EQ(above_zero.size(), 1u);
    EXPECT_EQ(above_zero[0].id, "a");
}

// The query vector is {1, 0} and only the last entry's text contains "zeta".
TEST(EmbeddingsIndex, VectorPartCountsOnlyPositiveProductsOfEqualLength) {
    Index index(std::make_shared<FixedEmbedder>(std::vector<float>{1.0f, 0.0f}));
    index.add_with_vec("aligned", "alpha", {0.8f, 0.6f});
    index.add_with_vec("opposite", "beta", {-1.0f, 0.0f});
    index.add_with_vec("other-length", "gamma", {1.0f, 0.0f, 0.0f});
    index.add_with_vec("no-embedding", "delta", {});
    index.add_with_vec("keyword", "zeta zeta", {0.0f, 1.0f});
    const auto hits = index.search("zeta", 10, -1.0f);
    ASSERT_EQ(hits.size(), 5u);
    // The dot product is 0.8 and the entry scores 0.4, half of it.
    EXPECT_FLOAT_EQ(score_of(hits, "aligned"), 0.4f);
    // The product of -1 counts as 0, not as a penalty.
    EXPECT_FLOAT_EQ(score_of(hits, "opposite"), 0.0f);
    // Same direction but a different length still gives no vector part.
    EXPECT_FLOAT_EQ(score_of(hits, "other-length"), 0.0f);
    EXPECT_FLOAT_EQ(score_of(hits, "no-embedding"), 0.0f);
    // The vector {0, 1} is orthogonal to the query, so 0.5 comes from keywords alone.
    EXPECT_FLOAT_EQ(score_of(hits, "keyword"), 0.5f);
    // Hits come back by score, highest first.
    EXPECT_EQ(hits[0].id, "keyword");
    EXPECT_EQ(hits[1].id, "aligned");

    // k caps how many hits come back.
    EXPECT_EQ(index.search("zeta", 2, -1.0f).size(), 2u);

    // Every embedding comes back as it was added, in the block or not.
    const std::vector<std::vector<float>> added = {{0.8f, 0.6f}, {-1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {}, {0.0f, 1.0f}};
    ASSERT_EQ(index.entries().size(), added.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
        // embedding_of gives a range, so it is copied into a vector to compare with what was
        // added.
        const auto e = index.embedding_of(index.entries()[i]);
        EXPECT_EQ(std::vector<float>(e.begin(), e.end()), added[i]) << i;
    }
}

TEST(EmbeddingsIndex, ReturnsNothingWithoutEmbedderEntriesOrPositiveK) {
    Index full(std::make_shared<FixedEmbedder>(std::vector<float>{1.0f}));
    full.add_with_vec("a", "word", {1.0f});
    full.add_with_vec("empty", "", {1.0f});
    EXPECT_EQ(full.size(), 1u);  // an empty text adds nothing
    // A zero or negative k yields an empty result rather than an error.
    EXPECT_TRUE(full.search("word", 0, -1.0f).empty());
    EXPECT_TRUE(full.search("word", -4, -1.0f).empty());
    EXPECT_EQ(full.search("word", 1, -1.0f).size(), 1u);

    // Without an embedder nothing is returned, even though the keyword "word" matches.
    Index no_embedder(nullptr);
    no_embedder.add_with_vec("a", "word", {});
    EXPECT_TRUE(no_embedder.search("word", 5, -1.0f).empty());

    Index empty(std::make_shared<FixedEmbedder>(std::vector<float>{1.0f}));
    EXPECT_TRUE(empty.search("word", 5, -1.0f).empty());
}

TEST(EmbeddingsIndex, DotProductMatchesADoubleSumOverOddLengths) {
    // The lengths include 0 and sit just below, at and just above multiples of 16, up to large
    // sizes.
    for (std::size_t n : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 33u, 512u, 1536u}) {
        std::vector<float> a(n), b(n);
        double expected = 0;
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = std::sin(static_cast<float>(i) * 0.37f);
            b[i] = std::cos(static_cast<float>(i) * 0.11f);
            expected += static_cast<double>(a[i]) * b[i];
        }
        // 1e-4 allows for float rounding against the double reference.
        EXPECT_NEAR(vesko::rag::dot_product(a.data(), b.data(), n), expected, 1e-4) << n;
    }
}

}  // namespace
