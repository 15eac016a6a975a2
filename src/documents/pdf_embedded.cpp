// The embedded-font form of the PDF writer. Object numbers: 1 catalog, 2 page
// tree, 3 Type0 font, 4 CIDFontType2 descendant, 5 font descriptor, 6 font
// program (FontFile2), 7 ToUnicode CMap, then page k is 8 + 2k and its
// content stream 9 + 2k. The font is always named VESKOUNI.
#include <algorithm>
#include <cstdio>

#include "documents/pdf_text.hpp"
#include "documents/pdf_writer.hpp"

namespace vesko::pdf {
namespace {

// Entries per beginbfchar block, so 250 used glyphs are written as blocks of 100, 100 and 50.
constexpr std::size_t kCmapBlock = 100;

// The single two-byte codespace <0000> to <FFFF> covers every glyph id that encode_glyphs can
// write as four hex digits.
constexpr char kCmapHead[] =
    "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
    "/CIDSystemInfo <</Registry (Adobe) /Ordering (UCS) /Supplement 0>> def\n"
    "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
    "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
constexpr char kCmapTail[] = "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";

// Only the low 16 bits are written, always as four uppercase digits, so 0x41 gives "0041" and the
// caller must split larger values itself.
void append_hex4(std::string& out, std::uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v & 0xFFFF));
    out += buf;
}

// A value in font units as thousandths of an em, truncated toward zero.
std::int64_t scaled(std::int64_t v, std::int32_t units_per_em) {
    // A non-positive unitsPerEm falls back to 1000, which passes the value through unchanged and
    // avoids a division by zero. Example: with upem 2048, 2500 gives 1220 and -500 gives -244.
    const std::int64_t upem = units_per_em > 0 ? units_per_em : 1000;
    return v * 1000 / upem;
}

// Entries read "gid [width] " in the map's ascending glyph order; glyphs not listed take the DW
// 1000 written with this array.
std::string width_array(const TrueTypeFont& font, const UsedGlyphs& used) {
    std::string out;
    for (const auto& [glyph, cp] : used) {
        out += std::to_string(glyph);
        out += " [";
        out += std::to_string(glyph_width(font, glyph));
        out += "] ";
    }
    return out;
}

// One iterator walks the map once while blocks are closed every 100 entries. Each entry maps a
// glyph id to the UTF-16 of the code point recorded for it.
std::string to_unicode_cmap(const UsedGlyphs& used) {
    std::string out = kCmapHead;
    auto it = used.begin();
    std::size_t left = used.size();
    while (left > 0) {
        const std::size_t block = std::min(left, kCmapBlock);
        out += std::to_string(block);
        out += " beginbfchar\n";
        for (std::size_t i = 0; i < block; ++i, ++it) {
            out += '<';
            append_hex4(out, it->first);
            out += "> <";
            out += utf16_hex(it->second);
            out += ">\n";
        }
        out += "endbfchar\n";
        left -= block;
    }
    out += kCmapTail;
    return out;
}

}  // namespace

// Example: U+1F600 gives v = 0xF600, a high half of D83D and a low half of DE00, so "D83DDE00".
// The low half masks cp directly, which equals v's low ten bits because 0x10000 has none of them
// set.
std::string utf16_hex(std::uint32_t cp) {
    std::string out;
    if (cp <= 0xFFFF) {
        append_hex4(out, cp);
    } else {
        const std::uint32_t v = cp - 0x10000;
        append_hex4(out, (v >> 10) + 0xD800);
        append_hex4(out, (cp & 0x3FF) | 0xDC00);
    }
    return out;
}

std::string encode_glyphs(std::string_view line, const TrueTypeFont& font, UsedGlyphs& used,
                          std::uint64_t* missing) {
    std::string out;
    for (const std::uint32_t cp : decode_utf8(line)) {
        // Glyph 0 is counted as missing only when a counter is given, but it is still written so
        // the character keeps its place on the line.
        const std::uint16_t glyph = font.glyph_id(cp);
        if (glyph == 0 && missing != nullptr) ++*missing;
        // A later code point for the same glyph overwrites the earlier one, so the ToUnicode entry
        // follows the last occurrence.
        used[glyph] = cp;
        append_hex4(out, glyph);
    }
    return out;
}

std::string render_embedded(const Lines& lines, const Layout& layout, const TrueTypeFont& font,
                            std::uint64_t* missing) {
    const auto pages = paginate(lines, layout);
    // Every stream first, so the glyph map is complete for the font objects.
    UsedGlyphs used;
    std::vector<std::string> streams;
    streams.reserve(pages.size());
    const std::string prologue = content_prologue(layout);
    for (const auto& page : pages) {
        std::string stream = prologue;
        for (const auto& line : page) {
            stream += '<';
            stream += encode_glyphs(line, font, used, missing);
            stream += "> Tj T*\n";
        }
        stream += "ET";
        streams.push_back(std::move(stream));
    }
    // Glyph 0 is kept out of W and the CMap, while the content streams still show it at the
    // default width.
    used.erase(0);

    // The table holds objects 0 to 7 plus two per page. For 3 pages that is 14 entries, with pages
    // at 8, 10 and 12 and content streams at 9, 11 and 13.
    ObjectWriter w(2 * pages.size() + 8);
    begin_document(w, pages.size(), 8);

    w.begin_object(3);
    w.output +=
        "<</Type/Font/Subtype/Type0/BaseFont/VESKOUNI/Encoding/Identity-H/DescendantFonts[4 0 R]/ToUnicode 7 0 R>>\n";
    w.end_object();

    w.begin_object(4);
    w.output +=
        "<</Type/Font/Subtype/CIDFontType2/BaseFont/VESKOUNI/CIDSystemInfo<</Registry(Adobe)/Ordering(Identity)"
        "/Supplement 0>>/FontDescriptor 5 0 R/CIDToGIDMap/Identity/DW 1000/W[";
    w.output += width_array(font, used);
    w.output += "]>>\n";
    w.end_object();

    const std::int32_t upem = font.units_per_em;
    w.begin_object(5);
    w.output += "<</Type/FontDescriptor/FontName/VESKOUNI/Flags 4/FontBBox[";
    w.output += std::to_string(scaled(font.x_min, upem)) + " " + std::to_string(scaled(font.y_min, upem)) + " " +
                std::to_string(scaled(font.x_max, upem)) + " " + std::to_string(scaled(font.y_max, upem));
    w.output += "]/ItalicAngle 0/Ascent ";
    w.output += std::to_string(scaled(font.ascent, upem));
    w.output += "/Descent ";
    w.output += std::to_string(scaled(font.descent, upem));
    w.output += "/CapHeight 700/StemV 80/FontFile2 6 0 R>>\n";
    w.end_object();

    // The whole font file is embedded uncompressed, so Length1 equals the Length that
    // stream_object writes.
    w.stream_object(6, font.font_file, "/Length1 " + std::to_string(font.font_file.size()));
    w.stream_object(7, to_unicode_cmap(used));

    // Each content stream is written before its page object. Offsets are recorded by object
    // number, so this order does not affect the cross-reference table.
    for (std::size_t k = 0; k < pages.size(); ++k) {
        w.stream_object(9 + 2 * k, streams[k]);
        page_object(w, 8 + 2 * k, 9 + 2 * k, layout);
    }
    w.finish();
    return std::move(w.output);
}

}  // namespace vesko::pdf
