// Front matter of agent definition, skill and command files: a block of
// "key: value" lines between two "---" lines at the very start of a Markdown
// text. The split itself is the settings library's scanner, shared with the
// output styles; this header adds the key map and the typed value readings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"

namespace vesko::agent_defs {

// Key to value; a later line for a key replaces the earlier one; a block list
// is stored as its items joined by ",".
using FrontMatter = std::unordered_map<std::string, std::string>;

// Writes the block and the body; false (front untouched, body the whole
// text) when the text does not open with a block.
bool split_front_matter(std::string_view text, std::string& front, std::string& body);
FrontMatter parse_front_matter(std::string_view block);

// Comma list (commas inside braces do not cut) with brace expansion; empty
// items dropped. A value is bounded as a whole, whatever the number or
// arrangement of its groups: one whose expansion gives more than
// kMaxListItems results, or builds more than kMaxListExpansionBytes bytes of
// text on the way (results and partly expanded texts), is refused with an
// error saying which bound it passed, and nothing of it is kept. Time and
// memory are linear in the bytes built.
inline constexpr std::size_t kMaxListItems = 4096;
inline constexpr std::size_t kMaxListExpansionBytes = 1u << 20;
Expected<std::vector<std::string>, std::string> parse_list_value(std::string_view value);

// Decimal digits, no leading zero, at most 2147483647; anything else: none.
std::optional<std::int32_t> parse_positive_int(std::string_view value);

// Space, tab, line feed, vertical tab, form feed, carriage return.
std::string trim(std::string_view text);
// Trimmed, then one enclosing pair of '"' or '\'' removed.
std::string unquote(std::string_view text);

}  // namespace vesko::agent_defs
