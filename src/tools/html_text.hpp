// Readable plain text from an HTML page, for web_fetch: markup removed,
// script-like elements dropped with their content, block elements turned
// into line breaks, character references decoded, and white space collapsed.
// One forward scan: each search for ";" looks at most 32 bytes ahead, and
// the searches for "-->", ">" and closing tags never rescan what an earlier
// search passed, so hostile pages (megabytes of "&", deep nesting) stay linear.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesko::tool {

std::string html_to_text(std::string_view html);

// Decodes the reference whose "&" is at `pos` and appends it (or a literal
// "&") to `out`; returns the position to continue at.
std::size_t decode_html_entity(std::string_view input, std::size_t pos, std::string& out);

// The second pass: runs of blanks become one space, at most one empty line
// between lines, no white space at the start of a line or at either end.
std::string collapse_whitespace(std::string_view text);

}  // namespace vesko::tool
