// Retrieved evidence for a one-shot prompt: the --rag-dir folders, long-term
// memory of the --memory namespace (when the process's key-value store is
// usable) and the project file index, searched through the retrieval broker
// and rendered as the evidence block that goes before the prompt.
//
// Each folder indexed by the call gets one note on standard error (display
// level 1 and up): how many files and chunks it gave, and a second note
// when chunks were left without embeddings because the embedder did not
// answer in time (they are then found by keywords only).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "retrieval/broker_assembly.hpp"
#include "retrieval/hit.hpp"

namespace vesko::fileindex {
class Index;
}

namespace vesko::run_modes {

// The evidence text (empty when nothing was found); `hits` receives the
// retrieved hits for the grounding verifier.
std::string gather_prompt_evidence(const std::vector<std::string>& rag_dirs, const std::string& project_root,
                                   int display, const std::string& prompt,
                                   const std::string& memory_namespace,
                                   const std::shared_ptr<vesko::fileindex::Index>& file_index,
                                   std::vector<vesko::retrieval::Hit>& hits);

// The notes of one indexed folder, each ending in a line feed; the folder
// named relative to the project root when inside it.
std::string folder_indexed_notes(const vesko::retrieval::FolderIndexed& folder, const std::string& project_root);

// The prompt with the evidence block in front: the untrusted-evidence
// preamble, the block, then the user's task. The prompt alone for no evidence.
std::string prompt_with_evidence(const std::string& evidence, const std::string& prompt);

}  // namespace vesko::run_modes
