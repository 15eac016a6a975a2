// Fuzzy subsequence ranking of paths and names: how well a short query
// matches a candidate whose bytes hold the query's characters in order (as
// "fidx" in "src/fileindex.cpp"), and a list of candidates ordered by that
// score. ASCII letters compare without case; one forward pass per candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vesko::tool {

struct FuzzyMatch {
    std::int32_t index = 0;               // position of the candidate in the input
    std::int32_t score = 0;
    std::vector<std::int32_t> positions;  // matched byte offsets, ascending
};

// Score and matched positions; nothing when the query is not a subsequence.
std::optional<std::pair<std::int32_t, std::vector<std::int32_t>>> fuzzy_match(std::string_view query,
                                                                              std::string_view candidate);

// The matches scoring at least `min_score`, best first, equal scores in
// input order.
std::vector<FuzzyMatch> fuzzy_rank(std::string_view query, const std::vector<std::string_view>& candidates,
                                   std::int32_t min_score);

}  // namespace vesko::tool
