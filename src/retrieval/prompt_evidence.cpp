/*
 * Runs retrieval for one prompt in a fixed order: build the broker, search it, re-score the hits
 * against the same query, then render the block from the re-ranked list.
 */
#include "retrieval/prompt_evidence.hpp"

#include "retrieval/evidence.hpp"
#include "retrieval/lexical_score.hpp"

namespace vesko {

PromptEvidence retrieve_for_prompt(const retrieval::BuildOptions& build, std::string_view query,
                                   const retrieval::SearchOptions& search) {
    PromptEvidence out;
    const retrieval::Broker broker = retrieval::build_broker(build);
    // search fills out.report through the pointer while returning the hits.
    out.hits = broker.search(query, search, &out.report);
    retrieval::rescore_hits(query, out.hits, kPromptRescoreWeight);
    out.evidence = retrieval::render_evidence_block(out.hits, kPromptEvidenceBudget);
    return out;
}

}  // namespace vesko
