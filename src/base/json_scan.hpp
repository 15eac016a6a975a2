// Reading a few members out of a small JSON text without building a value.
//
// The streamed reply of a model arrives as many small JSON events, and the
// engine reads two or three members of each. Parsing every event into a
// nlohmann value costs far more than the reading. These helpers first check
// that a text is plain strict JSON that the lenient parser
// (text::parse_json_lenient) reads exactly as written; over such a text the
// lookups give the same members, strings and integers the parsed value would
// give. A text that fails the check goes to the lenient parser as before.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vesko::text {

// Deeper texts are left to the lenient parser.
inline constexpr std::size_t kJsonScanMaxDepth = 64;

// True when `text` is one JSON value (RFC 8259, whitespace around it allowed)
// with nesting of at most kJsonScanMaxDepth, strings of valid UTF-8 without
// raw control characters or lone surrogate escapes, integers of at most 20
// digits and only finite numbers with fraction or exponent; false for
// anything else (comments, a byte-order mark, bad syntax, ...).
bool json_scan_strict(std::string_view text) noexcept;

// True when `text` is exactly what safe_json_dump(value, -1) writes for the
// value it parses to, so a caller may use the text in place of that parse
// and dump. False also for some texts that are (fractions, exponents, escapes
// in member names, integers of more than 18 digits). Such a text also passes
// json_scan_strict.
bool json_is_dump_form(std::string_view text) noexcept;

// Inside the bytes of a JSON string from p: the first that is a quote, a
// backslash, a control character or 0x80 and above, or `end` when there is
// none. Eight bytes are tested at a time; in a word that holds such a byte
// the lowest flagged byte is always one (a false flag can only stand above a
// true one), and the last part word is padded with plain bytes.
inline const char* json_string_stop(const char* p, const char* end) noexcept {
    static_assert(std::endian::native == std::endian::little);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto flags = [](std::uint64_t w) {
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t escape = w ^ (kOnes * '\\');
        return (((quote - kOnes) & ~quote) | ((escape - kOnes) & ~escape) | ((w - kOnes * 0x20) & ~w) | w) & kHighs;
    };
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (const std::uint64_t f = flags(w); f != 0) return p + std::countr_zero(f) / 8;
        p += 8;
    }
    if (p == end) return end;
    std::uint64_t w = kOnes * 'a';
    std::memcpy(&w, p, static_cast<std::size_t>(end - p));
    const std::uint64_t f = flags(w);
    return f != 0 ? p + std::countr_zero(f) / 8 : end;
}

// The value of `text` when json_scan_strict holds for it, built without the
// library's parser and equal to what it builds (the same members, strings,
// and number types); nullopt for any other text, which the caller parses.
std::optional<nlohmann::json> json_parse_strict(std::string_view text);

// The following read a text for which json_scan_strict holds, or the text of
// one value inside such a text.

// What json_parse_strict builds, without checking the text first: for a text
// already known to pass json_scan_strict (a value inside a text that did).
std::optional<nlohmann::json> json_build_strict(std::string_view text);

// The text of the value of the last member named `key` of the object
// `object` (the one a parser keeps when a name repeats); empty when `object`
// is no object or has no member of that name.
std::string_view json_member(std::string_view object, std::string_view key);

// Decodes the string value `value` into `out` (escapes resolved); false, with
// `out` untouched, when `value` is not a string.
bool json_string(std::string_view value, std::string& out);

// What a tool schema's text says at its top: whether it is a JSON object, and
// its "name" member when that is a string (else empty). Plain strict JSON is
// read without building a value; any other text is parsed, with the same
// answer.
struct SchemaHead {
    bool object = false;
    std::string name;
};
SchemaHead schema_head(std::string_view schema);

// Records, without a check, that `schema` is a JSON object in dump form
// (json_is_dump_form) whose "name" is `name`, so that schema_head and
// json_is_dump_form answer from that. For texts whose form is known: the
// built-in tool schemas, which the tests check.
void note_dump_form_schema(std::string_view schema, std::string name);

// True when `value` is an integer literal that the parser keeps as an integer
// (signed down to INT64_MIN, unsigned up to UINT64_MAX); `out` gets it, with
// unsigned values above INT64_MAX clamped to INT64_MAX. False for anything
// else (a fraction or exponent, a larger magnitude, a non-number).
bool json_integer(std::string_view value, std::int64_t& out) noexcept;

}  // namespace vesko::text
