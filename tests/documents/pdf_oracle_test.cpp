// The written PDFs read by the programs made for them: qpdf checks the
// structure, poppler's pdfinfo, pdffonts and pdftotext read pages, fonts and
// text (CJK text comes back through the ToUnicode CMap), and pdftoppm renders
// a page that must not be blank, with no complaint about the embedded font
// program ("Embedded font file may be invalid"). The fonts are the system's own: DejaVu Sans
// and the WenQuanYi Micro Hei collection (TrueType outlines), and Noto Sans
// CJK, whose CFF outlines must never be embedded as a TrueType font program.
// scripts/setup.sh installs every program and font used here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "documents/pdf_text.hpp"
#include "documents/pdf_writer.hpp"
#include "font_fixtures.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vp = vesko::pdf;
namespace vt = vesko::testing;

using vesko::testing::kDejaVu;
using vesko::testing::kWqy;

namespace {

const char* kNotoCff = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

class PdfOracle : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"qpdf", "pdfinfo", "pdffonts", "pdftotext", "pdftoppm"}) {
            ASSERT_TRUE(vt::have_program(program)) << program << " is missing (scripts/setup.sh installs qpdf and poppler-utils)";
        }
        for (const char* font : {kDejaVu, kWqy, kNotoCff}) {
            ASSERT_TRUE(std::filesystem::exists(font))
                << font << " is missing (scripts/setup.sh installs fonts-dejavu-core, fonts-wqy-microhei, fonts-noto-cjk)";
        }
    }

    // Writes the Markdown `text` as the PDF tool would, with VESKO_PDF_FONT
    // set to `font` (nullptr: unset).
    std::string write(const std::string& text, const char* font) {
        vt::ScopedEnv env("VESKO_PDF_FONT", font);
        const vp::Layout layout;
        const std::string path = (dir / "out.pdf").string();
        EXPECT_TRUE(vp::write_file(path, vp::markdown_to_lines(text, layout), layout));
        return path;
    }

    static vt::CommandResult run(const std::string& command) { return vt::run_command(command + " 2>&1"); }

    // The value of a "Name:   value" line of pdfinfo.
    static std::string info_field(const std::string& info, const std::string& name) {
        const auto at = info.find("\n" + name + ":");
        if (at == std::string::npos) return {};
        const auto start = info.find_first_not_of(' ', at + name.size() + 2);
        return info.substr(start, info.find('\n', start) - start);
    }

    // Inked (not white) pixels of page 1 rendered in grey at 72 dpi; the
    // renderer must not complain on the way.
    std::size_t inked_pixels(const std::string& pdf) {
        const std::string prefix = (dir / "page").string();
        const auto r = run("pdftoppm -gray -r 72 -f 1 -l 1 -singlefile " + vt::sh_quote(pdf) + " " + vt::sh_quote(prefix));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        const std::string pgm = vt::read_text(prefix + ".pgm");
        // "P5\n<w> <h>\n255\n" and the pixels.
        std::size_t at = 0;
        for (int fields = 0; fields < 4 && at < pgm.size(); ++fields) at = pgm.find_first_of(" \n", at) + 1;
        EXPECT_EQ(pgm.compare(0, 2, "P5"), 0);
        std::size_t dark = 0;
        for (std::size_t i = at; i < pgm.size(); ++i) dark += static_cast<unsigned char>(pgm[i]) < 224;
        return dark;
    }

    vt::TempDir dir;
};

TEST_F(PdfOracle, CourierDocumentReadsBack) {
    std::string text = "# Release notes\n\n";
    for (int i = 0; i < 130; ++i) text += "Line " + std::to_string(i) + " of the (plain) text\\path.\n";
    const std::string pdf = write(text, nullptr);
    const auto q = run("qpdf --check " + vt::sh_quote(pdf));
    EXPECT_EQ(q.status, 0) << q.out;
    const auto info = run("pdfinfo " + vt::sh_quote(pdf));
    EXPECT_EQ(info_field(info.out, "Pages"), "3") << info.out;
    EXPECT_EQ(info_field(info.out, "Page size"), "612 x 792 pts (letter)") << info.out;
    const auto fonts = run("pdffonts " + vt::sh_quote(pdf));
    EXPECT_NE(fonts.out.find("Courier"), std::string::npos) << fonts.out;
    EXPECT_NE(fonts.out.find("Type 1"), std::string::npos) << fonts.out;
    const auto txt = run("pdftotext " + vt::sh_quote(pdf) + " -");
    EXPECT_NE(txt.out.find("RELEASE NOTES"), std::string::npos) << txt.out.substr(0, 300);
    EXPECT_NE(txt.out.find("Line 129 of the (plain) text\\path."), std::string::npos);
    EXPECT_GT(inked_pixels(pdf), 200u);
    EXPECT_EQ(inked_pixels(write("", nullptr)), 0u);  // the measure sees a blank page as blank
}

TEST_F(PdfOracle, CjkTextIsEmbeddedAndComesBack) {
    const std::string text =
        "# 中文报告\n\n这是一个测试文档，包含中文、日本語のテキスト、한국어 and ASCII.\n"
        "```\ncode 代码\n```\n";
    for (const char* font : {kWqy, static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(font ? font : "system font list");
        const std::string pdf = write(text, font);
        const auto q = run("qpdf --check " + vt::sh_quote(pdf));
        EXPECT_EQ(q.status, 0) << q.out;
        const auto fonts = run("pdffonts " + vt::sh_quote(pdf));
        // name, type, encoding, then emb sub uni: embedded, not a subset, with ToUnicode.
        EXPECT_NE(fonts.out.find("VESKOUNI                             CID TrueType      Identity-H       yes no  yes"),
                  std::string::npos)
            << fonts.out;
        const auto txt = run("pdftotext " + vt::sh_quote(pdf) + " -");
        EXPECT_NE(txt.out.find("中文报告"), std::string::npos) << txt.out;
        EXPECT_NE(txt.out.find("这是一个测试文档，包含中文、日本語のテキスト、한국어 and ASCII."), std::string::npos)
            << txt.out;
        EXPECT_NE(txt.out.find("code 代码"), std::string::npos) << txt.out;
        EXPECT_GT(inked_pixels(pdf), 200u);
    }
}

TEST_F(PdfOracle, LatinAndCyrillicThroughDejaVu) {
    const std::string pdf = write("Café déjà vu — Привет, мир! Ελληνικά\n", kDejaVu);
    EXPECT_EQ(run("qpdf --check " + vt::sh_quote(pdf)).status, 0);
    const auto txt = run("pdftotext " + vt::sh_quote(pdf) + " -");
    EXPECT_NE(txt.out.find("Café déjà vu — Привет, мир! Ελληνικά"), std::string::npos) << txt.out;
    EXPECT_NE(run("pdffonts " + vt::sh_quote(pdf)).out.find("CID TrueType"), std::string::npos);
    EXPECT_GT(inked_pixels(pdf), 100u);
}

TEST_F(PdfOracle, CffOutlinesAreNeverEmbeddedAsTrueType) {
    // Every face of the CFF collection is refused...
    for (int face = 0; face < 10; ++face) EXPECT_FALSE(vp::load_font_file(kNotoCff, face).has_value()) << face;
    // ...so a variable naming it falls through to the TrueType system font.
    const std::string pdf = write("中文 text\n", kNotoCff);
    EXPECT_EQ(run("qpdf --check " + vt::sh_quote(pdf)).status, 0);
    const auto fonts = run("pdffonts " + vt::sh_quote(pdf));
    EXPECT_NE(fonts.out.find("CID TrueType"), std::string::npos) << fonts.out;
    const auto wqy = vp::load_font_file(kWqy, 0);
    ASSERT_TRUE(wqy.has_value());
    const std::string bytes = vt::read_text(pdf);
    EXPECT_NE(bytes.find("/Length1 " + std::to_string(wqy->font_file.size()) + ">>"), std::string::npos);
    EXPECT_NE(run("pdftotext " + vt::sh_quote(pdf) + " -").out.find("中文 text"), std::string::npos);
}

}  // namespace
