// The in-memory embeddings index: entries (id, text, embedding) ranked for a
// query by a blend of the embeddings' dot product and a BM25 keyword score.
//
// score = (1 - w) * max(0, dot(query vector, entry embedding))
//       + w * bm25(entry) / best bm25 of the query,     w = 0.5
// so each part gives at most 0.5 on unit vectors. An entry whose embedding
// is empty or of another length than the query's vector scores by keywords
// only; an empty query vector leaves keywords only. Keyword terms are the
// retrieval tokens of memory/term_vector.hpp (XXH3 term hashes); BM25 uses
// k1 = 1.5, b = 0.75 and idf = ln((N - df + 0.5) / (df + 0.5) + 1), each
// query term counted once.
//
// Embeddings of one length (that of the first non-empty one added) are kept
// row by row in one contiguous block, which the search streams through; an
// embedding of another length stays in its entry. embedding_of gives either.
//
// Filled on one thread with add_with_vec, then searched from any number of
// threads (search is const and takes no lock). Held by shared pointer.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "retrieval/embedder.hpp"

namespace vesko::rag {

// Where an entry's text lies: the file it came from, named as its builder
// named it, and for a piece of a longer file the lines it spans (1-based,
// inclusive; 0 when unknown or the whole file). An empty file: the entry's
// id is its only name.
struct ChunkPlace {
    std::string file;
    std::int32_t line_start = 0;
    std::int32_t line_end = 0;
};

struct Hit {
    std::string id;
    std::string text;
    float score = 0;
    ChunkPlace place;
};

class Index {
public:
    static constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

    struct Entry {
        std::string id;
        std::string text;
        std::vector<float> embedding;  // only one of another length than the rows
        std::uint32_t token_count = 0;
        std::uint32_t row = kNoRow;    // its embedding's row in the block, if there
        ChunkPlace place;
    };
    struct Posting {
        std::uint32_t entry = 0;
        std::uint16_t count = 0;  // occurrences in the entry, saturated at 65535
    };

    // The embedder embeds queries; a null one makes every search empty.
    explicit Index(std::shared_ptr<const Embedder> embedder);

    // Adds one entry; an empty text adds nothing. The embedding is stored as
    // given (it may be empty or of any length).
    void add_with_vec(std::string id, std::string text, std::vector<float> embedding, ChunkPlace place = {});

    // Room for `entries` more entries with embeddings of `dim` floats, so a
    // builder that knows its counts fills the block without regrowing it.
    void reserve(std::size_t entries, std::size_t dim);

    // The entry's embedding as added (empty when it had none).
    std::span<const float> embedding_of(const Entry& entry) const;

    // At most k hits with score strictly above `min_score`, best first (the
    // order among equal scores is not defined). Nothing for k < 1, no entries
    // or no embedder.
    std::vector<Hit> search(std::string_view query, std::int32_t k, float min_score) const;

    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::shared_ptr<const Embedder>& embedder() const { return embedder_; }

private:
    std::shared_ptr<const Embedder> embedder_;
    std::vector<Entry> entries_;
    std::unordered_map<std::uint64_t, std::vector<Posting>> postings_;
    std::uint64_t total_tokens_ = 0;
    std::size_t row_dim_ = 0;   // 0 until the first non-empty embedding
    std::vector<float> rows_;   // row r at rows_[r * row_dim_]
    float keyword_weight_ = 0.5f;
};

// The dot product of two equally long float arrays. Summed in several lanes
// at once (so it vectorises); the result may differ from a strict left-to-right
// sum by rounding only.
float dot_product(const float* a, const float* b, std::size_t n) noexcept;

}  // namespace vesko::rag
