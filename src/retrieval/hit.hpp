// One piece of retrieved evidence and where it lies. Providers produce hits
// in their own rank order; the broker fuses them (broker.hpp), re-scoring
// blends in lexical relevance (lexical_score.hpp), the evidence block shows
// them under their citation locators (evidence.hpp) and the grounding
// verifier accepts exactly those locators (grounding.hpp). Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesko::retrieval {

struct SourceSpan {
    std::string source;           // a file path, an http:// or https:// URL, or a memory name "kb:..."
    std::int32_t line_start = 0;  // first line, 1-based; 0 or less: no line information
    std::int32_t line_end = 0;    // last line; used only when greater than line_start
    std::int32_t page = 0;        // 0 or less: none
};

struct Hit {
    std::string id;        // the provider's identifier of the item
    std::string text;      // the evidence itself
    SourceSpan span;
    double score = 0;      // the provider's; the fused one after merging, the blended one after re-scoring
    std::string provider;  // the producing provider; filled in by merging when empty
    std::uint64_t key = 0; // de-duplication key; 0: merging computes it
    std::vector<std::string> provenance;  // "<provider>:<id>" of every result merged into this hit
    std::vector<SourceSpan> spans;        // every span merged into this hit
};

}  // namespace vesko::retrieval
