// Retrieved evidence for a one-shot prompt: the --rag-dir folders, long-term
// memory of the --memory namespace (when the process's key-value store is
// usable) and the project file index, searched through the retrieval broker
// and rendered as the evidence block that goes before the prompt.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "retrieval/hit.hpp"

namespace vesko::fileindex {
class Index;
}

namespace vesko::run_modes {

// The evidence text (empty when nothing was found); `hits` receives the
// retrieved hits for the grounding verifier.
std::string gather_prompt_evidence(const std::vector<std::string>& rag_dirs, const std::string& prompt,
                                   const std::string& memory_namespace,
                                   const std::shared_ptr<vesko::fileindex::Index>& file_index,
                                   std::vector<vesko::retrieval::Hit>& hits);

// The prompt with the evidence block in front: the untrusted-evidence
// preamble, the block, then the user's task. The prompt alone for no evidence.
std::string prompt_with_evidence(const std::string& evidence, const std::string& prompt);

}  // namespace vesko::run_modes
