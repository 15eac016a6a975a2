// The embedder over an OpenAI-compatible embeddings endpoint.
//
// One POST per `embed`, on the caller's thread, to the base URL (trailing "/"
// removed) followed by "/embeddings" when it ends in "/v1", else by
// "/v1/embeddings". Body {"input": text, "model": model}; header
// "content-type: application/json" and, only with a key, "authorization:
// Bearer <key>". Connect time-out 10 s, total 30 s, reply cap 16 MiB. The
// vector is the "embedding" of the first element of "data"; it must have
// exactly `dim()` numbers and comes back L2-normalised.
//
// Every failure gives an empty vector and one warning (level 3) in area
// "rag.embedding.rejected" ("reason=url_policy": the URL policy refused the
// host; loopback and private networks are allowed) or "rag.embedding.failed"
// ("stage=" transport, http_status, response_shape, decode_vector or
// dimension_check). Only text that is not valid UTF-8 throws (before any
// request). The key goes into the request header and nowhere else: it is
// never traced. No state changes after construction: any thread, any number
// at once. Never retries.
//
// embed_within shortens both time-outs to what is left before the deadline
// (nothing is sent once it has passed) and ends the exchange soon after
// `cancel` is set; a transport time-out or a cancelled exchange is
// timed_out, every other failure above failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "retrieval/embedder.hpp"

namespace vesko::rag {

class OpenAIEmbedder : public Embedder {
public:
    // A dimension below 1 gives 1536.
    OpenAIEmbedder(std::string base_url, std::string api_key, std::string model, std::int32_t dim);

    std::vector<float> embed(std::string_view text) const override;
    std::int32_t dim() const override { return dim_; }
    EmbedOutcome embed_within(std::string_view text, const EmbedLimits& limits) const override;

private:
    std::string base_url_;
    std::string api_key_;
    std::string model_;
    std::int32_t dim_;
};

// The request URL for a base URL: trailing "/" removed, then "/embeddings"
// after a base ending in "/v1", else "/v1/embeddings".
std::string embeddings_url(std::string_view base_url);

}  // namespace vesko::rag
