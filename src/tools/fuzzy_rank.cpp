/*
 * Scores a query as an ordered, case-folded subsequence of a candidate in one greedy forward pass,
 * and ranks a list of candidates by that score. score_of does the scoring for both entry points.
 * fuzzy_match collects the matched positions in the same pass. fuzzy_rank scores with a no-op
 * callback, sorts the survivors, and reruns score_of only on them to fill in their positions.
 */
#include "tools/fuzzy_rank.hpp"

#include <algorithm>

namespace vesko::tool {
namespace {

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// A query character right after one of these bytes earns the word-start bonus.
bool is_boundary_byte(char c) {
    switch (c) {
        case ' ': case '(': case ',': case '-': case '.': case '/': case ':': case ';': case '[': case '\\':
        case '_': case '{':
            return true;
        default:
            return false;
    }
}

// The score alone, without collecting positions (the ranking's hot path).
template <typename OnPosition>
std::optional<std::int32_t> score_of(std::string_view query, std::string_view candidate, OnPosition&& on_position) {
    std::int32_t score = 0;
    std::int64_t previous = -1;
    std::size_t j = 0;
    for (char qc : query) {
        const unsigned char q = fold(static_cast<unsigned char>(qc));
        while (j < candidate.size() && fold(static_cast<unsigned char>(candidate[j])) != q) ++j;
        if (j == candidate.size()) return std::nullopt;
        const auto e = static_cast<std::int64_t>(j);
        // Adjacent matches earn 16, and each skipped byte costs 3. Offset 0 counts as following
        // -1, so a match at the start also earns 16. Example: "ab" in "axb" scores 16 + 8 for "a",
        // -3 for "b", and -1 for the extra length, giving 20.
        if (e == previous + 1) {
            score += 16;
        } else if (previous >= 0) {
            score -= static_cast<std::int32_t>(3 * (e - previous - 1));
        }
        // The start bonus uses the original bytes, not folded ones; a lower-to-upper camelCase
        // step earns a smaller 4.
        if (e == 0 || is_boundary_byte(candidate[j - 1])) {
            score += 8;
        } else {
            char before = candidate[j - 1];
            char here = candidate[j];
            if (before >= 'a' && before <= 'z' && here >= 'A' && here <= 'Z') score += 4;
        }
        on_position(static_cast<std::int32_t>(e));
        previous = e;
        ++j;
    }
    // Each candidate byte beyond the query's length costs 1, which favours shorter candidates.
    if (candidate.size() > query.size()) score -= static_cast<std::int32_t>(candidate.size() - query.size());
    return score;
}

}  // namespace

std::optional<std::pair<std::int32_t, std::vector<std::int32_t>>> fuzzy_match(std::string_view query,
                                                                              std::string_view candidate) {
    // An empty query matches any candidate with score 0 and no positions.
    if (query.empty()) return std::make_pair(0, std::vector<std::int32_t>{});
    std::vector<std::int32_t> positions;
    auto score = score_of(query, candidate, [&](std::int32_t e) { positions.push_back(e); });
    if (!score) return std::nullopt;
    return std::make_pair(*score, std::move(positions));
}

std::vector<FuzzyMatch> fuzzy_rank(std::string_view query, const std::vector<std::string_view>& candidates,
                                   std::int32_t min_score) {
    std::vector<FuzzyMatch> ranked;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::optional<std::int32_t> score =
            query.empty() ? std::optional<std::int32_t>(0) : score_of(query, candidates[i], [](std::int32_t) {});
        if (!score || *score < min_score) continue;
        ranked.push_back(FuzzyMatch{static_cast<std::int32_t>(i), *score, {}});
    }
    // A stable sort keeps candidates with equal scores in their input order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const FuzzyMatch& a, const FuzzyMatch& b) { return a.score > b.score; });
    // Positions only for the matches a caller will look at.
    for (auto& match : ranked) {
        // With an empty query, positions stay empty.
        if (query.empty()) continue;
        score_of(query, candidates[static_cast<std::size_t>(match.index)],
                 [&](std::int32_t e) { match.positions.push_back(e); });
    }
    return ranked;
}

}  // namespace vesko::tool
