/*
 * Loads one face of a TrueType file or collection and prepares it for embedding in a PDF.
 * load_font_file reads the file and refuses a face early when its directory in the first 64 KiB
 * lacks 'glyf'. load_font_bytes picks the face's offset, and parse_font reads the table directory
 * and checks that the required tables exist. parse_font then copies the metrics, the hmtx table
 * and the best-ranked cmap subtable, and keeps the standalone file that read_table_directory
 * rebuilt. find_font tries VESKO_PDF_FONT first and then the fixed path list, and the first face
 * that loads wins. glyph_id and glyph_width then answer from the copied tables alone, without the
 * original file data.
 */
#include "documents/truetype_font.hpp"

#include "os/environment.hpp"
#include "os/files.hpp"

namespace vesko::pdf {
namespace {

// Tried in this order with face 0; the first path that loads and parses wins, so earlier entries
// take precedence when several are installed.
constexpr const char* kSystemFonts[] = {
    "C:/Windows/Fonts/msyh.ttc",
    "C:/Windows/Fonts/msyh.ttf",
    "C:/Windows/Fonts/simsun.ttc",
    "C:/Windows/Fonts/simhei.ttf",
    "C:/Windows/Fonts/Deng.ttf",
    "C:/Windows/Fonts/msjh.ttc",
    "C:/Windows/Fonts/malgun.ttf",
    "C:/Windows/Fonts/YuGothM.ttc",
    "C:/Windows/Fonts/arialuni.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/System/Library/Fonts/PingFang.ttc",
    "/System/Library/Fonts/STHeiti Light.ttc",
    // Not CJK, but Latin, Greek and Cyrillic where no CJK font is installed.
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

// Appends the low 16 bits of v big-endian, high byte first; bits above 16 are dropped, so 0x12345
// emits 0x23 0x45.
void put_u16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// Big-endian 32-bit write built from two 16-bit halves, high half first.
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, v >> 16);
    put_u16(out, v & 0xFFFF);
}

// The bytes of a table; its fields are read inside it, so a field past its
// end reads as 0 rather than as bytes of a neighbour.
std::string_view table_view(std::string_view data, const TableEntry& e) { return data.substr(e.offset, e.length); }

// Ranks an encoding record by its (platform, encoding) pair; the highest score wins and 0 means
// the record is never chosen. Records that reach past U+FFFF (3/10, 0/4, 0/6) outrank BMP-only
// ones, so a font with both 3/1 and 3/10 uses 3/10 whatever their order.
int cmap_score(std::uint16_t platform, std::uint16_t encoding) {
    if (platform == 3 && encoding == 10) return 5;
    if (platform == 0 && (encoding == 4 || encoding == 6)) return 4;
    if (platform == 3 && encoding == 1) return 3;
    if (platform == 0) return 2;
    if (platform == 3 && encoding == 0) return 1;
    return 0;
}

// The face offset of a file or collection: the requested face of a "ttcf"
// collection (face 0 for an index out of range), else 0.
std::uint32_t face_offset(std::string_view data, std::int32_t face_index) {
    if (data.substr(0, 4) != "ttcf") return 0;
    // The collection header holds the face count at byte 8 and an offset table from byte 12, 4
    // bytes per face; a truncated header reads as 0 faces and offset 0.
    const std::uint32_t faces = read_u32(data, 8);
    const std::uint32_t face =
        face_index >= 0 && static_cast<std::uint32_t>(face_index) < faces ? static_cast<std::uint32_t>(face_index) : 0;
    return read_u32(data, 12 + 4ull * face);
}

// False only when the face's whole table directory lies in `head` and has no
// 'glyf' record, so that parsing the whole file would refuse it too.
bool face_may_have_outlines(std::string_view head, std::int32_t face_index) {
    const std::uint64_t f = face_offset(head, face_index);
    // The table count is at face+4 and 16-byte records start at face+12, so 10 tables at face 0
    // need the first 172 bytes.
    const std::uint64_t tables = read_u16(head, f + 4);
    // A directory that runs past the head cannot be judged yet, so the face is kept and the whole
    // file is read.
    if (f + 12 + 16 * tables > head.size()) return true;
    for (std::uint64_t i = 0; i < tables; ++i) {
        if (head.substr(f + 12 + 16 * i, 4) == "glyf") return true;
    }
    return false;
}

// Collections of CFF faces run to tens of megabytes; their directories sit
// in the first bytes, so such a face is refused before the rest is read.
constexpr std::uint64_t kFontHead = 64 * 1024;

// The font file, or nothing when it cannot be read or its face cannot be
// TrueType. Only a regular file is read (a FIFO is never waited on).
std::optional<std::string> read_font_file(const std::string& path, std::int32_t face_index) {
    vesko::os::FileHandle file;
    vesko::os::FileInfo info;
    // Fails for a missing path or anything but a regular file, after following links.
    if (vesko::os::open_regular_for_reading(path, /*follow_links=*/true, file, info) != 0) return std::nullopt;
    std::string data;
    if (vesko::os::read_at_most(file.fd(), kFontHead, data) != 0) return std::nullopt;
    // Only a head that filled all 64 KiB is checked: a shorter read is already the whole file and
    // is left for parse_font to refuse.
    if (data.size() == kFontHead && !face_may_have_outlines(data, face_index)) return std::nullopt;
    // Only after the head check passes is the rest of the file read, using the size found at open.
    if (vesko::os::read_to_end(file.fd(), info.size, data) != 0) return std::nullopt;
    return data;
}

}  // namespace

std::uint16_t read_u16(std::string_view data, std::uint64_t pos) {
    // pos is compared before subtracting, so a pos past the end cannot make size - pos wrap
    // around.
    if (pos > data.size() || data.size() - pos < 2) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t read_u32(std::string_view data, std::uint64_t pos) {
    if (pos > data.size() || data.size() - pos < 4) return 0;
    return (static_cast<std::uint32_t>(read_u16(data, pos)) << 16) | read_u16(data, pos + 2);
}

std::optional<TableDirectory> read_table_directory(std::string_view data, std::uint32_t face_offset) {
    const std::uint64_t f = face_offset;
    // The 12-byte offset table must fit; its table count is at +4.
    if (data.size() < f + 12) return std::nullopt;
    const std::uint32_t num_tables = read_u16(data, f + 4);
    // Zero tables or more than 4096 is refused, which caps the records walked and the size of the
    // rebuilt file.
    if (num_tables == 0 || num_tables > 4096) return std::nullopt;
    TableDirectory dir;
    for (std::uint32_t i = 0; i < num_tables; ++i) {
        const std::uint64_t rec = f + 12 + 16ull * i;
        if (rec + 16 > data.size()) return std::nullopt;
        TableEntry e;
        e.tag = std::string(data.substr(rec, 4));
        e.offset = read_u32(data, rec + 8);
        e.length = read_u32(data, rec + 12);
        // The sum is taken in 64 bits so that offset + length cannot wrap past 2^32 and slip under
        // the check.
        if (std::uint64_t{e.offset} + e.length > data.size()) return std::nullopt;
        dir.by_tag[e.tag] = e;
        dir.records.push_back(e);
    }
    // Binary-search header fields: power is the largest power of two not above num_tables. For 11
    // tables: power 8, log2 3, searchRange 128, rangeShift 176 - 128 = 48.
    std::uint32_t power = 1, log2 = 0;
    while (power * 2 <= num_tables) {
        power *= 2;
        ++log2;
    }
    std::string& out = dir.standalone;
    // Keeps the source face's version word.
    put_u32(out, read_u32(data, f));
    put_u16(out, num_tables);
    put_u16(out, 16 * power);
    put_u16(out, log2);
    put_u16(out, 16 * num_tables - 16 * power);
    std::uint64_t emitted = 0;
    for (const auto& e : dir.records) {
        // Tables are laid out after the header and directory, in directory order, each padded to 4
        // bytes; with 2 tables of lengths 5 and 8 the offsets are 44 and 52.
        const std::uint64_t offset = 12 + 16ull * num_tables + emitted;
        if (offset > 0xFFFFFFFFull) return std::nullopt;
        out += e.tag;
        // The checksum field is written as 0.
        put_u32(out, 0);
        put_u32(out, static_cast<std::uint32_t>(offset));
        put_u32(out, e.length);
        emitted += (std::uint64_t{e.length} + 3) & ~std::uint64_t{3};
    }
    for (const auto& e : dir.records) {
        out += table_view(data, e);
        // Pads each table to a 4-byte boundary so the offsets computed above hold.
        out.append((4 - e.length % 4) % 4, '\0');
    }
    return dir;
}

std::optional<TrueTypeFont> parse_font(std::string_view data, std::uint32_t face_offset) {
    auto dir = read_table_directory(data, face_offset);
    if (!dir) return std::nullopt;
    // These seven tables are required, and a face lacking any is refused; this is where faces
    // without 'glyf' or 'loca' are turned away.
    for (const char* tag : {"head", "maxp", "hhea", "hmtx", "cmap", "glyf", "loca"}) {
        if (!dir->by_tag.count(tag)) return std::nullopt;
    }
    TrueTypeFont font;
    const std::string_view head = table_view(data, dir->by_tag["head"]);
    // units per em is at +18 of head and the bounding box at +36..42; a 0 becomes 1000 so that
    // glyph_width never divides by 0.
    font.units_per_em = read_u16(head, 18);
    if (font.units_per_em == 0) font.units_per_em = 1000;
    font.x_min = static_cast<std::int16_t>(read_u16(head, 36));
    font.y_min = static_cast<std::int16_t>(read_u16(head, 38));
    font.x_max = static_cast<std::int16_t>(read_u16(head, 40));
    font.y_max = static_cast<std::int16_t>(read_u16(head, 42));
    font.num_glyphs = read_u16(table_view(data, dir->by_tag["maxp"]), 4);
    const std::string_view hhea = table_view(data, dir->by_tag["hhea"]);
    font.ascent = static_cast<std::int16_t>(read_u16(hhea, 4));
    font.descent = static_cast<std::int16_t>(read_u16(hhea, 6));
    font.num_hmetrics = read_u16(hhea, 34);
    // glyph_width indexes the last long metric for glyphs past num_hmetrics, so a count of 0 is
    // refused here.
    if (font.num_hmetrics == 0) return std::nullopt;
    font.hmtx = std::string(table_view(data, dir->by_tag["hmtx"]));

    const std::string_view cmap = table_view(data, dir->by_tag["cmap"]);
    // The subtable count is at +2 and 8-byte encoding records start at +4; a record that does not
    // fit ends the scan.
    const std::uint32_t records = read_u16(cmap, 2);
    if (records == 0) return std::nullopt;
    int best = 0;
    std::uint32_t best_offset = 0;
    for (std::uint32_t j = 0; j < records; ++j) {
        const std::uint64_t rec = 4 + 8ull * j;
        if (rec + 8 > cmap.size()) break;
        const int score = cmap_score(read_u16(cmap, rec), read_u16(cmap, rec + 2));
        // Strictly greater, so among equal scores the first record is kept.
        if (score > best) {
            best = score;
            best_offset = read_u32(cmap, rec + 4);
        }
    }
    if (best == 0) return std::nullopt;
    const std::uint64_t s = best_offset;
    const std::uint16_t format = read_u16(cmap, s);
    std::uint64_t length = 0;
    // Formats 4 and 6 store a 16-bit length at +2; format 12 has a reserved word there and a
    // 32-bit length at +4. Any other format refuses the face, even when its record scored.
    if (format == 4 || format == 6) {
        length = read_u16(cmap, s + 2);
    } else if (format == 12) {
        length = read_u32(cmap, s + 4);
    } else {
        return std::nullopt;
    }
    // The subtable must lie wholly inside cmap so that glyph_id can look up within the copied
    // bytes alone.
    if (length == 0 || s > cmap.size() || cmap.size() - s < length) return std::nullopt;
    font.cmap = std::string(cmap.substr(s, length));
    font.cmap_format = format;
    font.font_file = std::move(dir->standalone);
    return font;
}

std::optional<TrueTypeFont> load_font_bytes(std::string_view data, std::int32_t face_index) {
    // Data shorter than a 12-byte offset table cannot hold a face.
    if (data.size() < 12) return std::nullopt;
    return parse_font(data, face_offset(data, face_index));
}

std::optional<TrueTypeFont> load_font_file(const std::string& path, std::int32_t face_index) {
    const auto data = read_font_file(path, face_index);
    if (!data) return std::nullopt;
    return load_font_bytes(*data, face_index);
}

std::optional<TrueTypeFont> find_font() {
    std::string value;
    if (vesko::os::get_env("VESKO_PDF_FONT", value) && !value.empty()) {
        std::string path = value;
        std::int32_t index = 0;
        // rfind takes the last colon, so a path that contains colons keeps them.
        const auto colon = value.rfind(':');
        // The suffix counts as an index only when three conditions hold. The colon must be at
        // position 3 or later, which leaves the drive colon in "C:/f.ttc" inside the path. Between
        // one and nine digits must follow, so stoi cannot overflow. Nothing but digits may follow.
        // "C:/f.ttc:2" gives face 2, and "f.ttc:x" is taken whole as a path.
        if (colon != std::string::npos && colon >= 3 && colon + 1 < value.size() && colon + 1 + 9 >= value.size() &&
            value.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
            path = value.substr(0, colon);
            index = std::stoi(value.substr(colon + 1));
        }
        // If the configured font fails to load, the system list is still tried.
        if (auto font = load_font_file(path, index)) return font;
    }
    for (const char* path : kSystemFonts) {
        if (auto font = load_font_file(path, 0)) return font;
    }
    return std::nullopt;
}

std::uint16_t cmap_format4_glyph(std::string_view cmap, std::uint32_t cp) {
    // Format 4 covers only the BMP; the segment count doubled is at +6.
    if (cp > 0xFFFF || cmap.size() <= 7) return 0;
    const std::uint64_t seg_x2 = read_u16(cmap, 6);
    const std::uint64_t segs = seg_x2 / 2;
    std::uint64_t i = 0;
    // Finds the first segment whose end code is at or after cp. End codes start at 14 and start
    // codes at 16 + segX2, after a 2-byte pad. The delta and range-offset arrays each follow segX2
    // bytes further on.
    for (; i < segs; ++i) {
        const std::uint64_t end_pos = 14 + 2 * i;
        if (end_pos + 2 > cmap.size()) return 0;
        if (read_u16(cmap, end_pos) >= cp) break;
    }
    if (i == segs) return 0;
    const std::uint32_t start = read_u16(cmap, 16 + seg_x2 + 2 * i);
    // cp falls in the gap before this segment's start, so it is unmapped.
    if (cp < start) return 0;
    const std::uint32_t delta = read_u16(cmap, 16 + 2 * seg_x2 + 2 * i);
    const std::uint64_t r = 16 + 3 * seg_x2 + 2 * i;
    const std::uint32_t range_offset = read_u16(cmap, r);
    // A zero range offset, or one that cannot be read, maps by delta alone modulo 65536: cp 0x41
    // with delta 0xFFE3 gives glyph 0x24.
    if (r + 2 > cmap.size() || range_offset == 0) return static_cast<std::uint16_t>((cp + delta) & 0xFFFF);
    // The range offset is relative to its own slot, so the glyph id lies range_offset bytes past
    // r, plus 2 bytes per code point from start; a word read past the end gives 0.
    const std::uint64_t word_pos = r + range_offset + 2ull * (cp - start);
    const std::uint32_t word = read_u16(cmap, word_pos);
    // A glyph array entry of 0 stays 0, the missing glyph, and gets no delta.
    if (word == 0) return 0;
    return static_cast<std::uint16_t>((word + delta) & 0xFFFF);
}

std::uint16_t cmap_format12_glyph(std::string_view cmap, std::uint32_t cp) {
    if (cmap.size() < 16) return 0;
    // The group count is at +12; 12-byte groups of first code, last code and start glyph follow
    // from 16.
    const std::uint64_t groups = read_u32(cmap, 12);
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t at = 16 + 12 * g;
        if (at + 12 > cmap.size()) break;
        const std::uint32_t first = read_u32(cmap, at);
        const std::uint32_t last = read_u32(cmap, at + 4);
        // Groups are taken as ascending: the walk stops as soon as a group starts after cp.
        if (cp < first) return 0;
        // The glyph is the start glyph plus the offset into the group, truncated to 16 bits: cp
        // 0x4E01 in a group starting at 0x4E00 with glyph 300 gives 301.
        if (cp <= last) return static_cast<std::uint16_t>((read_u32(cmap, at + 8) + (cp - first)) & 0xFFFF);
    }
    return 0;
}

std::uint16_t TrueTypeFont::glyph_id(std::uint32_t cp) const {
    switch (cmap_format) {
        case 4:
            return cmap_format4_glyph(cmap, cp);
        case 6: {
            // Format 6 stores the first code at +6 and the entry count at +8, then one 16-bit
            // glyph id per code from +10; code points outside that range map to 0.
            const std::uint32_t first = read_u16(cmap, 6);
            const std::uint32_t count = read_u16(cmap, 8);
            if (cp < first || cp - first >= count) return 0;
            return read_u16(cmap, 10 + 2ull * (cp - first));
        }
        case 12:
            return cmap_format12_glyph(cmap, cp);
        default:
            return 0;
    }
}

std::int32_t glyph_width(const TrueTypeFont& font, std::uint16_t glyph) {
    // A font with no long metrics gets 500 thousandths for every glyph.
    if (font.num_hmetrics <= 0) return 500;
    // Glyphs past the last long metric share its advance.
    const std::int32_t index = glyph < font.num_hmetrics ? glyph : font.num_hmetrics - 1;
    // Each long metric is 4 bytes with the advance first.
    const std::int32_t advance = read_u16(font.hmtx, 4ull * index);
    // Scales font units to thousandths of an em: an advance of 1024 at 2048 units per em gives
    // 500.
    if (font.units_per_em > 0) return advance * 1000 / font.units_per_em;
    return advance;
}

}  // namespace vesko::pdf
