/*
 * Lays out the hashed term vector of a text as dense floats, with each unhashed bucket left at
 * zero.
 */
#include "retrieval/hash_embedder.hpp"

namespace vesko::rag {

std::vector<float> HashEmbedder::embed(std::string_view text) const {
    const std::int32_t dimension = dimension_ <= 0 ? 512 : dimension_;
    std::vector<float> dense(static_cast<std::size_t>(dimension), 0.0f);
    for (const auto& [bucket, weight] : hashed_term_vector(text, dimension)) dense[bucket] = weight;
    return dense;
}

}  // namespace vesko::rag
