// Text to PDF lines: the Markdown or plain text that the PDF tool joins is cut
// into the lines the PDF writer draws one below the other. Code-fence marker
// lines are dropped, ATX headings become a blank line, the heading text and
// an underline of hyphens, and every line is wrapped to the layout's column
// width, East Asian wide characters counting two columns. Nothing else of
// Markdown is recognised; emphasis, lists, links and tables pass through as
// literal text, and no state is carried from one line to the next.
//
// The UTF-8 decoding here is lenient on purpose: a byte that does not start
// or continue a sequence becomes U+FFFD and decoding moves on by one byte, so
// a wrapped line never ends inside a character and every output line is made
// of whole encoded code points. All functions are pure and never throw
// (besides std::bad_alloc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/pdf_writer.hpp"

namespace vesko::pdf {

// The lines of `text` for `layout.columns` (only that field is read). Never
// empty: an empty text gives one empty line.
std::vector<std::string> markdown_to_lines(std::string_view text, const Layout& layout);

// One source line wrapped to `width` columns (8 when below 8): tabs become
// four blanks, carriage returns go, and breaks fall after the last blank
// that keeps a piece within the width, or inside a word longer than it.
std::vector<std::string> wrap_line(std::string_view line, std::int32_t width);

// Code points of `bytes`; a malformed byte gives U+FFFD and decoding moves on
// by one byte. Overlong forms, surrogates and values above U+10FFFF are kept
// as they decode.
std::vector<std::uint32_t> decode_utf8(std::string_view bytes);

// The 1 to 4 bytes of `code_point`; no value is refused.
std::string encode_utf8(std::uint32_t code_point);

// 2 for East Asian wide characters, 1 for every other code point.
std::int32_t display_width(std::uint32_t code_point);

}  // namespace vesko::pdf
