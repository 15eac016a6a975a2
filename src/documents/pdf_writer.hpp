// The PDF writer: turns already wrapped text lines into a complete PDF 1.4
// file and writes it. Two forms share one skeleton (catalog, page tree, one
// content stream per page, a classic cross-reference table, the trailer):
// the Courier form sets printable ASCII in the standard Courier font and
// shows every other byte as '?'; the embedded form, chosen when the text holds
// non-ASCII bytes and a TrueType font is found, embeds that font whole as the
// CIDFontType2 descendant of a Type0 font (Identity-H), writes glyph ids, and
// adds a ToUnicode CMap so the text can be copied and searched.
//
// The document is built in memory (nothing compressed, no object streams, no
// incremental update) and written with one atomic replace: a reader never
// sees a half-written file and a failed write leaves the old file as it was.
// Rendering keeps no state between calls and never fails; only write_file
// reports failure. Runs on its caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "documents/truetype_font.hpp"

namespace vesko::pdf {

// Page layout in points; `columns` is the wrap width read by markdown_to_lines.
struct Layout {
    std::int32_t page_width = 612;
    std::int32_t page_height = 792;
    std::int32_t margin = 54;  // from the left and top edges to the first character
    std::int32_t font_size = 9;
    double leading = 11.0;     // distance between baselines
    std::int32_t columns = 95;
};

using Lines = std::vector<std::string>;
// One page: a run of consecutive lines, viewing the caller's line list.
using Page = std::span<const std::string>;

// The object table of a document being built: the bytes so far and the
// offset of every object begun, for the cross-reference table.
class ObjectWriter {
public:
    // `objects`: the size of the cross-reference table, object 0 included.
    explicit ObjectWriter(std::size_t objects) : offsets(objects, 0) {}

    void begin_object(std::size_t number);
    void end_object() { output += "endobj\n"; }
    // "<</Length n>>\nstream\n", the bytes, "\nendstream\n" and "endobj\n"
    // (`extra` goes into the dictionary after the length).
    void stream_object(std::size_t number, std::string_view bytes, std::string_view extra = {});
    // The cross-reference table over every object and the trailer; the
    // document is complete afterwards.
    void finish();

    std::string output;
    std::vector<std::uint64_t> offsets;
};

// Lines per page: (height - 2 margins) / leading, at least 1. No lines give
// one empty page.
std::vector<Page> paginate(const Lines& lines, const Layout& layout);

bool has_non_ascii(const Lines& lines);

// One line as the inside of a literal string of the Courier form.
std::string escape_text(std::string_view line);

// The 15-byte header, the catalog (object 1) and the page tree (object 2)
// listing `pages` page objects numbered first_page + 2k.
void begin_document(ObjectWriter& w, std::size_t pages, std::size_t first_page);
// "BT /F0 size Tf margin top Td leading TL\n": the first line of every page's stream.
std::string content_prologue(const Layout& layout);
// The page object of page `k`, whose content stream is object `content`.
void page_object(ObjectWriter& w, std::size_t number, std::size_t content, const Layout& layout);

std::string render_courier(const Lines& lines, const Layout& layout);

// Glyph id -> the code point met last for it, in ascending glyph order.
using UsedGlyphs = std::map<std::uint16_t, std::uint32_t>;

// The line as four uppercase hex digits per glyph id; records each glyph and
// adds to `missing` (when given) one per character the font has no glyph for.
std::string encode_glyphs(std::string_view line, const TrueTypeFont& font, UsedGlyphs& used,
                          std::uint64_t* missing = nullptr);
// The code point as UTF-16 in uppercase hex (a surrogate pair above U+FFFF).
std::string utf16_hex(std::uint32_t code_point);
std::string render_embedded(const Lines& lines, const Layout& layout, const TrueTypeFont& font,
                            std::uint64_t* missing = nullptr);

// What a rendering could not show of its text. The Courier form shows every
// byte of a character outside printable ASCII as '?'; the embedded form shows
// a character its font has no glyph for as the font's missing-glyph mark.
struct RenderSummary {
    bool embedded = false;      // set in an embedded TrueType font, not in Courier
    std::uint64_t unshown = 0;  // characters (not bytes) shown that way
};

// The characters of the lines that the Courier form shows as '?' marks.
std::uint64_t courier_unshown(const Lines& lines);

using FontFinder = std::function<std::optional<TrueTypeFont>()>;
// ASCII-only lines: the Courier form, no font looked up. Otherwise the
// embedded form with the font `find` yields, or Courier when it yields none.
// `summary`, when given, receives what the chosen form could not show.
std::string render(const Lines& lines, const Layout& layout, const FontFinder& find,
                   RenderSummary* summary = nullptr);
// render with find_font (VESKO_PDF_FONT, then the system fonts).
std::string render(const Lines& lines, const Layout& layout, RenderSummary* summary = nullptr);

// Renders and replaces `path` atomically (UTF-8 path bytes; the folder must
// exist). What the document could not show, once the whole document reached
// the file; nothing on failure, which leaves any old file untouched and no
// temporary behind.
std::optional<RenderSummary> write_file(const std::string& path, const Lines& lines, const Layout& layout);

// Page objects of a buffer that begins with "%PDF-": each "/Type" followed
// (after white space, then the name's slash) by "Page" but not "Pages".
std::int64_t count_pages(std::string_view pdf);

}  // namespace vesko::pdf
