/*
 * Implements the exact vector index and the lexical index built on it. build counts each span's
 * term dimensions once per span to get document frequencies and turns them into idf weights. It
 * then vectorizes every span under those weights and stores it in an inner-product VectorIndex
 * labelled by its position. search vectorizes the query the same way, asks the vector index for
 * the k nearest rows and maps their labels back to spans. Both vectors have unit length, so 1 -
 * distance is their cosine.
 */
#include "retrieval/lexical_index.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/fnv1a.hpp"
#include "retrieval/vector_index.hpp"

namespace vesko::retrieval {

namespace {

bool is_term_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Calls fn(dimension) for every term of two bytes or more, in text order.
template <typename Fn>
void for_each_term_dimension(std::string_view text, Fn&& fn) {
    std::string term;
    auto flush = [&] {
        // Single-byte terms are dropped: "a_b x y" gives only the term "a_b".
        if (term.size() >= 2) fn(fnv1a_64(term) % LexicalIndex::kDimensions);
        term.clear();
    };
    for (unsigned char c : text) {
        if (!is_term_byte(c)) {
            flush();
            continue;
        }
        term.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
    flush();
}

}  // namespace

VectorIndex::VectorIndex(std::size_t dimension, Metric metric) : dimension_(dimension), metric_(metric) {}

bool VectorIndex::add(std::uint64_t label, const std::vector<float>& vector) {
    if (vector.size() != dimension_) return false;
    labels_.push_back(label);
    data_.insert(data_.end(), vector.begin(), vector.end());
    return true;
}

std::vector<std::pair<std::uint64_t, float>> VectorIndex::search(const std::vector<float>& query,
                                                                 std::uint64_t k) const {
    if (query.size() != dimension_ || k == 0 || labels_.empty()) return {};
    // The query is copied so the caller's vector is not scaled; a zero query stays zero and then
    // every distance is 1.
    std::vector<float> q = query;
    if (metric_ == Metric::cosine) {
        double sum = 0;
        for (float v : q) sum += static_cast<double>(v) * static_cast<double>(v);
        if (sum > 0) {
            const float scale = static_cast<float>(1.0 / std::sqrt(sum));
            for (float& v : q) v *= scale;
        }
    }
    const std::size_t n = labels_.size();
    std::vector<std::pair<float, std::size_t>> ranked(n);
    for (std::size_t row = 0; row < n; ++row) {
        // Identical unit vectors give distance 0; vectors with no shared dimension give distance
        // 1.
        ranked[row] = {1.0f - rag::dot_product(q.data(), data_.data() + row * dimension_, dimension_), row};
    }
    const std::size_t keep = std::min<std::size_t>(n, k);
    // Only the first `keep` entries get ordered. Pairs compare by row on equal distance, so ties
    // go to the row added first.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end());
    std::vector<std::pair<std::uint64_t, float>> out;
    out.reserve(keep);
    for (std::size_t r = 0; r < keep; ++r) out.emplace_back(labels_[ranked[r].second], ranked[r].first);
    return out;
}

LexicalIndex::LexicalIndex(std::vector<LexicalDoc> docs, std::shared_ptr<const VectorIndex> vectors,
                           std::vector<float> idf)
    : docs_(std::move(docs)), vectors_(std::move(vectors)), idf_(std::move(idf)) {}

LexicalIndex LexicalIndex::build(std::vector<LexicalDoc> docs) {
    std::vector<std::uint32_t> df(kDimensions, 0);
    for (const LexicalDoc& doc : docs) {
        // count_terms yields each dimension once, so df counts spans and not occurrences.
        for (const auto& [dimension, _] : count_terms(doc.text)) ++df[dimension];
    }
    const double n = static_cast<double>(docs.size());
    std::vector<float> idf(kDimensions);
    for (std::size_t d = 0; d < kDimensions; ++d) {
        // With N = 3 spans: df 0 gives ln 4 + 1 ≈ 2.39, and df 3 gives ln 1 + 1 = 1. A dimension
        // found in every span still weighs 1, never 0.
        idf[d] = static_cast<float>(std::log((n + 1.0) / (df[d] + 1.0)) + 1.0);
    }
    // The index exists first so vectorize can use its idf while the spans are still read from
    // `docs`; the spans are moved in afterwards.
    LexicalIndex index({}, nullptr, std::move(idf));
    auto vectors = std::make_shared<VectorIndex>(kDimensions, VectorIndex::Metric::inner_product);
    // The label is the span's position, which search uses to index `docs_`.
    for (std::size_t i = 0; i < docs.size(); ++i) vectors->add(i, index.vectorize(docs[i].text));
    index.docs_ = std::move(docs);
    index.vectors_ = std::move(vectors);
    return index;
}

std::unordered_map<std::uint64_t, std::int32_t> LexicalIndex::count_terms(std::string_view text) {
    std::unordered_map<std::uint64_t, std::int32_t> counts;
    for_each_term_dimension(text, [&](std::uint64_t dimension) { ++counts[dimension]; });
    return counts;
}

std::vector<float> LexicalIndex::vectorize(std::string_view text) const {
    std::vector<float> v(kDimensions, 0.0f);
    double sum = 0;
    for (const auto& [d, c] : count_terms(text)) {
        const float idf = d < idf_.size() ? idf_[d] : 1.0f;
        // A count of 3 gives (ln 3 + 1) ≈ 2.10 times idf. Every weight is at least 1 times a
        // positive idf, so every score lies between 0 and 1.
        const float weight = static_cast<float>(std::log(static_cast<double>(c)) + 1.0) * idf;
        v[d] = weight;
        sum += static_cast<double>(weight) * static_cast<double>(weight);
    }
    // A text without terms keeps sum 0 and stays all zero.
    if (sum > 0) {
        const float scale = static_cast<float>(1.0 / std::sqrt(sum));
        for (float& x : v) x *= scale;
    }
    return v;
}

std::vector<LexicalHit> LexicalIndex::search(std::string_view query, std::uint64_t k) const {
    if (!vectors_ || docs_.empty() || k == 0) return {};
    std::vector<LexicalHit> hits;
    for (const auto& [label, distance] : vectors_->search(vectorize(query), k)) {
        if (label >= docs_.size()) continue;
        const LexicalDoc& doc = docs_[label];
        // For a unit query, 1 - distance is the dot product, which is the cosine similarity.
        hits.push_back({doc.path, doc.line_start, doc.line_end, 1.0f - distance, doc.text});
    }
    return hits;
}

}  // namespace vesko::retrieval
