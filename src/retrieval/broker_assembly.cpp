/*
 * Builds a Broker from the sources the options enable, wrapping each in a SearchFn that converts
 * its own hit type to Hit. Embeddings indexes come from a process-wide cache configured once on
 * first use. cached_indexes looks them up or builds them under the cache mutex, and reports newly
 * built folders to the callback only after releasing it. Directory hits and path_for_project name
 * files through the same two helpers, canonical_or_absolute and relative_if_inside. Memory
 * searches take turns through one process-wide mutex.
 */
#include "retrieval/broker_assembly.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/env_int.hpp"
#include "base/path_text.hpp"
#include "memory/store.hpp"
#include "retrieval/embedder_factory.hpp"
#include "retrieval/index_builder.hpp"
#include "retrieval/lexical_index.hpp"
#include "retrieval/vector_index.hpp"
#include "tools/file_index.hpp"

namespace vesko::retrieval {
namespace {

namespace stdfs = std::filesystem;

// An index with the directory it was built over.
struct FolderIndex {
    std::string dir;
    std::shared_ptr<rag::Index> index;
};
using IndexList = std::vector<FolderIndex>;

// Shared process-wide state. entries maps a cache key to the indexes kept for that directory list.
struct RagIndexCache {
    std::mutex mutex;
    std::map<std::string, IndexList> entries;
    std::string embedder_identity;
    std::shared_ptr<rag::Embedder> embedder;
    // The deadline of one whole build step.
    std::chrono::milliseconds index_within{0};
    // Atomic so rag_index_builds can read it without taking the mutex.
    std::atomic<std::uint64_t> builds{0};
};

RagIndexCache& rag_cache() {
    static RagIndexCache cache;
    static std::once_flag configured;
    // The function-local static is constructed once in a thread-safe way, and call_once fills in
    // its configuration before any caller gets the cache.
    std::call_once(configured, [] {
        cache.embedder_identity = embedding::EmbedConfig::from_env().key;
        cache.embedder = embedding::make_default_embedder(4096);
        cache.index_within = std::chrono::seconds(env_int_clamped("VESKO_RAG_INDEX_TIMEOUT_S", 60, 1, 86400));
    });
    return cache;
}

// The memory store keeps a per-namespace cache that its searches fill, so
// provider calls on worker threads take turns on it.
std::mutex& memory_search_mutex() {
    static std::mutex m;
    return m;
}

IndexList cached_indexes(const std::vector<std::string>& dirs,
                         const std::function<void(const FolderIndexed&)>& on_folder_indexed) {
    RagIndexCache& cache = rag_cache();
    std::string key;
    // Example: dirs {"a", "b"} give "a", 0x1F, "b", 0x1F, then the embedder identity. The same
    // directories in another order, or with another embedder, get a separate entry.
    for (const std::string& dir : dirs) key += dir + '\x1F';
    key += cache.embedder_identity;
    std::vector<FolderIndexed> built;
    IndexList kept;
    {
        // The lock is held across the build, so concurrent callers wait, and one key is never
        // built twice at once.
        std::lock_guard<std::mutex> lock(cache.mutex);
        try {
            // A cache hit returns without calling on_folder_indexed, since nothing was built.
            if (const auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
            // One budget object is passed to every directory's build. Its stop, deadline and
            // time-out count are read after each build.
            rag::EmbedBudget budget(cache.index_within, kRagBreakerTimeouts);
            for (const std::string& dir : dirs) {
                FolderIndexed folder;
                folder.dir = dir;
                auto index = rag::build_index_from_dir(dir, cache.embedder, kRagFileLimit, kRagChunkSize, budget,
                                                       folder.report);
                cache.builds.fetch_add(1);
                folder.indexed = index != nullptr;
                folder.stop = budget.stop();
                folder.within = budget.within();
                folder.breaker_timeouts = budget.breaker_timeouts();
                built.push_back(std::move(folder));
                if (index && index->size() > 0) kept.push_back({dir, std::move(index)});
            }
            // Stored even when empty, so a list that yields nothing is not rebuilt on the next
            // call.
            cache.entries[key] = kept;
            const auto limit = static_cast<std::size_t>(env_int_clamped("VESKO_RAG_CACHE_MAX_ENTRIES", 16, 1, 4096));
            // Evicts in key order, smallest key first rather than oldest, and never the key just
            // stored. Example: with a limit of 1, existing key "a…" and new key "b…", "a…" is
            // erased.
            while (cache.entries.size() > limit) {
                auto victim = cache.entries.begin();
                if (victim->first == key) ++victim;
                cache.entries.erase(victim);
            }
        } catch (...) {
            return {};
        }
    }
    // Callbacks run outside the lock, so they may call rag_index_cache_keys without deadlock.
    if (on_folder_indexed) {
        for (const FolderIndexed& folder : built) on_folder_indexed(folder);
    }
    return kept;
}

stdfs::path canonical_or_absolute(const std::string& path) {
    std::error_code ec;
    // weakly_canonical resolves the existing part of the path and keeps the rest. If it fails, an
    // absolute, lexically normalised path is used instead.
    stdfs::path out = stdfs::weakly_canonical(vesko::utf8_path(path), ec);
    if (ec) out = stdfs::absolute(vesko::utf8_path(path), ec).lexically_normal();
    return out;
}

// `path` relative to `root` when it lies inside, else as it is; both canonical.
std::string relative_if_inside(const stdfs::path& path, const std::optional<stdfs::path>& root) {
    if (root) {
        const stdfs::path rel = path.lexically_relative(*root);
        // Example: with root /p, the path /p/src/a.cc gives src/a.cc, while /q/x would be ../q/x
        // and stays absolute.
        if (!rel.empty() && *rel.begin() != "..") return vesko::generic_path_utf8(rel);
    }
    return vesko::generic_path_utf8(path);
}

// The index names its files below its directory (canonical when the
// builder could make it so); the hits name them for the project.
SearchFn rag_provider(FolderIndex folder, const std::string& project_root) {
    // Canonicalised once when the provider is made, not on every search.
    const stdfs::path dir = canonical_or_absolute(folder.dir);
    std::optional<stdfs::path> root;
    if (!project_root.empty()) root = canonical_or_absolute(project_root);
    return [index = std::move(folder.index), dir, root](std::string_view query, int k) {
        std::vector<Hit> out;
        for (rag::Hit& h : index->search(query, k, kRagMinScore)) {
            Hit hit;
            // Falls back to the id when the index names no file.
            const std::string& file = h.place.file.empty() ? h.id : h.place.file;
            // Example: dir /p/docs, file notes/a.md and root /p give docs/notes/a.md.
            hit.span.source = relative_if_inside((dir / vesko::utf8_path(file)).lexically_normal(), root);
            hit.span.line_start = h.place.line_start;
            hit.span.line_end = h.place.line_end;
            // provider is left empty, so merge_hits fills in the broker's name, such as rag:0.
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
            // Only the store call is under the lock; converting the hits runs concurrently.
            std::lock_guard<std::mutex> lock(memory_search_mutex());
            found = store->search(ns, std::string(query), k);
        }
        std::vector<Hit> out;
        out.reserve(found.size());
        for (memory::Hit& m : found) {
            Hit hit;
            // Example: namespace notes and id 42 give kb:notes/42.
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
        // A negative k becomes 0 instead of wrapping to a huge unsigned value.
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
        // A k of 0 or less asks for 8 results.
        options.max_results = k <= 0 ? 8 : k;
        std::vector<Hit> out;
        for (fileindex::Match& m : index->search(query, options)) {
            Hit hit;
            hit.id = m.path;
            hit.text = m.path;
            // The path serves as id, text and source, and the line fields keep their defaults.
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
        const IndexList indexes = cached_indexes(options.rag_dirs, options.on_folder_indexed);
        // Each copy of a FolderIndex shares its index through the shared pointer.
        for (std::size_t p = 0; p < indexes.size(); ++p)
            broker.add_provider("rag:" + std::to_string(p), rag_provider(indexes[p], options.project_root),
                                options.rag_weight);
    }
    if (options.memory_store != nullptr && !options.memory_namespace.empty())
        broker.add_provider("memory", memory_provider(options.memory_store, options.memory_namespace),
                            options.memory_weight);
    // An empty lexical or file index adds no provider and so has no report line.
    if (options.lexical_index != nullptr && options.lexical_index->size() > 0)
        broker.add_provider("codebase", codebase_provider(options.lexical_index), options.lexical_weight);
    if (options.file_index && options.file_index->size() > 0)
        broker.add_provider("fileindex", file_index_provider(options.file_index), options.file_index_weight);
    return broker;
}

// Uses the same two helpers that name directory hits.
std::string path_for_project(const std::string& path, const std::string& project_root) {
    std::optional<stdfs::path> root;
    if (!project_root.empty()) root = canonical_or_absolute(project_root);
    return relative_if_inside(canonical_or_absolute(path), root);
}

std::uint64_t rag_index_builds() { return rag_cache().builds.load(); }

std::vector<std::string> rag_index_cache_keys() {
    RagIndexCache& cache = rag_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::vector<std::string> keys;
    // std::map yields the keys in sorted order.
    for (const auto& [key, _] : cache.entries) keys.push_back(key);
    return keys;
}

}  // namespace vesko::retrieval
