// The local embedder: the hashed term vector of the text (memory/term_vector.hpp)
// laid out densely. Needs nothing outside the process and never fails.
#pragma once

#include <cstdint>

#include "memory/term_vector.hpp"
#include "retrieval/embedder.hpp"

namespace vesko::rag {

class HashEmbedder : public Embedder {
public:
    // The dimension is kept as given; `embed` treats 0 or less as 512.
    explicit HashEmbedder(std::int32_t dimension) : dimension_(dimension) {}

    // Exactly the dimension's floats, zero but at the buckets of
    // hashed_term_vector(text, dimension); all zero for a text without tokens.
    std::vector<float> embed(std::string_view text) const override;
    std::int32_t dim() const override { return dimension_; }

private:
    std::int32_t dimension_;
};

}  // namespace vesko::rag
