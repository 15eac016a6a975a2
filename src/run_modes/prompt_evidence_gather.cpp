#include "run_modes/prompt_evidence_gather.hpp"

#include "kv/store.hpp"
#include "memory/store.hpp"
#include "retrieval/prompt_evidence.hpp"
#include "tools/file_index.hpp"

namespace vesko::run_modes {

std::string gather_prompt_evidence(const std::vector<std::string>& rag_dirs, const std::string& prompt,
                                   const std::string& memory_namespace,
                                   const std::shared_ptr<vesko::fileindex::Index>& file_index,
                                   std::vector<vesko::retrieval::Hit>& hits) {
    vesko::retrieval::BuildOptions build;
    build.rag_dirs = rag_dirs;
    build.file_index = file_index;
    build.rag_weight = 1.0;
    build.memory_weight = 0.8;
    build.lexical_weight = 1.1;
    build.file_index_weight = 0.6;
    // The process's one store (opened once, kept); a new memory store over it
    // for this call only.
    std::shared_ptr<vesko::kv::Store> kv;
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
    search.limit = 5;
    search.per_provider_k = 24;
    search.timeout_ms = 0;
    search.breaker_failures = 0;
    search.breaker_cooldown_ms = 30000;
    search.rescore = true;
    search.rescore_pool = 24;
    search.rescore_weight = 0.5;
    vesko::PromptEvidence found = vesko::retrieve_for_prompt(build, prompt, search);
    hits = std::move(found.hits);
    return std::move(found.evidence);
}

std::string prompt_with_evidence(const std::string& evidence, const std::string& prompt) {
    if (evidence.empty()) return prompt;
    return std::string(vesko::kEvidencePreamble) + evidence + vesko::kEvidenceTaskHeading + prompt;
}

}  // namespace vesko::run_modes
