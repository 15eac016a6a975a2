// Font loading against the real system fonts (DejaVu Sans, WenQuanYi Micro
// Hei collection) and small built fonts that show one rule each: cmap choice,
// glyph lookup, widths, the rebuilt directory, and refused input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <map>
#include <string>

#include "documents/truetype_font.hpp"
#include "font_fixtures.hpp"
#include "temp_dir.hpp"

namespace vp = vesko::pdf;

using vesko::testing::kDejaVu;
using vesko::testing::kWqy;
using vesko::testing::u16;
using vesko::testing::u32;

namespace {

// A format-4 subtable mapping [first, last] to glyphs from `glyph`.
std::string format4(std::uint16_t first, std::uint16_t last, std::uint16_t glyph) {
    // Big-endian fields in order: format, length, language, then the segment arrays. The 16
    // two-byte fields give the 32-byte length written below.
    std::string t;
    u16(t, 4);
    u16(t, 32);  // length
    u16(t, 0);
    u16(t, 4);   // segCountX2: one segment and the final one
    // searchRange 4, entrySelector 1 and rangeShift 0 are the binary-search values for two
    // segments: 2 × 2^floor(log2 2) = 4, and 4 − 4 = 0.
    u16(t, 4);
    u16(t, 1);
    u16(t, 0);
    // These are the endCode entries. The real segment ends at `last`, and the closing segment ends
    // at 0xFFFF, which format 4 needs as its final entry.
    u16(t, last);
    u16(t, 0xFFFF);
    u16(t, 0);  // reserved
    u16(t, first);
    u16(t, 0xFFFF);
    // idDelta sends code c to glyph + (c − first) modulo 65536. For example, first 0x41 and glyph
    // 10 send 'C' (0x43) to 12.
    u16(t, static_cast<std::uint16_t>(glyph - first));
    // The closing segment's delta of 1 sends 0xFFFF to glyph 0. Both idRangeOffset entries that
    // follow are 0, so the deltas alone decide the glyph.
    u16(t, 1);
    u16(t, 0);
    u16(t, 0);
    return t;
}

// Builds a format-12 subtable with one sequential group: code c in [first, last] maps to glyph +
// (c − first). Its length is 28 bytes: two u16 fields and six u32 fields.
std::string format12(std::uint32_t first, std::uint32_t last, std::uint32_t glyph) {
    std::string t;
    u16(t, 12);
    u16(t, 0);
    u32(t, 28);
    u32(t, 0);
    u32(t, 1);
    u32(t, first);
    u32(t, last);
    u32(t, glyph);
    return t;
}

// One encoding record for cmap_table: the platform and encoding ids, plus the finished subtable
// bytes the record points to.
struct Sub {
    std::uint16_t platform, encoding;
    std::string table;
};

// Writes version 0 and the record count, then one 8-byte record per Sub, then the subtables in the
// same order. Each offset counts from the start of the cmap table, so with two subs the first
// subtable starts at 4 + 16 = 20.
std::string cmap_table(const std::vector<Sub>& subs) {
    std::string t;
    u16(t, 0);
    u16(t, static_cast<std::uint32_t>(subs.size()));
    std::uint32_t offset = 4 + 8 * static_cast<std::uint32_t>(subs.size());
    for (const auto& s : subs) {
        u16(t, s.platform);
        u16(t, s.encoding);
        u32(t, offset);
        offset += static_cast<std::uint32_t>(s.table.size());
    }
    for (const auto& s : subs) t += s.table;
    return t;
}

// A face of the given tables in directory order.
std::string build_font(const std::vector<std::pair<std::string, std::string>>& tables) {
    // Writes the sfnt header with searchRange, entrySelector and rangeShift left at 0. Each table
    // gets a 16-byte record, and the table bytes follow the directory in the order given, not
    // sorted by tag.
    std::string out;
    u32(out, 0x00010000);
    u16(out, static_cast<std::uint32_t>(tables.size()));
    u16(out, 0);
    u16(out, 0);
    u16(out, 0);
    std::uint32_t offset = 12 + 16 * static_cast<std::uint32_t>(tables.size());
    std::string data;
    for (const auto& [tag, bytes] : tables) {
        out += tag;
        // Every checksum is written as 0.
        u32(out, 0);
        u32(out, offset + static_cast<std::uint32_t>(data.size()));
        u32(out, static_cast<std::uint32_t>(bytes.size()));
        data += bytes;
        // Pads each table to a four-byte boundary so every later offset stays aligned. A 5-byte
        // table gains 3 bytes; an 8-byte table gains none.
        data.append((4 - bytes.size() % 4) % 4, '\0');
    }
    return out + data;
}

// The smallest face the tests parse. head holds unitsPerEm big-endian at offset 18, maxp's glyph
// count at offset 4 is 3, hhea's numberOfHMetrics at offset 34 is 2, and hmtx holds advances 1000
// and 1229. Directory records come in the order given below, so record 2 is hhea, 4 is cmap and 5
// is glyf; the tests patch these by index.
std::string basic_font(const std::string& cmap, std::uint16_t units = 2048) {
    std::string head(54, '\0');
    head[18] = static_cast<char>(units >> 8);
    head[19] = static_cast<char>(units);
    std::string maxp(6, '\0');
    maxp[5] = 3;
    std::string hhea(36, '\0');
    hhea[35] = 2;  // two metrics
    std::string hmtx;
    u16(hmtx, 1000);
    u16(hmtx, 0);
    u16(hmtx, 1229);
    u16(hmtx, 0);
    return build_font({{"head", head}, {"maxp", maxp}, {"hhea", hhea}, {"hmtx", hmtx}, {"cmap", cmap},
                       {"glyf", std::string(4, '\0')}, {"loca", std::string(4, '\0')}});
}

}  // namespace

TEST(TrueTypeFont, RealFontsLoadAndMapTheirText) {
    auto dejavu = vp::load_font_file(kDejaVu, 0);
    ASSERT_TRUE(dejavu) << "fonts-dejavu-core is installed by scripts/setup.sh";
    EXPECT_EQ(dejavu->units_per_em, 2048);
    const auto a = dejavu->glyph_id('A');
    EXPECT_NE(a, 0);
    EXPECT_EQ(vp::glyph_width(*dejavu, a), 684);  // 1401 / 2048 em
    EXPECT_NE(dejavu->glyph_id(0x0416), 0);       // Cyrillic Zhe
    EXPECT_EQ(dejavu->glyph_id(0x4E2D), 0);       // no CJK in DejaVu
    // Parsing the loader's own output again gives the same cmap and the same bytes, so the rebuilt
    // file does not change on a second round.
    auto rebuilt = vp::parse_font(dejavu->font_file, 0);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->cmap, dejavu->cmap);
    EXPECT_EQ(rebuilt->font_file, dejavu->font_file);

    auto face0 = vp::load_font_file(kWqy, 0);
    ASSERT_TRUE(face0) << "fonts-wqy-microhei is installed by scripts/setup.sh";
    EXPECT_NE(face0->glyph_id(0x4E2D), 0);  // 中
    EXPECT_NE(face0->glyph_id(0x6587), 0);  // 文
    auto face1 = vp::load_font_file(kWqy, 1);
    ASSERT_TRUE(face1);
    EXPECT_NE(face1->font_file, face0->font_file);
    // An index past the collection's faces does not fail; it yields the same bytes as face 0.
    auto out_of_range = vp::load_font_file(kWqy, 99);
    ASSERT_TRUE(out_of_range);
    EXPECT_EQ(out_of_range->font_file, face0->font_file);
}

TEST(TrueTypeFont, TheRebuiltDirectoryIsAlignedWithZeroChecksums) {
    std::vector<std::pair<std::string, std::string>> tables;
    // Twenty tables with tags t100 to t119 and lengths 5 to 24, so most of them need padding.
    for (int i = 0; i < 20; ++i) tables.push_back({"t" + std::to_string(100 + i), std::string(5 + i, 'x')});
    const std::string font = build_font(tables);
    auto dir = vp::read_table_directory(font, 0);
    ASSERT_TRUE(dir);
    const std::string& s = dir->standalone;
    // For 20 tables the largest power of two not above 20 is 16. That gives searchRange 16 × 16 =
    // 256, entrySelector 4 and rangeShift 20 × 16 − 256 = 64, even though build_font wrote all
    // three as 0.
    EXPECT_EQ(vp::read_u16(s, 4), 20);
    EXPECT_EQ(vp::read_u16(s, 6), 256);
    EXPECT_EQ(vp::read_u16(s, 8), 4);
    EXPECT_EQ(vp::read_u16(s, 10), 64);
    for (int i = 0; i < 20; ++i) {
        const std::size_t rec = 12 + 16 * i;
        // Each rebuilt record (after the 12-byte header, 16 bytes apiece) has a zero checksum, a
        // four-byte-aligned offset and the table's bytes unchanged.
        EXPECT_EQ(vp::read_u32(s, rec + 4), 0u);
        const std::uint32_t off = vp::read_u32(s, rec + 8);
        EXPECT_EQ(off % 4, 0u);
        EXPECT_EQ(s.substr(off, 5 + i), std::string(5 + i, 'x'));
    }
}

TEST(TrueTypeFont, CmapChoiceAndLookup) {
    // (3,10) format 12 is preferred over (3,1) format 4.
    auto both = vp::parse_font(basic_font(cmap_table({{3, 1, format4(0x41, 0x5A, 10)},
                                                       {3, 10, format12(0x41, 0x1F600, 20)}})), 0);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->cmap_format, 12);
    // 0x42 is one past the group start 0x41, so it maps to glyph 20 + 1.
    EXPECT_EQ(both->glyph_id(0x42), 21);
    EXPECT_EQ(both->glyph_id(0x40), 0);
    // The expected id is cast to 16 bits, so the wide sum 20 + 0x1F5BF wraps.
    EXPECT_EQ(both->glyph_id(0x1F600), static_cast<std::uint16_t>(20 + 0x1F600 - 0x41));
    // Two (3,1) records: the first wins. Format 4 gives 0 above the BMP.
    auto first = vp::parse_font(basic_font(cmap_table({{3, 1, format4(0x41, 0x5A, 10)},
                                                        {3, 1, format4(0x41, 0x5A, 50)}})), 0);
    ASSERT_TRUE(first);
    // 'C' is 0x43, two past 0x41, so it maps to 10 + 2 = 12 from the first record, not 52 from the
    // second.
    EXPECT_EQ(first->glyph_id('C'), 12);
    EXPECT_EQ(first->glyph_id(0x5B), 0);
    // 0x10041 is not cut down to 0x41; format 4 answers 0 for any code above 0xFFFF.
    EXPECT_EQ(first->glyph_id(0x10041), 0);
    // Widths: 1229 of 2048 units is 600; beyond the metrics the last advance.
    EXPECT_EQ(vp::glyph_width(*first, 0), 488);
    EXPECT_EQ(vp::glyph_width(*first, 1), 600);
    // Glyph 7 lies past both metrics and past maxp's 3 glyphs, yet it still takes the last
    // advance, 1229.
    EXPECT_EQ(vp::glyph_width(*first, 7), 600);

    // A format-0 subtable: format, then length 262 (6 header bytes plus 256 one-byte ids), then
    // language and the 256 ids as 258 zero bytes.
    std::string format0;
    u16(format0, 0);
    u16(format0, 262);
    format0.append(258, '\0');
    struct Row {
        const char* what;
        std::string font;
    };
    // Every row must be refused. The second row shows that an unusable (3,10) record is not passed
    // over in favour of the usable (3,1) one.
    const Row refused[] = {
        {"only a Macintosh record", basic_font(cmap_table({{1, 0, format4(0x41, 0x5A, 10)}}))},
        {"best record has format 0", basic_font(cmap_table({{3, 10, format0}, {3, 1, format4(0x41, 0x5A, 10)}}))},
        {"no cmap records", basic_font(cmap_table({}))},
    };
    for (const auto& row : refused) EXPECT_FALSE(vp::parse_font(row.font, 0)) << row.what;
}

TEST(TrueTypeFont, FilesThatCannotHoldAFontAreNotRead) {
    vesko::testing::TempDir dir;
    const std::string good = basic_font(cmap_table({{3, 1, format4(0x41, 0x5A, 10)}}));
    // Large files: the CFF face is refused from its head, the TrueType one loads whole.
    std::string cff = good;
    // Renames directory record 5 (glyf) to "CFF ", leaving a face without TrueType outlines.
    cff.replace(12 + 16 * 5, 4, "CFF ");
    // The 200000 trailing zero bytes make both files large while the directory offsets stay valid.
    vesko::testing::write_text(dir / "big-cff.otf", cff + std::string(200000, '\0'));
    vesko::testing::write_text(dir / "big.ttf", good + std::string(200000, '\0'));
    EXPECT_FALSE(vp::load_font_file((dir / "big-cff.otf").string(), 0));
    EXPECT_TRUE(vp::load_font_file((dir / "big.ttf").string(), 0));
    // A FIFO (no writer) or a directory is never waited on nor read.
    const auto fifo = dir / "font.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Loading runs on its own thread, so a blocking open on the FIFO stalls the test for no more
    // than the 10 s wait.
    auto loaded = std::async(std::launch::async, [&] { return vp::load_font_file(fifo.string(), 0).has_value(); });
    if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the loader waits on a FIFO";
        // Opening the write end without blocking gives the waiting reader a writer, so its open
        // returns and the wait below ends. The descriptor is closed only after the loader is done.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked open return
        loaded.wait();
        if (fd >= 0) ::close(fd);
    } else {
        EXPECT_FALSE(loaded.get());
    }
    // dir.str() names the temporary directory itself, which must be refused.
    EXPECT_FALSE(vp::load_font_file(dir.str(), 0));
}

TEST(TrueTypeFont, BadDirectoriesAndCffFacesAreRefused) {
    const std::string good = basic_font(cmap_table({{3, 1, format4(0x41, 0x5A, 10)}}));
    ASSERT_TRUE(vp::parse_font(good, 0));
    // A table beyond the end, also when offset + length wraps 32 bits.
    for (const std::uint32_t offset : {static_cast<std::uint32_t>(good.size()) - 2u, 0xFFFFFFF0u}) {
        std::string bad = good;
        // Directory record 4 is cmap. Its offset field is bytes 8 to 11 of the record, written
        // big-endian below.
        const std::size_t rec = 12 + 16 * 4;  // cmap
        bad[rec + 8] = static_cast<char>(offset >> 24);
        bad[rec + 9] = static_cast<char>(offset >> 16);
        bad[rec + 10] = static_cast<char>(offset >> 8);
        bad[rec + 11] = static_cast<char>(offset);
        EXPECT_FALSE(vp::read_table_directory(bad, 0)) << offset;
    }
    // A face with PostScript outlines (no glyf/loca) cannot be embedded as
    // TrueType: refused, so the search goes on to the next font.
    std::string cff = good;
    cff.replace(12 + 16 * 5, 4, "CFF ");
    EXPECT_FALSE(vp::parse_font(cff, 0));
    // Eleven bytes cannot hold the 12-byte sfnt header.
    EXPECT_FALSE(vp::load_font_bytes(good.substr(0, 11), 0));
    EXPECT_FALSE(vp::load_font_bytes("ttcf\0\0\0\0\0\0\0\x05zzzz", 0));
    std::string no_metrics = good;
    // hhea.numberOfHMetrics lives at its offset + 34.
    const std::uint32_t hhea = vp::read_u32(good, 12 + 16 * 2 + 8);
    // Byte 35 is the low byte of the big-endian count, which is 2 in basic_font, so the face now
    // claims zero horizontal metrics.
    no_metrics[hhea + 35] = 0;
    EXPECT_FALSE(vp::parse_font(no_metrics, 0));
}

TEST(TrueTypeFont, TheEnvironmentNamesTheFontAndItsFace) {
    auto face1 = vp::load_font_file(kWqy, 1);
    ASSERT_TRUE(face1);
    auto face0 = vp::load_font_file(kWqy, 0);
    struct Row {
        std::string value;
        const std::string* expected;
    };
    // Only a numeric suffix selects a face. Every other value, including an empty suffix, a
    // missing file and the bare path, must end on face 0 of the collection.
    const Row rows[] = {
        {std::string(kWqy) + ":1", &face1->font_file},
        {std::string(kWqy) + ":abc", &face0->font_file},  // taken whole: missing, then the system list
        {std::string(kWqy) + ":", &face0->font_file},
        {"/no/such/font.ttf", &face0->font_file},
        {std::string(kWqy), &face0->font_file},
    };
    for (const auto& row : rows) {
        vesko::testing::ScopedEnv env("VESKO_PDF_FONT", row.value.c_str());
        auto font = vp::find_font();
        ASSERT_TRUE(font) << row.value;
        // EXPECT_TRUE on == keeps gtest from printing two whole font files when they differ.
        EXPECT_TRUE(font->font_file == *row.expected) << row.value;
    }
}
