// Retrieval tokens and hashed term vectors, one rule for every user: the
// memory store's embedder here and, above it, retrieval's hashing embedder
// and keyword index. They live in the lowest library that needs them, under
// retrieval's namespace, so both sides share one definition.
//
// A token is a maximal run of two or more ASCII letters or digits, lower-cased
// (every other byte, all of 0x80 and above included, separates tokens). The
// term hash is XXH3-64 with seed 0 of the token's bytes. A hashed term vector
// counts each token at bucket = term hash mod dimension and is L2-normalised;
// no sign trick, no idf: colliding tokens add up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesko::rag {

using SparseVector = std::unordered_map<std::uint32_t, float>;

// Calls `fn` for every token of `text`, in text order, repeats included.
void for_each_token(std::string_view text, const std::function<void(std::string_view)>& fn);

std::uint64_t term_hash(std::string_view token) noexcept;

// Bucket -> weight, unit length (empty for a text without tokens). A
// dimension of 0 or below means 512.
SparseVector hashed_term_vector(std::string_view text, int dimension);

}  // namespace vesko::rag
