// An embedder with a bounded least-recently-used cache of vectors in front of
// another. The cache key is the configuration key, "#", and the XXH3-64 hash
// of the text (8 raw little-endian bytes): texts whose hashes collide share
// an entry. Empty vectors (failures) are never cached. Any number of threads
// may embed at once; the lock covers only the cache, never the inner
// embedding, so two threads missing on one text both ask the inner embedder
// and the first to store wins. embed_within answers from the cache without
// limits and hands them to the inner embedder on a miss.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "retrieval/embedder.hpp"

namespace vesko::embedding {

class CachingEmbedder : public rag::Embedder {
public:
    // A capacity of 0 keeps one vector.
    CachingEmbedder(std::shared_ptr<rag::Embedder> inner, std::string key_prefix, std::uint64_t capacity);

    std::vector<float> embed(std::string_view text) const override;
    std::int32_t dim() const override { return inner_->dim(); }
    rag::EmbedOutcome embed_within(std::string_view text, const rag::EmbedLimits& limits) const override;

    // Vectors held now.
    std::size_t cached() const;

private:
    struct Slot {
        std::vector<float> vector;
        std::list<std::string>::iterator position;
    };

    std::string cache_key(std::string_view text) const;
    // The cached vector of `key`, or empty; a hit becomes the most recent.
    std::vector<float> lookup(const std::string& key) const;
    // Stores a non-empty vector unless another caller stored one first;
    // returns the vector the cache holds for `key`.
    std::vector<float> store(const std::string& key, std::vector<float> vector) const;

    std::shared_ptr<rag::Embedder> inner_;
    std::string key_prefix_;
    std::uint64_t capacity_;
    mutable std::mutex mutex_;
    mutable std::list<std::string> recency_;  // most recent first
    mutable std::unordered_map<std::string, Slot> index_;
};

}  // namespace vesko::embedding
