// Markdown and text to PDF lines: fences, ATX headings, wrapping by display
// columns (wide CJK characters count two), and the lenient UTF-8 decoding the
// wrapping and the glyph encoding share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/pdf_text.hpp"

namespace vp = vesko::pdf;

namespace {

using Lines = std::vector<std::string>;

// Joins `n` copies of `s`; a zero or negative `n` gives an empty string, since the loop never
// runs.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A default layout with only the column count changed, so each case differs from the tool's own
// layout in width alone.
vp::Layout columns(int c) {
    vp::Layout l;
    l.columns = c;
    return l;
}

struct MarkdownCase {
    const char* name;
    std::string text;
    Lines expected;
};

TEST(PdfText, MarkdownBecomesLines) {
    // 23 five-byte "word " pieces plus "tail1" make 120 bytes; at 95 columns the first line takes
    // 19 words (94 columns) and the second the last four words and the tail.
    const std::string title120 = repeat("word ", 23) + "tail1";  // 120 bytes
    ASSERT_EQ(title120.size(), 120u);
    const std::vector<MarkdownCase> cases = {
        {"empty text is one empty line", "", {""}},
        {"a final line feed leaves an empty line", "abc\n", {"abc", ""}},
        {"fences are dropped, code lines stay", "```cpp\nint x;\n```\nafter", {"int x;", "after"}},
        {"a fence alone is still one empty line", "```", {""}},
        {"level 2 heading is upper-cased and underlined", "## Setup steps", {"", "SETUP STEPS", "-----------"}},
        {"level 3 keeps its case", "### Notes", {"", "Notes", "-----"}},
        {"only ASCII letters are upper-cased", "# caf\xC3\xA9 x", {"", "CAF\xC3\xA9 X", "-------"}},
        {"a hash glued to a word is text", "#tag", {"#tag"}},
        {"hashes alone are text", "###", {"###"}},
        {"seven hashes still make a heading", "####### deep", {"", "deep", "----"}},
        {"a heading inside a code block is still a heading", "```\n# in code\n```", {"", "IN CODE", "-------"}},
        {"a long heading wraps and its underline stops at the columns",
         "### " + title120,
         {"", repeat("word ", 18) + "word", "word word word word tail1", std::string(95, '-')}},
        {"carriage returns vanish but count in the underline", "### Notes\r\nx\r", {"", "Notes", "------", "x"}},
        {"a tab at the start indents", "\tcode", {"    code"}},
    };
    // Every case runs at 95 columns, so only the 120-byte heading wraps; its underline is capped
    // at 95 dashes.
    for (const auto& c : cases) {
        EXPECT_EQ(vp::markdown_to_lines(c.text, columns(95)), c.expected) << c.name;
    }
}

struct WrapCase {
    const char* name;
    std::string line;
    int width;
    Lines expected;
};

TEST(PdfText, WrapsByDisplayColumns) {
    const std::string cjk = "\xE4\xB8\xAD";  // U+4E2D, two columns
    // Blanks sit at offsets 9, 19, …, 99; at width 95 the last one that fits is at 89, so the
    // first piece is 89 columns without it.
    const std::string words100 = repeat("abcdefghi ", 10);  // 100 bytes, ends in a blank
    // Wide case: 47 ideographs use 94 columns and a 48th would need 96, so the rest (3) go to the
    // next piece.
    const std::vector<WrapCase> cases = {
        {"breaks after the last blank that fits, without it",
         words100,
         95,
         {repeat("abcdefghi ", 8) + "abcdefghi", "abcdefghi"}},
        {"a blank just past the width does not save the word", std::string(95, 'a') + " b", 95,
         {std::string(95, 'a'), "b"}},
        {"a long word breaks hard", std::string(200, 'x'), 95,
         {std::string(95, 'x'), std::string(95, 'x'), std::string(10, 'x')}},
        {"wide characters count two", repeat(cjk, 50), 95, {repeat(cjk, 47), repeat(cjk, 3)}},
        {"one trailing blank goes, continuations lose their leading ones", "  aaaa     bbbbbbbb", 8,
         {"  aaaa ", "bbbbbbbb"}},
        {"a width below 8 is 8", "aaaa bbbb cccc", 3, {"aaaa", "bbbb", "cccc"}},
        {"a lone 0xFF becomes U+FFFD", "a\xFF" "b", 95, {"a\xEF\xBF\xBD" "b"}},
        {"a broken sequence before a letter: two replacements and the letter", "\xE4\xB8" "z", 95,
         {"\xEF\xBF\xBD\xEF\xBF\xBDz"}},
        {"a line of blanks loses only its last one", "   ", 95, {"  "}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vp::wrap_line(c.line, c.width), c.expected) << c.name;
    }
}

TEST(PdfText, NoWrappedPieceEndsInsideACharacter) {
    // Mixed widths and byte lengths around every break position.
    const std::string text = repeat("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 ", 40);
    // Each width from 8 to 29 moves the break points across one-, two-, three- and four-byte
    // characters in turn.
    for (int width = 8; width < 30; ++width) {
        for (const auto& piece : vp::wrap_line(text, width)) {
            std::string again;
            for (const auto cp : vp::decode_utf8(piece)) {
                // The input holds no invalid bytes, so a replacement character here means a piece
                // began or ended inside a multi-byte sequence.
                ASSERT_NE(cp, 0xFFFDu) << "width " << width << ": " << piece;
                again += vp::encode_utf8(cp);
            }
            // Re-encoding must give back the exact bytes, which rules out a piece that decodes
            // cleanly yet differs.
            EXPECT_EQ(again, piece);
        }
    }
}

TEST(PdfText, DecodesLenientlyAndEncodesEveryValue) {
    struct Case {
        std::string bytes;
        std::vector<std::uint32_t> cps;
    };
    // A bad lead byte yields one U+FFFD and decoding restarts at the next byte; a sequence cut off
    // by the end yields one U+FFFD per byte; overlong forms, surrogates and values past U+10FFFF
    // decode to their numbers.
    const std::vector<Case> cases = {
        {"A\xC3\xA9", {0x41, 0xE9}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\x80", {0xFFFD}},
        {"\xF8\x41", {0xFFFD, 0x41}},
        {"\xE4\xB8", {0xFFFD, 0xFFFD}},            // runs past the end: one byte at a time
        {"\xC0\xAF", {0x2F}},                      // overlong kept as decoded
        {"\xED\xA0\x80", {0xD800}},                // surrogate kept
        {"\xF7\xBF\xBF\xBF", {0x1FFFFF}},          // beyond U+10FFFF kept
    };
    for (const auto& c : cases) EXPECT_EQ(vp::decode_utf8(c.bytes), c.cps) << c.bytes;
    // The values straddle each length boundary (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000) up to the
    // largest four-byte value.
    for (std::uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu, 0x1FFFFFu}) {
        EXPECT_EQ(vp::decode_utf8(vp::encode_utf8(cp)), std::vector<std::uint32_t>{cp}) << cp;
    }
    // The pairs pin range edges: 0x1100 is wide but 0x1160 narrow, 0x3FFFD wide but 0x3FFFE
    // narrow, and the combining accent U+0301 counts one column, not zero.
    EXPECT_EQ(vp::display_width(0x1100), 2);
    EXPECT_EQ(vp::display_width(0x1160), 1);
    EXPECT_EQ(vp::display_width(0xAC00), 2);
    EXPECT_EQ(vp::display_width(0x3FFFD), 2);
    EXPECT_EQ(vp::display_width(0x3FFFE), 1);
    EXPECT_EQ(vp::display_width(0x0301), 1);
}

}  // namespace
