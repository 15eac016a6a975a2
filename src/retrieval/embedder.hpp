// The text embedder of retrieval: turns a text into a dense vector of floats.
//
// Implementations are shared by shared pointer and `embed` may be called from
// several threads at once (the index builder embeds chunks on the compute
// pool). An empty vector means "no embedding": callers then rank by keywords
// alone. `dim` is the configured dimension, which a successful `embed`
// returns vectors of.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vesko::rag {

class Embedder {
public:
    virtual ~Embedder() = default;
    virtual std::vector<float> embed(std::string_view text) const = 0;
    virtual std::int32_t dim() const = 0;
};

}  // namespace vesko::rag
