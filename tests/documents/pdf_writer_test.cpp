// The PDF writer's bytes: the Courier skeleton, pagination, escaping, the
// cross-reference table, the embedded-font objects (widths, ToUnicode CMap,
// descriptor), the choice between the two forms, and the file write. A small
// hand-made font struct shows each embedded-form rule; the real fonts and the
// PDF tools that read the result are in pdf_oracle_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "documents/pdf_writer.hpp"
#include "font_fixtures.hpp"
#include "temp_dir.hpp"

namespace vp = vesko::pdf;
namespace vt = vesko::testing;

using vesko::testing::u16;
using vesko::testing::u32;

namespace {

// Checks the cross-reference table against the bytes: startxref points at
// "xref", every entry is 20 bytes and points at its object's header.
// Returns the table size, or -1 with a failure recorded.
long checked_xref(const std::string& pdf) {
    const auto sx = pdf.rfind("startxref\n");
    if (sx == std::string::npos) {
        ADD_FAILURE() << "no startxref";
        return -1;
    }
    const std::size_t xref = std::stoul(pdf.substr(sx + 10));
    if (pdf.compare(xref, 7, "xref\n0 ") != 0) {
        ADD_FAILURE() << "startxref does not point at xref";
        return -1;
    }
    const std::size_t eol = pdf.find('\n', xref + 7);
    const long n = std::stol(pdf.substr(xref + 7, eol - xref - 7));
    std::size_t entry = eol + 1;
    if (pdf.compare(entry, 20, "0000000000 65535 f \n") != 0) ADD_FAILURE() << "free entry";
    for (long obj = 1; obj < n; ++obj) {
        entry += 20;
        const std::string e = pdf.substr(entry, 20);
        if (e.size() != 20 || e.compare(10, 10, " 00000 n \n") != 0) {
            ADD_FAILURE() << "entry " << obj << ": " << e;
            return -1;
        }
        const std::size_t at = std::stoul(e.substr(0, 10));
        const std::string header = std::to_string(obj) + " 0 obj\n";
        if (pdf.compare(at, header.size(), header) != 0) ADD_FAILURE() << "object " << obj << " not at " << at;
    }
    if (pdf.compare(entry + 20, 8, "trailer\n") != 0) ADD_FAILURE() << "no trailer after the table";
    if (pdf.find("/Size " + std::to_string(n) + "/Root 1 0 R>>") == std::string::npos) ADD_FAILURE() << "Size";
    return n;
}

std::size_t offset_of(const std::string& pdf, int obj) { return pdf.find("\n" + std::to_string(obj) + " 0 obj\n"); }

// The body of object `obj` (between "obj\n" and "endobj").
std::string object_text(const std::string& pdf, int obj) {
    const std::string head = "\n" + std::to_string(obj) + " 0 obj\n";
    const auto at = pdf.find(head);
    if (at == std::string::npos) return {};
    const auto end = pdf.find("endobj\n", at);
    return pdf.substr(at + head.size(), end - at - head.size());
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// A font with a format-12 cmap: A-Z -> glyphs 1-26, U+00C5 and U+212B
// (two forms of A-ring) -> glyph 600, 300 ideographs from U+4E00 -> glyphs
// from 100, U+1F600 -> glyph 500. 2048 units per em; glyph 0 is 500 units
// wide, all others 1229 (600 thousandths).
vp::TrueTypeFont test_font() {
    struct Group {
        std::uint32_t first, last, glyph;
    };
    const std::vector<Group> groups = {
        {0x41, 0x5A, 1}, {0xC5, 0xC5, 600}, {0x212B, 0x212B, 600}, {0x4E00, 0x4E00 + 299, 100}, {0x1F600, 0x1F600, 500}};
    vp::TrueTypeFont f;
    u16(f.cmap, 12);
    u16(f.cmap, 0);
    u32(f.cmap, static_cast<std::uint32_t>(16 + 12 * groups.size()));
    u32(f.cmap, 0);
    u32(f.cmap, static_cast<std::uint32_t>(groups.size()));
    for (const auto& g : groups) {
        u32(f.cmap, g.first);
        u32(f.cmap, g.last);
        u32(f.cmap, g.glyph);
    }
    f.cmap_format = 12;
    f.units_per_em = 2048;
    f.num_glyphs = 700;
    f.num_hmetrics = 2;
    u16(f.hmtx, 500);
    u16(f.hmtx, 0);
    u16(f.hmtx, 1229);
    u16(f.hmtx, 0);
    f.x_min = -100;
    f.y_min = -500;
    f.x_max = 2000;
    f.y_max = 1900;
    f.ascent = 1900;
    f.descent = -500;
    f.font_file = "FONTPROGRAM";
    return f;
}

vp::Layout tool_layout() { return vp::Layout{}; }

TEST(PdfWriter, EmptyCourierDocumentIsExact) {
    const std::string pdf = vp::render_courier({}, tool_layout());
    std::string expected = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> at(6, 0);
    auto obj = [&](int n, const std::string& body) {
        at[n] = expected.size();
        expected += std::to_string(n) + " 0 obj\n" + body + "endobj\n";
    };
    obj(1, "<</Type/Catalog/Pages 2 0 R>>\n");
    obj(2, "<</Type/Pages/Count 1/Kids[4 0 R ]>>\n");
    obj(3, "<</Type/Font/Subtype/Type1/BaseFont/Courier>>\n");
    const std::string stream = "BT /F0 9 Tf 54 738 Td 11 TL\nET";
    obj(5, "<</Length " + std::to_string(stream.size()) + ">>\nstream\n" + stream + "\nendstream\n");
    obj(4, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F0 3 0 R>>>>/Contents 5 0 R>>\n");
    const std::size_t xref = expected.size();
    expected += "xref\n0 6\n0000000000 65535 f \n";
    for (int n = 1; n < 6; ++n) {
        char e[32];
        std::snprintf(e, sizeof e, "%010zu 00000 n \n", at[n]);
        expected += e;
    }
    expected += "trailer\n<</Size 6/Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    EXPECT_EQ(pdf, expected);
}

TEST(PdfWriter, PaginatesByLinesThatFit) {
    struct Case {
        const char* name;
        std::size_t lines;
        double leading;
        std::vector<std::size_t> pages;
    };
    const std::vector<Case> cases = {
        {"no lines: one empty page", 0, 11.0, {0}},
        {"62 lines fill one page", 62, 11.0, {62}},
        {"63 lines spill one", 63, 11.0, {62, 1}},
        {"124 lines: two full pages", 124, 11.0, {62, 62}},
        {"a leading above the page height: one line a page", 3, 1000.0, {1, 1, 1}},
        {"a negative leading: one line a page", 2, -5.0, {1, 1}},
        {"a zero leading: one page holds all", 5, 0.0, {5}},
    };
    for (const auto& c : cases) {
        vp::Layout layout;
        layout.leading = c.leading;
        const vp::Lines lines(c.lines, "x");
        std::vector<std::size_t> sizes;
        for (const auto& p : vp::paginate(lines, layout)) sizes.push_back(p.size());
        EXPECT_EQ(sizes, c.pages) << c.name;
        const std::string pdf = vp::render_courier(lines, layout);
        EXPECT_EQ(checked_xref(pdf), static_cast<long>(2 * c.pages.size() + 4)) << c.name;
    }
}

TEST(PdfWriter, EscapesLiteralStrings) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"(a\\b)", "\\(a\\\\b\\)"},
        {"a\tb", "a    b"},
        {"caf\xC3\xA9", "caf??"},
        {"\xE4\xB8\xAD", "???"},
        {std::string("x\x01\x7F~ y", 6), "x??~ y"},
    };
    for (const auto& c : cases) EXPECT_EQ(vp::escape_text(c.in), c.out) << c.in;
    const std::string pdf = vp::render_courier({"(a\\b)", "caf\xC3\xA9"}, tool_layout());
    EXPECT_NE(pdf.find("(\\(a\\\\b\\)) Tj T*\n(caf?\?) Tj T*\nET"), std::string::npos);
}

TEST(PdfWriter, ContentObjectsPrecedeTheirPages) {
    const vp::Lines lines(63, "line");
    const std::string courier = vp::render_courier(lines, tool_layout());
    EXPECT_EQ(checked_xref(courier), 8);
    EXPECT_LT(offset_of(courier, 5), offset_of(courier, 4));
    EXPECT_LT(offset_of(courier, 4), offset_of(courier, 7));
    EXPECT_NE(courier.find("/Kids[4 0 R 6 0 R ]"), std::string::npos);

    const std::string embedded = vp::render_embedded(lines, tool_layout(), test_font());
    EXPECT_EQ(checked_xref(embedded), 12);
    EXPECT_NE(embedded.find("/Type/Pages/Count 2/Kids[8 0 R 10 0 R ]"), std::string::npos);
    EXPECT_LT(offset_of(embedded, 9), offset_of(embedded, 8));
    EXPECT_LT(offset_of(embedded, 8), offset_of(embedded, 11));
    EXPECT_NE(object_text(embedded, 10).find("/Contents 11 0 R>>"), std::string::npos);
    EXPECT_NE(object_text(embedded, 10).find("/Font<</F0 3 0 R>>"), std::string::npos);
}

TEST(PdfWriter, EmbeddedFontObjects) {
    const vp::TrueTypeFont font = test_font();
    // "Aa": A has glyph 1, 'a' none. Then both A-rings (one glyph), the
    // emoji, an empty line, and 250 distinct ideographs.
    std::string ideographs;
    for (std::uint32_t cp = 0x4E00; cp < 0x4E00 + 250; ++cp) {
        ideographs += static_cast<char>(0xE0 | (cp >> 12));
        ideographs += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        ideographs += static_cast<char>(0x80 | (cp & 0x3F));
    }
    const vp::Lines lines = {"Aa", "\xC3\x85\xE2\x84\xAB", "\xF0\x9F\x98\x80", "", ideographs};
    const std::string pdf = vp::render_embedded(lines, tool_layout(), font);
    ASSERT_EQ(checked_xref(pdf), 10);

    const std::string content = object_text(pdf, 9);
    EXPECT_NE(content.find("BT /F0 9 Tf 54 738 Td 11 TL\n<00010000> Tj T*\n<02580258> Tj T*\n<01F4> Tj T*\n<> Tj T*\n<0064"),
              std::string::npos)
        << content.substr(0, 200);

    const std::string cid = object_text(pdf, 4);
    EXPECT_NE(cid.find("/DW 1000/W[1 [600] 100 [600] "), std::string::npos) << cid.substr(0, 300);
    EXPECT_EQ(cid.find("[0 ["), std::string::npos);
    EXPECT_EQ(cid.find(" 0 ["), std::string::npos);  // glyph 0 has no width entry
    EXPECT_NE(cid.find("349 [600] 500 [600] 600 [600] ]>>"), std::string::npos);

    const std::string cmap = object_text(pdf, 7);
    EXPECT_EQ(count_of(cmap, "100 beginbfchar\n"), 2);
    EXPECT_EQ(count_of(cmap, "53 beginbfchar\n"), 1);  // 250 ideographs + A + emoji + A-ring
    EXPECT_EQ(count_of(cmap, "\n<0000> <"), 1);         // only the code space range
    EXPECT_NE(cmap.find("\n<0001> <0041>\n"), std::string::npos);
    EXPECT_NE(cmap.find("\n<01F4> <D83DDE00>\n"), std::string::npos);
    EXPECT_NE(cmap.find("\n<0258> <212B>\n"), std::string::npos);  // the code point met last
    EXPECT_EQ(cmap.find("> <00C5>"), std::string::npos);

    const std::string descriptor = object_text(pdf, 5);
    EXPECT_NE(descriptor.find("/FontBBox[-48 -244 976 927]/ItalicAngle 0/Ascent 927/Descent -244/"),
              std::string::npos)
        << descriptor;
    EXPECT_NE(object_text(pdf, 6).find("<</Length 11/Length1 11>>\nstream\nFONTPROGRAM\nendstream\n"),
              std::string::npos);
    EXPECT_NE(object_text(pdf, 3).find("/BaseFont/VESKOUNI/Encoding/Identity-H/DescendantFonts[4 0 R]/ToUnicode 7 0 R"),
              std::string::npos);
}

TEST(PdfWriter, AFontWithoutAnyUsedGlyphStillGetsItsObjects) {
    const std::string pdf = vp::render_embedded({"abc"}, tool_layout(), test_font());
    EXPECT_EQ(checked_xref(pdf), 10);
    EXPECT_NE(object_text(pdf, 4).find("/W[]>>"), std::string::npos);
    EXPECT_EQ(object_text(pdf, 7).find("beginbfchar"), std::string::npos);
    EXPECT_NE(object_text(pdf, 9).find("<000000000000> Tj T*"), std::string::npos);
}

TEST(PdfWriter, Utf16Hex) {
    EXPECT_EQ(vp::utf16_hex(0x41), "0041");
    EXPECT_EQ(vp::utf16_hex(0xFFFF), "FFFF");
    EXPECT_EQ(vp::utf16_hex(0x10000), "D800DC00");
    EXPECT_EQ(vp::utf16_hex(0x1F600), "D83DDE00");
    EXPECT_EQ(vp::utf16_hex(0x10FFFF), "DBFFDFFF");
}

TEST(PdfWriter, TheFormFollowsTheText) {
    int lookups = 0;
    const vp::FontFinder found = [&] {
        ++lookups;
        return std::optional<vp::TrueTypeFont>(test_font());
    };
    const vp::FontFinder none = [&] {
        ++lookups;
        return std::optional<vp::TrueTypeFont>();
    };
    // Pure ASCII never looks a font up.
    EXPECT_NE(vp::render({"plain"}, tool_layout(), found).find("/BaseFont/Courier"), std::string::npos);
    EXPECT_EQ(lookups, 0);
    // One ideograph sets every line, ASCII included, in the embedded font.
    const std::string embedded = vp::render({"AB", "\xE4\xB8\x80"}, tool_layout(), found);
    EXPECT_EQ(lookups, 1);
    EXPECT_NE(embedded.find("<00010002> Tj T*\n<0064> Tj T*\nET"), std::string::npos);
    EXPECT_EQ(embedded.find("Courier"), std::string::npos);
    // No font: Courier with one question mark per byte.
    const std::string courier = vp::render({"\xE4\xB8\x80"}, tool_layout(), none);
    EXPECT_EQ(lookups, 2);
    EXPECT_NE(courier.find("(??\?) Tj T*"), std::string::npos);

    // The summary counts the characters each form cannot show: none of
    // plain ASCII, those the font lacks (lower case here), every one outside
    // printable ASCII without a font.
    vp::RenderSummary summary;
    summary.unshown = 99;
    vp::render({"plain"}, tool_layout(), found, &summary);
    EXPECT_FALSE(summary.embedded);
    EXPECT_EQ(summary.unshown, 0u);
    vp::render({"AB", "\xE4\xB8\x80", "ab"}, tool_layout(), found, &summary);
    EXPECT_TRUE(summary.embedded);
    EXPECT_EQ(summary.unshown, 2u);
    vp::render({"A\xE4\xB8\x80 caf\xC3\xA9"}, tool_layout(), none, &summary);
    EXPECT_FALSE(summary.embedded);
    EXPECT_EQ(summary.unshown, 2u);
}

TEST(PdfWriter, PageCountOfTheBothForms) {
    EXPECT_EQ(vp::count_pages(vp::render_courier(vp::Lines(130, "x"), tool_layout())), 3);
    EXPECT_EQ(vp::count_pages(vp::render_embedded(vp::Lines(62, "A"), tool_layout(), test_font())), 1);
    EXPECT_EQ(vp::count_pages("<</Type/Page>>"), 0);  // no header
    EXPECT_EQ(vp::count_pages("%PDF-1.4 /Type /Pages /Type\n/Page /Type/Page"), 2);
}

// Text about PDF files quotes their page objects; only the document's own
// page objects count, not what its streams hold.
TEST(PdfWriter, PageCountLeavesOutWhatTheTextQuotes) {
    const vp::Lines quoting = {"Each page object carries /Type /Page;", "/Type/Page", "endstream /Type/Page"};
    EXPECT_EQ(vp::count_pages(vp::render_courier(quoting, tool_layout())), 1);
    vp::Lines long_text(130, "/Type/Page");
    EXPECT_EQ(vp::count_pages(vp::render_courier(long_text, tool_layout())), 3);
    EXPECT_EQ(vp::count_pages(vp::render_embedded(quoting, tool_layout(), test_font())), 1);
    const struct {
        const char* pdf;
        std::int64_t pages;
    } cases[] = {
        // A length given as a reference: the stream runs to its "endstream".
        {"%PDF-1.4\n4 0 obj\n<</Length 9 0 R>>\nstream\n/Type/Page\nendstream\nendobj\n"
         "5 0 obj\n<</Type/Page>>\nendobj\n", 1},
        // A length that does not land on "endstream" is not trusted.
        {"%PDF-1.4\n<</Length 2>>\r\nstream\r\n/Type/Page /Type/Page\r\nendstream <</Type /Page>>", 1},
        // A stream never closed holds the rest of the file.
        {"%PDF-1.4\n<</Type/Page>> <</Length 99>>\nstream\n/Type/Page", 1},
        // The word outside a stream's place is no stream.
        {"%PDF-1.4\n(stream)\n<</Type/Page>> /stream\n<</Type/Page>>", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(vp::count_pages(c.pdf), c.pages) << c.pdf;
}

TEST(PdfWriter, WriteFileReplacesWholeOrNotAtAll) {
    vt::TempDir dir;
    const vp::Lines lines = {"hello"};
    // A missing folder: nothing is created.
    EXPECT_FALSE(vp::write_file((dir / "missing" / "a.pdf").string(), lines, tool_layout()));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    // An existing file is replaced by the whole document.
    const auto out = dir / "out.pdf";
    vt::write_text(out, "old content that is longer than nothing");
    ASSERT_TRUE(vp::write_file(out.string(), lines, tool_layout()));
    EXPECT_EQ(vt::read_text(out), vp::render(lines, tool_layout()));
    // A folder in the way is left as it was, and no temporary stays behind.
    std::filesystem::create_directory(dir / "taken.pdf");
    vt::write_text(dir / "taken.pdf" / "keep", "k");
    EXPECT_FALSE(vp::write_file((dir / "taken.pdf").string(), lines, tool_layout()));
    EXPECT_EQ(vt::read_text(dir / "taken.pdf" / "keep"), "k");
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // out.pdf and taken.pdf
}

}  // namespace
