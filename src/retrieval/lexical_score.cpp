/*
 * Scores how well a text matches a query by token overlap, then blends that score into the
 * existing scores of a list of hits. make_query_terms runs once per query and produces the
 * de-duplicated terms plus the lower-cased query. lexical_score records each token's first
 * position in the text and combines three parts: how many terms matched, how tightly they sit
 * together, and whether the whole query appears. rescore_hits divides the incoming scores by their
 * maximum, mixes in the lexical part and re-sorts.
 */
#include "retrieval/lexical_score.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "memory/term_vector.hpp"

namespace vesko::retrieval {

void split_lower_alnum(std::string_view text, std::vector<std::string>& out) {
    rag::for_each_token(text, [&](std::string_view token) { out.emplace_back(token); });
}

QueryTerms make_query_terms(std::string_view query) {
    QueryTerms q;
    std::vector<std::string> tokens;
    split_lower_alnum(query, tokens);
    std::unordered_set<std::string> seen;
    for (std::string& t : tokens) {
        // insert(...).second is true only on a term's first sighting, so "foo bar foo" gives the
        // terms {foo, bar} in that order.
        if (seen.insert(t).second) q.terms.push_back(std::move(t));
    }
    q.lowered = text::ascii_lower(query);
    return q;
}

double lexical_score(const QueryTerms& terms, std::string_view text) {
    if (terms.terms.empty()) return 0;
    std::unordered_map<std::string, std::size_t> first_position;
    std::size_t position = 0;
    rag::for_each_token(text, [&](std::string_view token) {
        // try_emplace keeps the first position of a repeated token, while position still advances
        // for every token.
        first_position.try_emplace(std::string(token), position);
        ++position;
    });
    if (position == 0) return 0;
    std::size_t matched = 0;
    std::size_t smallest = 0;
    std::size_t largest = 0;
    for (const std::string& term : terms.terms) {
        const auto it = first_position.find(term);
        if (it == first_position.end()) continue;
        if (matched == 0) {
            smallest = largest = it->second;
        } else {
            smallest = std::min(smallest, it->second);
            largest = std::max(largest, it->second);
        }
        ++matched;
    }
    if (matched == 0) return 0;
    const double proximity =
        matched < 2 ? 1.0 : static_cast<double>(matched) / static_cast<double>(largest - smallest + 1);
    const double coverage = static_cast<double>(matched) / static_cast<double>(terms.terms.size());
    const double phrase =
        terms.lowered.size() >= 3 && text::ascii_lower(text).find(terms.lowered) != std::string::npos ? 1.0 : 0.0;
    // Example: 2 of 3 terms matched at positions 3 and 7, with no phrase, gives 0.25 x 0.4 + 0.6 x
    // 0.667 = 0.5.
    return std::clamp(0.25 * proximity + 0.6 * coverage + 0.15 * phrase, 0.0, 1.0);
}

void rescore_hits(std::string_view query, std::vector<Hit>& hits, double weight) {
    if (hits.size() < 2) return;
    const double w = std::clamp(weight, 0.0, 1.0);
    double top = 0;
    for (const Hit& h : hits) top = std::max(top, h.score);
    // The negated test also catches NaN. Zero or negative maxima divide by 1, leaving those scores
    // as they were.
    if (!(top > 0)) top = 1;
    const QueryTerms terms = make_query_terms(query);
    // With w 0.45, a score of 8 against a top of 10 with lexical 0.5 gives 0.8 x 0.45 + 0.55 x 0.5
    // = 0.635.
    for (Hit& h : hits) h.score = h.score / top * w + (1 - w) * lexical_score(terms, h.text);
    // Stable, so hits with equal new scores keep their earlier relative order.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
}

}  // namespace vesko::retrieval
