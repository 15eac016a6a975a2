// Cutting a file's text into index chunks, in text order. A limit L of 0
// means the chunker's default. A piece cut at L bytes backs off to the last
// UTF-8 character boundary, so no chunk ends or starts inside a character
// (a byte sequence that is not UTF-8 at all is cut at L).
//
// chunk_lines (L 1200): runs of whole lines of at most L bytes; a line longer
//   than L becomes pieces of at most L bytes.
// chunk_code_braces (L 1600): each top-level { } block of a brace language,
//   from its opening line to its closing line, is one chunk; non-blank text
//   between blocks is a chunk of its own, blank text starts the next block's
//   chunk. Strings, character literals and // comments are skipped when
//   counting braces; quotes never span lines, block comments are not known.
// chunk_code_c (L 1600): one chunk per top-level definition of the C outline
//   (tools/c_outline.hpp) and per non-blank gap between them; without an
//   outline, chunk_code_braces.
// Chunks longer than L are cut into pieces; pieces are never merged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::rag {

std::vector<std::string> chunk_lines(std::string_view text, std::uint64_t limit);
std::vector<std::string> chunk_code_braces(std::string_view text, std::uint64_t limit);
std::vector<std::string> chunk_code_c(std::string_view text, std::uint64_t limit);

}  // namespace vesko::rag
