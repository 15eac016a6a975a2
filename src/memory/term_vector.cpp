/*
 * Turns text into L2-normalised sparse vectors of hashed term counts. for_each_token yields
 * lower-cased ASCII alphanumeric tokens of at least 2 bytes, term_hash hashes them with XXH3, and
 * hashed_term_vector counts them into dimension buckets and scales the result to unit length.
 */
#include "memory/term_vector.hpp"

#include <cmath>
#include <string>

#include <xxhash.h>

namespace vesko::rag {

namespace {

bool is_token_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

void for_each_token(std::string_view text, const std::function<void(std::string_view)>& fn) {
    std::string token;
    auto flush = [&] {
        // Tokens shorter than 2 bytes are dropped, and non-ASCII bytes split tokens.
        if (token.size() >= 2) fn(token);
        token.clear();
    };
    for (unsigned char c : text) {
        if (!is_token_byte(c)) {
            flush();
            continue;
        }
        token.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
    flush();
}

std::uint64_t term_hash(std::string_view token) noexcept { return XXH3_64bits(token.data(), token.size()); }

SparseVector hashed_term_vector(std::string_view text, int dimension) {
    const std::uint64_t dim = dimension <= 0 ? 512u : static_cast<std::uint64_t>(dimension);
    SparseVector out;
    for_each_token(text, [&](std::string_view token) {
        // Different tokens that share a bucket add into one count.
        out[static_cast<std::uint32_t>(term_hash(token) % dim)] += 1.0f;
    });
    double sum = 0;
    for (const auto& [_, w] : out) sum += static_cast<double>(w) * static_cast<double>(w);
    if (sum > 0) {
        // Scaling by 1/√(sum of squares) gives unit length. For example, "go go run" gives counts
        // 2 and 1, a sum of 5, and weights of about 0.894 and 0.447. Text with no tokens stays an
        // empty vector.
        const float scale = static_cast<float>(1.0 / std::sqrt(sum));
        for (auto& [_, w] : out) w *= scale;
    }
    return out;
}

}  // namespace vesko::rag
