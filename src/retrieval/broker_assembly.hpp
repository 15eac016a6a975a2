// Assembles a retrieval broker from up to four kinds of evidence provider,
// added in this order: "rag:0", "rag:1", ... over embeddings indexes of the
// given directories (one per directory whose index holds entries, numbered
// by position among the kept ones), "memory" over long-term memory,
// "codebase" over a lexical index and "fileindex" over the project file
// index.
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

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "retrieval/broker.hpp"

namespace vesko::memory {
class Store;
}
namespace vesko::fileindex {
class Index;
}

namespace vesko::retrieval {

class LexicalIndex;

struct BuildOptions {
    std::vector<std::string> rag_dirs;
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

Broker build_broker(const BuildOptions& options);

// How many embeddings index builds the cache has run (for its tests and
// diagnostics), and its keys in order, each directory followed by 0x1F and
// then the embedder identity.
std::uint64_t rag_index_builds();
std::vector<std::string> rag_index_cache_keys();

}  // namespace vesko::retrieval
