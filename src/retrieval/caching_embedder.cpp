#include "retrieval/caching_embedder.hpp"

#include <algorithm>
#include <utility>

#include <xxhash.h>

namespace vesko::embedding {

CachingEmbedder::CachingEmbedder(std::shared_ptr<rag::Embedder> inner, std::string key_prefix,
                                 std::uint64_t capacity)
    : inner_(std::move(inner)), key_prefix_(std::move(key_prefix)), capacity_(std::max<std::uint64_t>(capacity, 1)) {}

std::string CachingEmbedder::cache_key(std::string_view text) const {
    const std::uint64_t h = XXH3_64bits(text.data(), text.size());
    std::string key;
    key.reserve(key_prefix_.size() + 9);
    key += key_prefix_;
    key += '#';
    for (int byte = 0; byte < 8; ++byte) key.push_back(static_cast<char>((h >> (8 * byte)) & 0xFF));
    return key;
}

std::vector<float> CachingEmbedder::embed(std::string_view text) const {
    const std::string key = cache_key(text);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = index_.find(key);
        if (found != index_.end()) {
            recency_.splice(recency_.begin(), recency_, found->second.position);
            return found->second.vector;
        }
    }

    std::vector<float> result = inner_->embed(text);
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
    while (index_.size() > capacity_ && !recency_.empty()) {
        index_.erase(recency_.back());
        recency_.pop_back();
    }
    return result;
}

std::size_t CachingEmbedder::cached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

}  // namespace vesko::embedding
