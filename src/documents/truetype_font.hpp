// TrueType font loading for the PDF writer: finds a font that covers the text
// (VESKO_PDF_FONT first, then a fixed list of system files), reads one face of
// a font file or collection, keeps the few values the PDF font objects need
// and rebuilds the face as a standalone TrueType file to embed whole.
//
// A font file is untrusted input: every offset and length is checked against
// the data, a field read past the end of its table reads as 0, and a face
// that does not pass yields no font. Faces without TrueType outlines ('glyf'
// and 'loca'; CFF-outlined OpenType) are refused, since they cannot be
// embedded as a TrueType font program. Nothing throws, logs or caches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::pdf {

struct TrueTypeFont {
    std::string font_file;     // the face as a standalone TrueType file
    std::int32_t units_per_em = 1000;
    std::int32_t num_glyphs = 0;
    std::int32_t num_hmetrics = 0;  // never 0 in a loaded font
    std::string hmtx;          // the hmtx table
    std::string cmap;          // the chosen cmap subtable
    std::int32_t cmap_format = 0;  // 4, 6 or 12
    std::int16_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    std::int32_t ascent = 0, descent = 0;

    // 0 when the font has no glyph for the code point.
    std::uint16_t glyph_id(std::uint32_t code_point) const;
};

struct TableEntry {
    std::string tag;
    std::uint32_t offset = 0;  // from the start of the file
    std::uint32_t length = 0;
};

struct TableDirectory {
    std::map<std::string, TableEntry> by_tag;  // a later record of a tag wins
    std::vector<TableEntry> records;           // directory order
    std::string standalone;                    // the face rebuilt on its own
};

// Big-endian reads; 0 when the value does not lie wholly inside `data`.
std::uint16_t read_u16(std::string_view data, std::uint64_t pos);
std::uint32_t read_u32(std::string_view data, std::uint64_t pos);

std::optional<TableDirectory> read_table_directory(std::string_view data, std::uint32_t face_offset);
std::optional<TrueTypeFont> parse_font(std::string_view data, std::uint32_t face_offset);
// The face of a collection ("ttcf"), face 0 for an index out of range.
std::optional<TrueTypeFont> load_font_bytes(std::string_view data, std::int32_t face_index);
// Reads a regular file only (never waits on a FIFO or device); a face whose
// directory, in the file's first 64 KiB, lacks 'glyf' is refused unread.
std::optional<TrueTypeFont> load_font_file(const std::string& path, std::int32_t face_index);
// VESKO_PDF_FONT ("path" or "path:index"), then the system list (the
// CJK fonts of Windows, Linux and macOS, then DejaVu Sans).
std::optional<TrueTypeFont> find_font();

std::uint16_t cmap_format4_glyph(std::string_view cmap, std::uint32_t code_point);
std::uint16_t cmap_format12_glyph(std::string_view cmap, std::uint32_t code_point);

// Advance width in thousandths of an em.
std::int32_t glyph_width(const TrueTypeFont& font, std::uint16_t glyph);

}  // namespace vesko::pdf
