// The edit engine behind edit_file: an ordered list of find/replace edits
// applied to one file in memory and written back atomically only when every
// edit succeeded and at least one change was made, so a failed edit leaves
// the file exactly as it was.
//
// Each edit must match exactly once unless it replaces all occurrences. When
// the model's find text does not occur literally, two tolerant fallbacks are
// tried: the full forms of a fixed set of abbreviated markup tokens, and
// typographic (curly) quotes matched against straight ones, with the
// replacement adapted to the file's quote style. No encoding or line-ending
// conversion happens: a find must match the file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace vesko::tool {

struct Edit {
    std::string find;
    std::string replace;
    bool replace_all = false;
};

struct EditRequest {
    std::string path;  // already resolved by the caller
    std::vector<Edit> edits;
};

struct EditOutcome {
    std::int32_t applied = 0;       // replacements made
    std::string content;            // the text after the edits (up to a failed one)
    std::int32_t failed_index = -1; // the edit that failed, -1 for none
    std::string error;              // "edit_match_not_found" / "edit_match_not_unique" / ""
};

// 1 the file does not exist, 2 access denied, 3 empty path, 4 any other read
// failure or a failed write.
enum class EditError : std::uint8_t { not_found = 1, permission_denied = 2, empty_path = 3, io_error = 4 };

Expected<EditOutcome, EditError> edit_apply(const EditRequest& request);

// Replaces every non-overlapping occurrence left to right, resuming after
// each inserted replacement; an empty find replaces nothing. Returns the count.
std::int32_t replace_all(std::string& text, std::string_view find, std::string_view replace);

// The (find, replace) pair to use instead of one that does not occur.
std::optional<std::pair<std::string, std::string>> tolerant_match(std::string_view text, std::string_view find,
                                                                  std::string_view replace);

// Curly quotes replaced by straight ones; with a map, the input offset of each
// output byte plus one final entry holding the input length.
std::string normalize_quotes(std::string_view text, std::vector<std::size_t>* offsets = nullptr);

// The span of `text` (offset, length) whose quote-normalised form equals the
// normalised `find`; it covers whole curly quotes.
std::optional<std::pair<std::size_t, std::size_t>> find_quote_normalized(std::string_view text, std::string_view find);

// `replace` with straight quotes turned into the curly style of `span`.
std::string adapt_quotes(std::string_view model_find, std::string_view span, std::string_view replace);

std::vector<std::string> split_utf8_chars(std::string_view text);
bool is_opening_context(const std::vector<std::string>& chars, std::size_t index);

}  // namespace vesko::tool
