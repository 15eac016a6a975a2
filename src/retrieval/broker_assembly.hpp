// Assembles a retrieval broker from up to four kinds of evidence provider,
// added in this order: "rag:0", "rag:1", ... over embeddings indexes of the
// given directories (one per directory whose index holds entries, numbered
// by position among the kept ones), "memory" over long-term memory,
// "codebase" over a lexical index and "fileindex" over the project file
// index.
//
// A directory's evidence is located by the file it came from, relative to
// the project root when it lies inside the project, else absolute, so the
// model can read the file it cites by that very path; a chunk of a longer
// file adds its lines. Entries the index names only by id (no place) are
// taken as paths below their directory.
//
// Building the indexes of one call is one step, bounded as a whole: by
// VESKO_RAG_INDEX_TIMEOUT_S seconds (default 60, 1..86400, read once) and a
// breaker that stops calling the embedder after kRagBreakerTimeouts
// time-outs in a row (embed_budget.hpp). What was not embedded in time stays
// found by keywords, and the caller hears of it through on_folder_indexed.
//
// Embeddings indexes are expensive, so they stay in a process-wide cache
// keyed by the directory list (in order) and the embedder identity, at most
// VESKO_RAG_CACHE_MAX_ENTRIES keys (default 16, 1..4096); building, lookup
// and eviction happen under one process-wide mutex. The embedding
// configuration is read from the environment once, on the first call.
// build_broker never throws for a failed index build: that call simply gets
// no RAG provider, and the next call tries again.
//
// The caller keeps the memory store and the lexical index alive for as long
// as the broker is used; the file index and the embeddings indexes are held
// by shared pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "retrieval/broker.hpp"
#include "retrieval/embed_budget.hpp"
#include "retrieval/index_builder.hpp"

namespace vesko::memory {
class Store;
}
namespace vesko::fileindex {
class Index;
}

namespace vesko::retrieval {

class LexicalIndex;

// One directory whose index a build_broker call built (not found cached).
struct FolderIndexed {
    std::string dir;           // as given
    bool indexed = false;      // false: no index (the directory cannot be read)
    rag::IndexReport report;
    rag::EmbedBudget::Stop stop = rag::EmbedBudget::Stop::none;  // of the whole step, when it built this one
    std::chrono::milliseconds within{0};                         // the step's deadline
    int breaker_timeouts = 0;
};

struct BuildOptions {
    std::vector<std::string> rag_dirs;
    std::string project_root;  // empty: directory evidence is located by absolute paths
    // Called on the calling thread for each directory, in order, whose index
    // this call built.
    std::function<void(const FolderIndexed&)> on_folder_indexed;
    std::string memory_namespace;
    memory::Store* memory_store = nullptr;     // not owned; may be null
    LexicalIndex* lexical_index = nullptr;     // not owned; may be null
    std::shared_ptr<fileindex::Index> file_index;  // may be null
    double rag_weight = 1.0;
    double memory_weight = 0.8;
    double lexical_weight = 1.1;
    double file_index_weight = 0.6;
};

// The minimum score of a RAG provider's index hits.
inline constexpr float kRagMinScore = 0.05f;
// The file limit and chunk size of every cached index build.
inline constexpr std::uint64_t kRagFileLimit = 400;
inline constexpr std::uint64_t kRagChunkSize = 1200;
// Time-outs in a row after which an indexing step stops calling its embedder.
inline constexpr int kRagBreakerTimeouts = 3;

Broker build_broker(const BuildOptions& options);

// `path` as directory evidence names it: relative to `project_root` ("/"
// separators) when it lies inside, else absolute; both made canonical first
// where they exist. An empty root gives the absolute path.
std::string path_for_project(const std::string& path, const std::string& project_root);

// How many embeddings index builds the cache has run (for its tests and
// diagnostics), and its keys in order, each directory followed by 0x1F and
// then the embedder identity.
std::uint64_t rag_index_builds();
std::vector<std::string> rag_index_cache_keys();

}  // namespace vesko::retrieval
