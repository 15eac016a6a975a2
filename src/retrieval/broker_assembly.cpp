#include "retrieval/broker_assembly.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "base/env_int.hpp"
#include "memory/store.hpp"
#include "retrieval/embedder_factory.hpp"
#include "retrieval/index_builder.hpp"
#include "retrieval/lexical_index.hpp"
#include "retrieval/vector_index.hpp"
#include "tools/file_index.hpp"

namespace vesko::retrieval {
namespace {

using IndexList = std::vector<std::shared_ptr<rag::Index>>;

struct RagIndexCache {
    std::mutex mutex;
    std::map<std::string, IndexList> entries;
    std::string embedder_identity;
    std::shared_ptr<rag::Embedder> embedder;
    std::atomic<std::uint64_t> builds{0};
};

RagIndexCache& rag_cache() {
    static RagIndexCache cache;
    static std::once_flag configured;
    std::call_once(configured, [] {
        cache.embedder_identity = embedding::EmbedConfig::from_env().key;
        cache.embedder = embedding::make_default_embedder(4096);
    });
    return cache;
}

// The memory store keeps a per-namespace cache that its searches fill, so
// provider calls on worker threads take turns on it.
std::mutex& memory_search_mutex() {
    static std::mutex m;
    return m;
}

IndexList cached_indexes(const std::vector<std::string>& dirs) {
    RagIndexCache& cache = rag_cache();
    std::string key;
    for (const std::string& dir : dirs) key += dir + '\x1F';
    key += cache.embedder_identity;
    std::lock_guard<std::mutex> lock(cache.mutex);
    try {
        if (const auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
        IndexList kept;
        for (const std::string& dir : dirs) {
            auto index = rag::build_index_from_dir(dir, cache.embedder, kRagFileLimit, kRagChunkSize);
            cache.builds.fetch_add(1);
            if (index && index->size() > 0) kept.push_back(std::move(index));
        }
        cache.entries[key] = kept;
        const auto limit = static_cast<std::size_t>(env_int_clamped("VESKO_RAG_CACHE_MAX_ENTRIES", 16, 1, 4096));
        while (cache.entries.size() > limit) {
            auto victim = cache.entries.begin();
            if (victim->first == key) ++victim;
            cache.entries.erase(victim);
        }
        return kept;
    } catch (...) {
        return {};
    }
}

SearchFn rag_provider(std::shared_ptr<rag::Index> index) {
    return [index = std::move(index)](std::string_view query, int k) {
        std::vector<Hit> out;
        for (rag::Hit& h : index->search(query, k, kRagMinScore)) {
            Hit hit;
            hit.span.source = h.id;
            hit.id = std::move(h.id);
            hit.text = std::move(h.text);
            hit.score = h.score;
            out.push_back(std::move(hit));
        }
        return out;
    };
}

SearchFn memory_provider(memory::Store* store, std::string ns) {
    return [store, ns = std::move(ns)](std::string_view query, int k) {
        std::vector<memory::Hit> found;
        {
            std::lock_guard<std::mutex> lock(memory_search_mutex());
            found = store->search(ns, std::string(query), k);
        }
        std::vector<Hit> out;
        out.reserve(found.size());
        for (memory::Hit& m : found) {
            Hit hit;
            hit.span.source = "kb:" + ns + "/" + m.id;
            hit.id = std::move(m.id);
            hit.text = std::move(m.text);
            hit.provider = "memory";
            out.push_back(std::move(hit));
        }
        return out;
    };
}

SearchFn codebase_provider(LexicalIndex* index) {
    return [index](std::string_view query, int k) {
        std::vector<Hit> out;
        for (LexicalHit& r : index->search(query, k < 0 ? 0 : static_cast<std::uint64_t>(k))) {
            Hit hit;
            hit.id = r.path + ":" + std::to_string(r.line_start);
            hit.span = SourceSpan{r.path, r.line_start, r.line_end, 0};
            hit.text = std::move(r.text);
            hit.score = r.score;
            hit.provider = "codebase";
            out.push_back(std::move(hit));
        }
        return out;
    };
}

SearchFn file_index_provider(std::shared_ptr<fileindex::Index> index) {
    return [index = std::move(index)](std::string_view query, int k) {
        fileindex::SearchOptions options;
        options.max_results = k <= 0 ? 8 : k;
        std::vector<Hit> out;
        for (fileindex::Match& m : index->search(query, options)) {
            Hit hit;
            hit.id = m.path;
            hit.text = m.path;
            hit.span.source = m.path;
            hit.provider = "fileindex";
            out.push_back(std::move(hit));
        }
        return out;
    };
}

}  // namespace

Broker build_broker(const BuildOptions& options) {
    Broker broker;
    rag_cache();
    if (!options.rag_dirs.empty()) {
        const IndexList indexes = cached_indexes(options.rag_dirs);
        for (std::size_t p = 0; p < indexes.size(); ++p)
            broker.add_provider("rag:" + std::to_string(p), rag_provider(indexes[p]), options.rag_weight);
    }
    if (options.memory_store != nullptr && !options.memory_namespace.empty())
        broker.add_provider("memory", memory_provider(options.memory_store, options.memory_namespace),
                            options.memory_weight);
    if (options.lexical_index != nullptr && options.lexical_index->size() > 0)
        broker.add_provider("codebase", codebase_provider(options.lexical_index), options.lexical_weight);
    if (options.file_index && options.file_index->size() > 0)
        broker.add_provider("fileindex", file_index_provider(options.file_index), options.file_index_weight);
    return broker;
}

std::uint64_t rag_index_builds() { return rag_cache().builds.load(); }

std::vector<std::string> rag_index_cache_keys() {
    RagIndexCache& cache = rag_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::vector<std::string> keys;
    for (const auto& [key, _] : cache.entries) keys.push_back(key);
    return keys;
}

}  // namespace vesko::retrieval
