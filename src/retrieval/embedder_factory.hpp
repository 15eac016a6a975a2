// The process's embedder, chosen from the environment and shared per
// configuration.
//
//   VESKO_EMBED_BASE_URL, VESKO_EMBED_MODEL  both set and not empty: the remote
//                                            embedder (rag::OpenAIEmbedder);
//                                            else the hashing embedder
//   VESKO_EMBED_DIM                          dimension; default 1536 remote,
//                                            512 hashing; a value without
//                                            leading digits, 0 or negative
//                                            gives 1
//   VESKO_EMBED_API_KEY                      bearer key; unset: no key
//
// The variables are read on every call. make_default_embedder hands out one
// CachingEmbedder per configuration key while some caller holds it (the
// registry keeps weak references only); any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "retrieval/embedder.hpp"

namespace vesko::embedding {

struct EmbedConfig {
    std::int32_t kind = 0;  // 0 hashing, 1 remote ("openai")
    std::string model;      // remote: the model; hashing: "hash-xxh3-v1"
    std::int32_t dim = 0;
    std::string base_url;   // empty for hashing
    std::string key;        // config_key of the above

    static EmbedConfig from_env();
};

// Kind 1 when both base_url and model are non-empty (dim 1536 when <= 0),
// else kind 0 with model "hash-xxh3-v1" and no base URL (dim 512 when <= 0).
EmbedConfig make_embed_config(const std::string& base_url, const std::string& model, std::int32_t dim);

// "<openai|hash>|<model>|<dim>|<base_url>"; any kind but 1 is "hash".
std::string config_key(std::int32_t kind, const std::string& model, std::int32_t dim, const std::string& base_url);

// The shared cached embedder of the environment's configuration. `capacity`
// (vectors kept, 0 means 1) applies only when a new embedder is built.
std::shared_ptr<rag::Embedder> make_default_embedder(std::uint64_t capacity);

}  // namespace vesko::embedding
