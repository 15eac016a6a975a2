// Building an embeddings index over the text and source files under a
// directory: walk the tree, keep files of known text kinds, chunk each by
// kind, embed every chunk on the compute pool, add them in walk order.
//
// Kept: regular files (links followed only when their target stays inside
// the root) with one of the extensions .md .txt .c .h .cpp .hpp .cc .py .rs
// .go .java .ts .js .json .toml .yaml .yml .cfg .ini .dot (any case), at most
// 512 KiB, without NUL bytes. Skipped: everything below a directory named
// ".git", "build", "node_modules" or "third_party" inside the root (the
// root's own path does not matter). Links to directories are not walked.
// Chunk ids are the path relative to the root with "/" separators, plus "#n"
// when the file gave more than one chunk; each entry's place names that path
// and, for a file of several chunks, the lines the chunk spans. C-family files are chunked by their
// outline and brace languages by top-level blocks, both with chunk size + 400;
// the rest by lines with chunk size.
//
// Each chunk is embedded at most twice (a throwing embed is logged in area
// "worker" and retried after 25 ms), within the step's embedding budget
// (embed_budget.hpp): once the budget has stopped the step, the remaining
// chunks are not sent, and the index ranks queries by keywords only. A chunk
// whose embedding failed or was not made stays in the index with an empty
// embedding, found by keywords. Traces "rag.index.rejected",
// "rag.index.collection_partial" (warn) and "rag.index.completed"
// "files=<n> chunks=<n>[ out_of_time=<n>]" (info). Never throws for file
// system or embedding errors.
//
// The walk and the reading run on the calling thread; the chunking (files
// over the pool) and then the embedding (chunks over the pool) run in
// parallel, so the embedder must allow concurrent `embed`. The result does
// not depend on the pool's size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "retrieval/vector_index.hpp"

namespace vesko {
class Px1;
}

namespace vesko::rag {

class EmbedBudget;

// What one build read and what its budget left without embeddings.
struct IndexReport {
    std::uint64_t files = 0;
    std::uint64_t chunks = 0;
    std::uint64_t unembedded_chunks = 0;  // left out by the budget or out of time
    std::uint64_t unembedded_files = 0;   // files with at least one of those
};

// Reads at most `file_limit` files. Null when the embedder is null or the
// root is not a directory; otherwise the index, possibly empty. Uses the
// process-wide compute pool.
std::shared_ptr<Index> build_index_from_dir(const std::string& root, std::shared_ptr<const Embedder> embedder,
                                            std::uint64_t file_limit, std::uint64_t chunk_size);

// The same on a pool of the caller's.
std::shared_ptr<Index> build_index_from_dir(const std::string& root, std::shared_ptr<const Embedder> embedder,
                                            std::uint64_t file_limit, std::uint64_t chunk_size, Px1& pool);

// The same within `budget` (the two above have none), filling `report`; a
// null pool is the process-wide one.
std::shared_ptr<Index> build_index_from_dir(const std::string& root, std::shared_ptr<const Embedder> embedder,
                                            std::uint64_t file_limit, std::uint64_t chunk_size, EmbedBudget& budget,
                                            IndexReport& report, Px1* pool = nullptr);

}  // namespace vesko::rag
