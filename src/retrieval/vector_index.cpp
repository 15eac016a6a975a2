/*
 * Holds text entries with optional embeddings and ranks them for a query by blending dot-product
 * similarity with a BM25 keyword score. add_with_vec hashes each text's tokens into counts,
 * appends postings keyed by term hash, and copies embeddings of the common length into one flat
 * row block. search embeds the query, adds both parts into one score per entry, and keeps the best
 * k in a min-heap. A posting's entry number is the entry's position in entries_, so postings rely
 * on entries_ keeping that order.
 */
#include "retrieval/vector_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "memory/term_vector.hpp"

namespace vesko::rag {

namespace {

// BM25 term-frequency saturation (k1) and document-length normalisation (b).
constexpr double kK1 = 1.5;
constexpr double kB = 0.75;

// Four floats: one SSE register on every x86-64, one NEON register on ARM.
typedef float Lanes __attribute__((vector_size(16)));

inline Lanes load_lanes(const float* p) noexcept {
    Lanes v;
    // memcpy lets p be any float address; no 16-byte alignment is needed for the vector load.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Distinct term hash -> occurrences, and the number of tokens.
std::unordered_map<std::uint64_t, std::uint32_t> count_tokens(std::string_view text, std::uint32_t& total) {
    std::unordered_map<std::uint64_t, std::uint32_t> counts;
    total = 0;
    for_each_token(text, [&](std::string_view token) {
        // Repeats raise one hash's count, and total counts every token: "ab ab cd" gives {ab: 2,
        // cd: 1} and total 3.
        ++counts[term_hash(token)];
        ++total;
    });
    return counts;
}

}  // namespace

float dot_product(const float* a, const float* b, std::size_t n) noexcept {
    constexpr std::size_t kWidth = sizeof(Lanes) / sizeof(float);
    // Four independent accumulators hide the latency of the additions.
    Lanes acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
    std::size_t i = 0;
    // Sixteen floats per step here; the next loop takes whole groups of four and the scalar loop
    // the last 0 to 3. For n = 23 that is 16, then 4, then 3.
    for (; i + 4 * kWidth <= n; i += 4 * kWidth) {
        acc0 += load_lanes(a + i) * load_lanes(b + i);
        acc1 += load_lanes(a + i + kWidth) * load_lanes(b + i + kWidth);
        acc2 += load_lanes(a + i + 2 * kWidth) * load_lanes(b + i + 2 * kWidth);
        acc3 += load_lanes(a + i + 3 * kWidth) * load_lanes(b + i + 3 * kWidth);
    }
    for (; i + kWidth <= n; i += kWidth) acc0 += load_lanes(a + i) * load_lanes(b + i);
    // The four accumulators are folded pairwise before the lanes are summed.
    acc0 += acc1;
    acc2 += acc3;
    acc0 += acc2;
    float sum = 0;
    for (std::size_t lane = 0; lane < kWidth; ++lane) sum += acc0[lane];
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

Index::Index(std::shared_ptr<const Embedder> embedder) : embedder_(std::move(embedder)) {}

void Index::add_with_vec(std::string id, std::string text, std::vector<float> embedding, ChunkPlace place) {
    // Empty text returns before any counter changes, so total_tokens_, postings_ and entries_ stay
    // in step.
    if (text.empty()) return;
    std::uint32_t tokens = 0;
    const auto counts = count_tokens(text, tokens);
    total_tokens_ += tokens;
    // The index this entry will take at the push_back below, stored in each posting.
    const auto number = static_cast<std::uint32_t>(entries_.size());
    for (const auto& [term, count] : counts) {
        // Counts above 65535 are held at 65535 to fit the uint16 field.
        postings_[term].push_back({number, static_cast<std::uint16_t>(std::min<std::uint32_t>(count, 65535))});
    }
    std::uint32_t row = kNoRow;
    // The first non-empty embedding fixes row_dim_. Later ones of that length join the block, and
    // others stay in the entry.
    if (!embedding.empty() && (row_dim_ == 0 || embedding.size() == row_dim_)) {
        row_dim_ = embedding.size();
        // Row number = floats stored / row_dim_: with dim 4 and 12 floats stored, the new row is
        // 3.
        row = static_cast<std::uint32_t>(rows_.size() / row_dim_);
        rows_.insert(rows_.end(), embedding.begin(), embedding.end());
        // Cleared so the entry keeps no second copy; embedding_of reads the row instead.
        embedding = {};
    }
    entries_.push_back({std::move(id), std::move(text), std::move(embedding), tokens, row, std::move(place)});
}

void Index::reserve(std::size_t entries, std::size_t dim) {
    entries_.reserve(entries_.size() + entries);
    // The block is reserved only when dim matches the row length, or none is fixed yet; otherwise
    // only the entries grow.
    if (row_dim_ == 0 || row_dim_ == dim) rows_.reserve(rows_.size() + entries * dim);
}

std::span<const float> Index::embedding_of(const Entry& entry) const {
    // The offset is computed in size_t so row x row_dim_ cannot overflow uint32.
    if (entry.row != kNoRow) return {rows_.data() + static_cast<std::size_t>(entry.row) * row_dim_, row_dim_};
    return entry.embedding;
}

std::vector<Hit> Index::search(std::string_view query, std::int32_t k, float min_score) const {
    if (!embedder_ || entries_.empty() || k < 1) return {};
    const std::size_t n = entries_.size();
    std::vector<float> score(n, 0.0f);

    const float w = keyword_weight_;
    // When w is 1 the query is never embedded, saving the embedder call.
    if (1.0f - w > 0.0f) {
        const std::vector<float> q = embedder_->embed(query);
        if (!q.empty()) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::span<const float> e = embedding_of(entries_[i]);
                if (e.size() != q.size()) continue;
                const float product = dot_product(q.data(), e.data(), q.size());
                // Zero or negative similarities add nothing, so an opposed embedding never lowers
                // an entry's keyword score.
                if (product > 0.0f) score[i] += product * (1.0f - w);
            }
        }
    }

    if (w > 0.0f && !postings_.empty()) {
        std::uint32_t unused = 0;
        const auto terms = count_tokens(query, unused);
        // avgdl is the mean number of tokens per entry. When entries exist but hold no tokens, 1
        // avoids a division by zero.
        const double avgdl = total_tokens_ != 0 ? static_cast<double>(total_tokens_) / static_cast<double>(n) : 1.0;
        std::vector<float> bm25(n, 0.0f);
        float best = 0.0f;
        // terms is a map of distinct hashes, so a repeated query word counts once.
        for (const auto& [term, _] : terms) {
            const auto found = postings_.find(term);
            if (found == postings_.end()) continue;
            const double df = static_cast<double>(found->second.size());
            // Rarer terms weigh more: with N = 10, df = 1 gives ln(9.5 / 1.5 + 1) ≈ 1.99, and df =
            // 10 gives ln(0.5 / 10.5 + 1) ≈ 0.047.
            const double idf = std::log((static_cast<double>(n) - df + 0.5) / (df + 0.5) + 1.0);
            for (const Posting& p : found->second) {
                const double t = p.count;
                double denominator =
                    (entries_[p.entry].token_count * kB / avgdl + (1.0 - kB)) * kK1 + t;
                // The negated test also replaces a NaN denominator.
                if (!(denominator > 0)) denominator = 1;
                bm25[p.entry] += static_cast<float>(t * (kK1 + 1.0) * idf / denominator);
                best = std::max(best, bm25[p.entry]);
            }
        }
        if (best > 0.0f) {
            // Dividing by the best total gives the top keyword entry exactly w. When nothing
            // matched, the keyword part adds nothing.
            const float scale = w / best;
            for (std::size_t i = 0; i < n; ++i) score[i] += bm25[i] * scale;
        }
    }

    // The best k on the way, in a min-heap: one pass, no list of every entry.
    using Ranked = std::pair<float, std::uint32_t>;
    // A greater-than comparator makes the std heap a min-heap, so front() is the lowest score
    // kept.
    const auto better = [](const Ranked& a, const Ranked& b) { return a.first > b.first; };
    const std::size_t keep = std::min<std::size_t>(n, static_cast<std::size_t>(k));
    std::vector<Ranked> best;
    best.reserve(keep);
    for (std::size_t i = 0; i < n; ++i) {
        const float s = score[i];
        // The negated test drops NaN too, and a score equal to min_score is excluded.
        if (!(s > min_score)) continue;
        if (best.size() < keep) {
            best.emplace_back(s, static_cast<std::uint32_t>(i));
            std::push_heap(best.begin(), best.end(), better);
        } else if (s > best.front().first) {
            std::pop_heap(best.begin(), best.end(), better);
            best.back() = {s, static_cast<std::uint32_t>(i)};
            std::push_heap(best.begin(), best.end(), better);
        }
    }
    // Sorting the min-heap with greater-than leaves best in descending score order.
    std::sort_heap(best.begin(), best.end(), better);
    std::vector<Hit> hits;
    hits.reserve(best.size());
    for (const Ranked& r : best) {
        const Entry& e = entries_[r.second];
        hits.push_back({e.id, e.text, r.first, e.place});
    }
    return hits;
}

}  // namespace vesko::rag
