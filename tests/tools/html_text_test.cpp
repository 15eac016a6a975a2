// HTML to text: the markup, reference and white-space rules, and hostile
// pages that must stay linear.
#include <gtest/gtest.h>

#include <chrono>

#include "tools/html_text.hpp"

namespace vesko::tool {
namespace {

// One conversion case: a name for the test, the HTML given, and the exact text expected.
struct HtmlCase {
    const char* name;
    const char* html;
    const char* text;
};

class HtmlToText : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlToText, Converts) { EXPECT_EQ(html_to_text(GetParam().html), GetParam().text) << GetParam().name; }

// The lambda turns each case's name into the test's name, so a failure names its case.
// "&#1114112;" is 0x110000, one past the highest Unicode code point, so it is dropped. "&AMP;"
// shows that named references match in any case, while an unknown name is kept as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    ::testing::Values(
        HtmlCase{"script_dropped_blocks_break", "<p>Hello&nbsp;<b>World</b></p><script>x<y</script>Bye",
                 "Hello World\n\nBye"},
        HtmlCase{"unclosed_tag_ends", "a <b", "a"},
        HtmlCase{"inline_tag_removed", "x<y>z", "xz"},
        HtmlCase{"open_comment_drops_rest", "keep<!-- open", "keep"},
        HtmlCase{"comment_removed", "a<!-- c -->b", "ab"},
        HtmlCase{"self_closing_svg_skips_rest", "a<svg/>b c", "a"},
        HtmlCase{"references", "&#65;&#x42;&AMP;&unknown;", "AB&&unknown;"},
        HtmlCase{"reference_zero_kept", "&#0;", "&#0;"},
        HtmlCase{"reference_too_large_vanishes", "a&#1114112;b", "ab"},
        HtmlCase{"reference_too_long_kept", "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;", "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;"},
        HtmlCase{"line_breaks_become_spaces", "<p>one\ntwo\r\nthree</p>", "one two three"},
        HtmlCase{"at_most_one_empty_line", "a<div><div><div>b", "a\n\nb"},
        HtmlCase{"closing_tag_case_ignored", "<STYLE>p{}</style >x", "x"},
        HtmlCase{"trimmed", "  <br> x </br> ", "x"}),
    [](const ::testing::TestParamInfo<HtmlCase>& info) { return std::string(info.param.name); });

TEST(HtmlToTextHostile, LargePagesStayLinear) {
    const auto start = std::chrono::steady_clock::now();
    // 2 << 20 is 2 MiB of lone ampersands, and each one is kept as written.
    std::string ampersands(2 << 20, '&');
    EXPECT_EQ(html_to_text(ampersands), ampersands);
    std::string nested;
    // 200000 pairs of nested tags are opened and then closed in turn; only the text in the middle
    // survives.
    for (int i = 0; i < 200000; ++i) nested += "<div><span>";
    nested += "deep";
    for (int i = 0; i < 200000; ++i) nested += "</span></div>";
    EXPECT_EQ(html_to_text(nested), "deep");
    std::string scripts;
    for (int i = 0; i < 100000; ++i) scripts += "<script>";
    EXPECT_EQ(html_to_text("a" + scripts), "a");
    std::string lt(1 << 20, '<');
    EXPECT_EQ(html_to_text("b" + lt), "b");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // All four pages together must finish within 5 seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 5);
}

TEST(DecodeHtmlEntity, ContinuesAfterTheReference) {
    std::string out;
    // In "x&lt;y" the reference starts at index 1 and its ";" is at index 4, so the returned 5 is
    // the index just past it, where "y" starts.
    EXPECT_EQ(decode_html_entity("x&lt;y", 1, out), 5u);
    EXPECT_EQ(out, "<");
    out.clear();
    // An invalid hex reference consumes only the "&": it is written out as is, and scanning
    // resumes at index 1.
    EXPECT_EQ(decode_html_entity("&#xZZ;", 0, out), 1u);
    EXPECT_EQ(out, "&");
    out.clear();
    // A code point above U+FFFF comes out as four UTF-8 bytes.
    decode_html_entity("&#x1F600;", 0, out);
    EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace vesko::tool
