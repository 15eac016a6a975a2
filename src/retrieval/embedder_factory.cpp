/*
 * Reads the embedding settings from the environment into an EmbedConfig whose key names the
 * configuration, then builds a remote or hashing embedder wrapped in a CachingEmbedder. A
 * process-wide registry maps keys to weak references under one mutex, so a wrapper that is still
 * held is shared and a new one is built only when none is held. Lookup and build happen under the
 * same lock, so two threads asking for one key at once get the same instance.
 */
#include "retrieval/embedder_factory.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>

#include "os/environment.hpp"
#include "retrieval/caching_embedder.hpp"
#include "retrieval/hash_embedder.hpp"
#include "retrieval/openai_embedder.hpp"

namespace vesko::embedding {

namespace {

constexpr const char* kHashModel = "hash-xxh3-v1";

std::string env_text(const char* name) {
    std::string value;
    if (!os::get_env(name, value)) value.clear();
    return value;
}

// Decimal with leading white space and a sign, up to the first non-digit;
// no digits read as 0. Saturates instead of overflowing.
std::int64_t leading_integer(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Digits stop adding once the value reaches 2^40, which keeps it far from overflow; the
        // caller clamps to 32 bits anyway. For example, " -12x" gives -12.
        if (value < (std::int64_t{1} << 40)) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<CachingEmbedder>> embedders;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::string config_key(std::int32_t kind, const std::string& model, std::int32_t dim, const std::string& base_url) {
    // Kind, model, dimension and URL all appear in the key, so a change to any of them gives a new
    // key and a separate cache.
    return std::string(kind == 1 ? "openai" : "hash") + "|" + model + "|" + std::to_string(dim) + "|" + base_url;
}

EmbedConfig make_embed_config(const std::string& base_url, const std::string& model, std::int32_t dim) {
    EmbedConfig cfg;
    if (!base_url.empty() && !model.empty()) {
        cfg.kind = 1;
        cfg.model = model;
        cfg.base_url = base_url;
        cfg.dim = dim <= 0 ? 1536 : dim;
    } else {
        cfg.kind = 0;
        cfg.model = kHashModel;
        cfg.dim = dim <= 0 ? 512 : dim;
    }
    cfg.key = config_key(cfg.kind, cfg.model, cfg.dim, cfg.base_url);
    return cfg;
}

EmbedConfig EmbedConfig::from_env() {
    std::int32_t dim = 0;
    const std::string dim_text = env_text("VESKO_EMBED_DIM");
    if (!dim_text.empty()) {
        const std::int64_t v = leading_integer(dim_text);
        // A set variable always yields at least 1 here. So dim stays 0 only when the variable is
        // unset or empty, and 0 then picks the default for the kind below.
        dim = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 1, INT32_MAX));
    }
    const std::string base_url = env_text("VESKO_EMBED_BASE_URL");
    const std::string model = env_text("VESKO_EMBED_MODEL");
    if (!base_url.empty() && !model.empty()) return make_embed_config(base_url, model, dim == 0 ? 1536 : dim);
    return make_embed_config({}, {}, dim == 0 ? 512 : dim);
}

std::shared_ptr<rag::Embedder> make_default_embedder(std::uint64_t capacity) {
    const EmbedConfig cfg = EmbedConfig::from_env();
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const auto found = reg.embedders.find(cfg.key);
    if (found != reg.embedders.end()) {
        // A key whose wrapper has been released falls through and is rebuilt.
        if (auto live = found->second.lock()) return live;
    }
    std::shared_ptr<rag::Embedder> inner;
    if (cfg.kind == 1 && !cfg.base_url.empty() && !cfg.model.empty()) {
        inner = std::make_shared<rag::OpenAIEmbedder>(cfg.base_url, env_text("VESKO_EMBED_API_KEY"), cfg.model, cfg.dim);
    } else {
        inner = std::make_shared<rag::HashEmbedder>(cfg.dim <= 0 ? 512 : cfg.dim);
    }
    // The capacity reaches only a newly built wrapper; a caller served a live one gets that
    // wrapper's capacity.
    auto wrapper = std::make_shared<CachingEmbedder>(std::move(inner), cfg.key, capacity);
    // Expired configurations go, so a process that changes its settings
    // often does not keep their keys forever.
    std::erase_if(reg.embedders, [](const auto& item) { return item.second.expired(); });
    reg.embedders[cfg.key] = wrapper;
    return wrapper;
}

}  // namespace vesko::embedding
