// A cheap lexical relevance measure over raw text and the re-scoring step
// that blends it with the existing scores of a list of hits. Fused scores
// say how high the providers ranked an item; this says how well its text
// matches the words of the query.
//
// Tokens are maximal runs of two or more ASCII letters and digits,
// lower-cased (the retrieval token rule shared with the term vectors).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "retrieval/hit.hpp"

namespace vesko::retrieval {

struct QueryTerms {
    std::vector<std::string> terms;  // distinct tokens, in order of first appearance
    std::string lowered;             // the whole query with ASCII letters lower-cased
};

// Appends the tokens of `text` to `out` in order, repeats included.
void split_lower_alnum(std::string_view text, std::vector<std::string>& out);

QueryTerms make_query_terms(std::string_view query);

// 0.25 x proximity + 0.6 x coverage + 0.15 x phrase, in 0..1; 0 without
// terms or without any matching token.
double lexical_score(const QueryTerms& terms, std::string_view text);

// score = score / top x w + (1 - w) x lexical_score, w = weight held to
// 0..1, top = the largest score above 0 (1 when none is); then a stable
// sort, best first. Lists of 0 or 1 hits are left untouched.
void rescore_hits(std::string_view query, std::vector<Hit>& hits, double weight);

}  // namespace vesko::retrieval
