// Text and JSON helpers shared by the whole system:
//  - UTF-8 repair, byte by byte with U+FFFD, of strings and of whole JSON values;
//  - cutting text at a byte budget without splitting a UTF-8 character;
//  - JSON serialisation that never throws and parsing that never throws.
// Text from outside is repaired before it goes into JSON, so one bad byte
// never fails a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vesko::text {

// A copy of `text` with the ASCII letters A..Z lowered and every other byte
// (UTF-8 sequences included) unchanged; never depends on the locale.
std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
int hex_digit_value(char c) noexcept;

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF; callers
// check surrogates and range first).
void append_utf8(std::uint32_t cp, std::string& out);

struct Utf8Repair {
    std::string text;            // always well-formed UTF-8
    std::uint64_t replaced = 0;  // U+FFFD characters inserted
};

// Well-formed input is copied unchanged; every byte that does not start a
// well-formed sequence becomes U+FFFD. One pass, one allocation.
Utf8Repair sanitize_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or > U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The string member `name` of `object`; empty when `object` is no object, has
// no such member, or the member is not a string.
std::string string_member(const nlohmann::json& object, const char* name);

// Repairs every string and key of `value` in place; returns the replacements.
std::uint64_t sanitize_json_utf8(nlohmann::json& value);

// Appends `text` as the inside of a JSON string: \" \\ \b \f \n \r \t for
// those bytes, \u00xx (lower-case hex) for the other control characters,
// every other byte as it is (so valid UTF-8 stays valid); no quotes.
void append_json_escaped(std::string_view text, std::string& out);

// Serialises with `indent` (negative: one line), replacing invalid UTF-8;
// on any failure returns {"__vesko_serialization_error__": <message>}.
std::string safe_json_dump(const nlohmann::json& value, int indent = -1) noexcept;

// Texts nested deeper than this are refused by parse_json_lenient.
inline constexpr std::size_t kMaxJsonNesting = 1000;

// The deepest nesting of arrays and objects in a JSON text, outside strings
// (a cheap scan; the text need not be valid JSON).
std::size_t json_nesting_depth(std::string_view text) noexcept;

// Repairs, then parses with comments allowed. Returns the discarded value on a
// syntax error or nesting deeper than kMaxJsonNesting; `repairs` (when given)
// receives the number of replacements.
nlohmann::json parse_json_lenient(std::string_view text, std::uint64_t* repairs = nullptr);

// `text` parsed strictly and without exceptions, as a tool's input is: anything
// but a JSON object (bad syntax included) gives an empty object.
nlohmann::json parse_json_object(std::string_view text);

// The length of the longest prefix of `bytes` of at most `max_bytes` bytes that
// does not end inside a UTF-8 sequence. Every cut of text at a byte budget goes
// through this, so later JSON serialisation never meets half a character.
std::size_t utf8_prefix_length(std::string_view bytes, std::size_t max_bytes) noexcept;

// `bytes` cut to utf8_prefix_length(bytes, max_bytes).
std::string_view utf8_prefix(std::string_view bytes, std::size_t max_bytes) noexcept;

}  // namespace vesko::text

namespace vesko {

// The critic's and the engine's name for text::ascii_lower.
inline std::string to_lower_ascii(std::string_view text) { return text::ascii_lower(text); }

}  // namespace vesko
