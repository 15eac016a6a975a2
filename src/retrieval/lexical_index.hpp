// The lexical index: finds text spans of a project by the words they share
// with a query, without an embedding model. Every span is a 512-float unit
// vector of hashed term weights (1 + ln tf) * idf, and a nearest-neighbour
// index over those vectors returns the spans closest to the query's vector;
// the score is the cosine similarity of the two weighted term vectors.
//
// Terms: maximal runs of ASCII letters, digits and "_", lower-cased, of two
// bytes or more (every other byte, all of a multi-byte UTF-8 character
// included, ends a term). A term's dimension is its 64-bit FNV-1a hash
// modulo 512. These terms are not the retrieval tokens of
// memory/term_vector.hpp ("_" joins here); the two indexes do not share
// vectors.
//
// The index is immutable once built: any number of threads may search it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesko::retrieval {

// An exact nearest-neighbour index of fixed-dimension float vectors under
// 64-bit labels, stored contiguously. Distance is 1 - dot product; with the
// cosine metric the query is normalised first (stored vectors are taken as
// given). Filled on one thread, then searched from any.
class VectorIndex {
public:
    enum class Metric { inner_product, cosine };

    VectorIndex(std::size_t dimension, Metric metric);

    // Returns false (and stores nothing) when the vector's length is not the
    // dimension.
    bool add(std::uint64_t label, const std::vector<float>& vector);

    // Up to min(k, size()) (label, distance) pairs, nearest first. Nothing when
    // the query's length is not the dimension, k is 0 or the index is empty.
    std::vector<std::pair<std::uint64_t, float>> search(const std::vector<float>& query, std::uint64_t k) const;

    std::size_t dimension() const { return dimension_; }
    std::size_t size() const { return labels_.size(); }

private:
    std::size_t dimension_;
    Metric metric_;
    std::vector<std::uint64_t> labels_;
    std::vector<float> data_;  // size() rows of dimension_ floats
};

struct LexicalDoc {
    std::string path;
    std::int32_t line_start = 0;
    std::int32_t line_end = 0;
    std::string text;
};

struct LexicalHit {
    std::string path;
    std::int32_t line_start = 0;
    std::int32_t line_end = 0;
    float score = 0;
    std::string text;
};

class LexicalIndex {
public:
    static constexpr std::size_t kDimensions = 512;

    // An empty index: every search returns nothing.
    LexicalIndex() = default;

    // A finished index. Search needs every span's vector to be
    // vectorize(span text) under these idf weights, labelled with the span's
    // position in `docs`, and 1 - distance to be a similarity.
    LexicalIndex(std::vector<LexicalDoc> docs, std::shared_ptr<const VectorIndex> vectors, std::vector<float> idf);

    // Builds the whole index over `docs`: idf(d) = ln((N + 1) / (df(d) + 1)) + 1
    // over the N spans (df counts spans holding a term of dimension d), and an
    // inner-product vector index of the spans' vectors.
    static LexicalIndex build(std::vector<LexicalDoc> docs);

    // Dimension -> number of terms of the text falling into it.
    static std::unordered_map<std::uint64_t, std::int32_t> count_terms(std::string_view text);

    // 512 floats: (ln(count) + 1) * idf per counted dimension (idf 1.0 beyond
    // the weights held), L2-normalised; all zero for a text without terms.
    std::vector<float> vectorize(std::string_view text) const;

    // The k spans nearest to the query, nearest first, score = 1 - distance.
    // Nothing when k is 0, there are no spans or no vector index; labels the
    // vector index returns outside the spans are dropped.
    std::vector<LexicalHit> search(std::string_view query, std::uint64_t k) const;

    const std::vector<LexicalDoc>& docs() const { return docs_; }
    std::size_t size() const { return docs_.size(); }

private:
    std::vector<LexicalDoc> docs_;
    std::shared_ptr<const VectorIndex> vectors_;
    std::vector<float> idf_;
};

}  // namespace vesko::retrieval
