/*
 * Wraps another embedder with a bounded, least-recently-used cache of vectors keyed by a prefix
 * plus a 64-bit hash of the text. embed and embed_within call lookup first, and on a miss call the
 * inner embedder and then store. Because lookup and store take the mutex separately, two callers
 * can embed the same text at once, and store keeps whichever result arrived first. recency_ lists
 * keys most recent first, and index_ maps each key to its vector and its list position.
 */
#include "retrieval/caching_embedder.hpp"

#include <algorithm>
#include <utility>

#include <xxhash.h>

namespace vesko::embedding {

// A capacity of 0 becomes 1.
CachingEmbedder::CachingEmbedder(std::shared_ptr<rag::Embedder> inner, std::string key_prefix,
                                 std::uint64_t capacity)
    : inner_(std::move(inner)), key_prefix_(std::move(key_prefix)), capacity_(std::max<std::uint64_t>(capacity, 1)) {}

std::string CachingEmbedder::cache_key(std::string_view text) const {
    const std::uint64_t h = XXH3_64bits(text.data(), text.size());
    std::string key;
    // The 9 extra bytes are '#' plus the 8 raw hash bytes, low byte first.
    key.reserve(key_prefix_.size() + 9);
    key += key_prefix_;
    key += '#';
    for (int byte = 0; byte < 8; ++byte) key.push_back(static_cast<char>((h >> (8 * byte)) & 0xFF));
    return key;
}

std::vector<float> CachingEmbedder::lookup(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return {};
    // splice moves the node to the front without invalidating the iterator stored in index_.
    recency_.splice(recency_.begin(), recency_, found->second.position);
    return found->second.vector;
}

std::vector<float> CachingEmbedder::store(const std::string& key, std::vector<float> result) const {
    // Empty vectors are never cached and are retried next time, so an empty return from lookup
    // always means a miss.
    if (result.empty()) return result;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(key);
    if (found != index_.end()) {
        // Another caller stored it meanwhile: theirs stays.
        recency_.splice(recency_.begin(), recency_, found->second.position);
        return found->second.vector;
    }
    recency_.push_front(key);
    index_.emplace(key, Slot{result, recency_.begin()});
    // Evicts from the back, the least recently used. Size exceeds capacity by at most one, so at
    // most one key goes per insert.
    while (index_.size() > capacity_ && !recency_.empty()) {
        index_.erase(recency_.back());
        recency_.pop_back();
    }
    return result;
}

std::vector<float> CachingEmbedder::embed(std::string_view text) const {
    const std::string key = cache_key(text);
    if (std::vector<float> cached = lookup(key); !cached.empty()) return cached;
    return store(key, inner_->embed(text));
}

rag::EmbedOutcome CachingEmbedder::embed_within(std::string_view text, const rag::EmbedLimits& limits) const {
    const std::string key = cache_key(text);
    // A hit reports answered whatever status the inner embedder gave when the vector was stored.
    if (std::vector<float> cached = lookup(key); !cached.empty()) return {std::move(cached), rag::EmbedStatus::answered};
    rag::EmbedOutcome outcome = inner_->embed_within(text, limits);
    // The result is cached only if it is non-empty; the inner embedder's status is passed through
    // unchanged.
    outcome.vector = store(key, std::move(outcome.vector));
    return outcome;
}

std::size_t CachingEmbedder::cached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

}  // namespace vesko::embedding
