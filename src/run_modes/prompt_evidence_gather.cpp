/*
 * Retrieves evidence for a prompt from RAG folders, project memory, lexical search and the project
 * file index, with fixed weights and limits. `gather_prompt_evidence` fills the build and search
 * options, adds a memory store over the process key-value store when a namespace is given, and
 * returns the evidence text with its hits. `folder_indexed_notes` formats each folder's indexing
 * report for stderr, and `prompt_with_evidence` places the evidence between a preamble and a task
 * heading before the prompt.
 */
#include "run_modes/prompt_evidence_gather.hpp"

#include <cstdio>

#include "kv/store.hpp"
#include "memory/store.hpp"
#include "retrieval/prompt_evidence.hpp"
#include "tools/file_index.hpp"

namespace vesko::run_modes {

namespace {

// Adds "s" unless the count is 1: 0 gives "0 files", 1 gives "1 file".
std::string counted(std::uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string why_not_embedded(const vesko::retrieval::FolderIndexed& folder) {
    using Stop = vesko::rag::EmbedBudget::Stop;
    switch (folder.stop) {
    case Stop::deadline:
        // The limit is shown in whole seconds, truncated: a count of 2500 prints "2 s".
        return "indexing reached its limit of " + std::to_string(folder.within.count() / 1000) +
               " s (VESKO_RAG_INDEX_TIMEOUT_S) before the embedder answered";
    case Stop::breaker:
        return "the embedder timed out " + std::to_string(folder.breaker_timeouts) +
               " times in a row, so indexing stopped calling it";
    case Stop::none: break;
    }
    // Reached for `Stop::none`: chunks went unembedded without either limit stopping the indexing.
    return "the embedder timed out";
}

}  // namespace

std::string folder_indexed_notes(const vesko::retrieval::FolderIndexed& folder, const std::string& project_root) {
    const std::string shown = vesko::retrieval::path_for_project(folder.dir, project_root);
    if (!folder.indexed) return "[vesko] [rag] nothing indexed from " + shown + ": it is not a folder that can be read\n";
    const vesko::rag::IndexReport& r = folder.report;
    std::string notes = "[vesko] [rag] indexed " + counted(r.files, "file") + " (" + counted(r.chunks, "chunk") +
                        ") from " + shown + "\n";
    // A second line appears only when some chunks got no embedding; those chunks stay findable by
    // keyword.
    if (r.unembedded_chunks > 0) {
        notes += "[vesko] [rag] " + std::to_string(r.unembedded_chunks) + " of " + counted(r.chunks, "chunk") + " (" +
                 counted(r.unembedded_files, "file") + ") from " + shown + " not embedded: " + why_not_embedded(folder) +
                 "; they are found by keywords only\n";
    }
    return notes;
}

std::string gather_prompt_evidence(const std::vector<std::string>& rag_dirs, const std::string& project_root,
                                   int display, const std::string& prompt, const std::string& memory_namespace,
                                   const std::shared_ptr<vesko::fileindex::Index>& file_index,
                                   std::vector<vesko::retrieval::Hit>& hits) {
    vesko::retrieval::BuildOptions build;
    build.rag_dirs = rag_dirs;
    build.project_root = project_root;
    if (display >= 1) {
        // Notes are printed from display level 1 up. The callback holds `project_root` by
        // reference, which is safe because it runs only inside `retrieve_for_prompt` below.
        build.on_folder_indexed = [&project_root](const vesko::retrieval::FolderIndexed& folder) {
            std::fputs(folder_indexed_notes(folder, project_root).c_str(), stderr);
        };
    }
    build.file_index = file_index;
    // Lexical hits weigh most (1.1) and file-index hits least (0.6); RAG is the baseline at 1.0.
    build.rag_weight = 1.0;
    build.memory_weight = 0.8;
    build.lexical_weight = 1.1;
    build.file_index_weight = 0.6;
    // The process's one store (opened once, kept); a new memory store over it
    // for this call only.
    std::shared_ptr<vesko::kv::Store> kv;
    // The memory store lives only for this call, and the `kv` pointer keeps the shared store alive
    // until retrieval ends. Without a namespace or a process store, memory is not searched.
    std::unique_ptr<vesko::memory::Store> memory;
    if (!memory_namespace.empty()) {
        kv = vesko::kv::process_store();
        if (kv) {
            memory = std::make_unique<vesko::memory::Store>(kv.get(), 512, 1000);
            build.memory_store = memory.get();
            build.memory_namespace = memory_namespace;
        }
    }
    vesko::retrieval::SearchOptions search;
    // At most 5 hits come back, from up to 24 per provider, and the 24 best are rescored at weight
    // 0.5.
    search.limit = 5;
    search.per_provider_k = 24;
    search.timeout_ms = 0;
    search.breaker_failures = 0;
    search.breaker_cooldown_ms = 30000;
    search.rescore = true;
    search.rescore_pool = 24;
    search.rescore_weight = 0.5;
    vesko::PromptEvidence found = vesko::retrieve_for_prompt(build, prompt, search);
    // The hits go to the caller for critic verification; the evidence text is the return value.
    hits = std::move(found.hits);
    return std::move(found.evidence);
}

std::string prompt_with_evidence(const std::string& evidence, const std::string& prompt) {
    // With no evidence the prompt is sent exactly as typed.
    if (evidence.empty()) return prompt;
    return std::string(vesko::kEvidencePreamble) + evidence + vesko::kEvidenceTaskHeading + prompt;
}

}  // namespace vesko::run_modes
