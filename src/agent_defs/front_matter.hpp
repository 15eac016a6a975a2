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

namespace vesko::agent_defs {

// Key to value; a later line for a key replaces the earlier one; a block list
// is stored as its items joined by ",".
using FrontMatter = std::unordered_map<std::string, std::string>;

// Writes the block and the body; false (front untouched, body the whole
// text) when the text does not open with a block.
bool split_front_matter(std::string_view text, std::string& front, std::string& body);
FrontMatter parse_front_matter(std::string_view block);

// Comma list (commas inside braces do not cut) with brace expansion; empty
// items dropped. Expansion stops at kMaxListItems results per value.
inline constexpr std::size_t kMaxListItems = 4096;
std::vector<std::string> parse_list_value(std::string_view value);

// Decimal digits, no leading zero, at most 2147483647; anything else: none.
std::optional<std::int32_t> parse_positive_int(std::string_view value);

// Space, tab, line feed, vertical tab, form feed, carriage return.
std::string trim(std::string_view text);
// Trimmed, then one enclosing pair of '"' or '\'' removed.
std::string unquote(std::string_view text);

}  // namespace vesko::agent_defs
