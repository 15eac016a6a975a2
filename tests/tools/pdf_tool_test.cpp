// document_to_pdf through the real dispatcher on files of a temporary
// project: input order and count, the warning of characters the PDF cannot
// show, the report, and the refusals, none of which touches an existing output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "os/environment.hpp"
#include "temp_dir.hpp"
#include "tools/builtin_handlers.hpp"
#include "tools/pdf_tool.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vesko::query::ToolResult;
using vesko::testing::read_text;
using vesko::testing::write_text;

// A temporary project whose dispatcher has the built-in tools registered, so calls take the same
// route as a real tool call.
struct PdfProject {
    vesko::testing::TempDir dir;
    vesko_agent::ToolDispatcher d;
    int next_id = 0;

    PdfProject() {
        // The root is the canonical form of the temp folder, and the shell starts in it.
        d.root = stdfs::canonical(dir.path());
        d.shell_cwd = d.root.string();
        d.run_mode = vesko::settings::RunMode::everything;
        auto table = std::make_shared<vesko_agent::ToolHandlerTable>();
        vesko_agent::register_builtin_tools(*table);
        d.handlers = table;
        d.runaway_guard_enabled = false;
    }
    // Each call gets a new id, call-1, call-2 and so on. An empty dispatch result fails the test,
    // and a default ToolResult is returned so the later checks still run.
    ToolResult call(const json& input) {
        auto r = d.dispatch("document_to_pdf", input.dump(), "call-" + std::to_string(++next_id));
        EXPECT_TRUE(r.has_value());
        return r.value_or(ToolResult{});
    }
    stdfs::path at(const std::string& rel) const { return d.root / rel; }
};

TEST(PdfTool, JoinsTheInputsInOrderAndReports) {
    PdfProject p;
    write_text(p.at("a.md"), "# First\nalpha line");
    write_text(p.at("b.txt"), "beta line\n");
    write_text(p.at("docs/c.md"), "gamma line");
    // The non-string 7 in inputs is skipped, and input is appended after inputs, so the order is
    // a.md, b.txt, docs/c.md and the count is 3.
    const auto r = p.call({{"out", "out/report.pdf"}, {"inputs", json::array({"a.md", 7, "b.txt"})}, {"input", "docs/c.md"}});
    ASSERT_FALSE(r.is_error) << r.content;
    const json reply = json::parse(r.content);
    const std::string pdf = read_text(p.at("out/report.pdf"));  // the folder was made
    // The reply is the report dumped with sorted keys, and bytes equals the size of the written
    // file.
    EXPECT_EQ(r.content, json({{"bytes", pdf.size()}, {"inputs", 3}, {"ok", true}, {"pages", 1},
                               {"path", "out/report.pdf"}, {"warnings", json::array()}})
                             .dump());
    // The heading "# First" is drawn as the upper-case line FIRST.
    const auto first = pdf.find("(FIRST) Tj");
    // One empty line separates the end of a.md from b.txt.
    const auto alpha = pdf.find("(alpha line) Tj T*\n() Tj T*\n(beta line)");
    // b.txt ends in a newline, which gives its own empty line, and then the separator follows, so
    // two empty lines come before gamma.
    const auto gamma = pdf.find("(beta line) Tj T*\n() Tj T*\n() Tj T*\n(gamma line)");
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, alpha);
    EXPECT_NE(gamma, std::string::npos);
}

// With a Unicode font that covers the text there is nothing to warn of;
// characters it lacks are counted in one warning.
TEST(PdfTool, WarnsOnlyOfCharactersThePdfCannotShow) {
    const char* font = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
    ASSERT_TRUE(stdfs::exists(font)) << "fonts-wqy-microhei is missing (scripts/setup.sh installs it)";
    // The font variable is set before the project is built and cleared right after both calls,
    // before any ASSERT can return early and leave it set for later tests.
    vesko::os::set_env("VESKO_PDF_FONT", font);
    PdfProject p;
    write_text(p.at("plain.md"), "plain\n");
    write_text(p.at("wide.md"), "中文 and caf\xC3\xA9, twice: \xC3\xA9\n");
    write_text(p.at("face.md"), "a face: \xF0\x9F\x98\x80\n");
    const auto covered = p.call({{"out", "x.pdf"}, {"inputs", json::array({"plain.md", "wide.md"})}});
    // wide.md is fully covered by the font, and face.md adds a single character it lacks, so the
    // warning counts 1.
    const auto lacking = p.call({{"out", "y.pdf"}, {"inputs", json::array({"wide.md", "face.md"})}});
    vesko::os::unset_env("VESKO_PDF_FONT");
    ASSERT_FALSE(covered.is_error) << covered.content;
    const json reply = json::parse(covered.content);
    EXPECT_EQ(reply["warnings"], json::array());
    EXPECT_EQ(reply["inputs"], 2);
    ASSERT_FALSE(lacking.is_error) << lacking.content;
    EXPECT_EQ(json::parse(lacking.content)["warnings"],
              json::array({"1 character of the text has no glyph in the embedded font and shows as its missing-glyph "
                           "mark; set VESKO_PDF_FONT to a TrueType font that covers it"}));
}

TEST(PdfTool, RefusalsLeaveAnExistingOutputAlone) {
    PdfProject p;
    write_text(p.at("ok.md"), "fine\n");
    stdfs::create_directories(p.at("folder"));
    write_text(p.at("keep.pdf"), "previous");
    // A second temporary folder lies outside the project root, so its absolute path must be
    // refused.
    vesko::testing::TempDir elsewhere;
    write_text(elsewhere / "outside.md", "x");
    const std::string outside = (elsewhere / "outside.md").string();
    struct Case {
        json input;
        std::string error;
    };
    // An empty out counts as missing. When no entry is a string, neither form is given. A single
    // bad or unreadable path refuses the whole call, and a folder can be neither read as input nor
    // written as out.
    const std::vector<Case> cases = {
        {{{"inputs", json::array({"ok.md"})}}, "document_to_pdf: `out` is required"},
        {{{"out", ""}, {"input", "ok.md"}}, "document_to_pdf: `out` is required"},
        {{{"out", "keep.pdf"}, {"inputs", json::array({1, true})}, {"input", 3}},
         "document_to_pdf: provide `inputs[]` or `input`"},
        {{{"out", "keep.pdf"}, {"inputs", json::array({"ok.md", "../nope.md"})}},
         "document_to_pdf: input path not allowed: ../nope.md"},
        {{{"out", "keep.pdf"}, {"input", outside}}, "document_to_pdf: input path not allowed: " + outside},
        {{{"out", "keep.pdf"}, {"inputs", json::array({"ok.md", "missing.md"})}},
         "document_to_pdf: cannot read missing.md"},
        {{{"out", "keep.pdf"}, {"input", "folder"}}, "document_to_pdf: cannot read folder"},
        {{{"out", "../escape.pdf"}, {"input", "ok.md"}}, "document_to_pdf: output path not allowed: ../escape.pdf"},
        {{{"out", "folder"}, {"input", "ok.md"}}, "document_to_pdf: failed to write folder"},
    };
    for (const auto& c : cases) {
        const auto r = p.call(c.input);
        EXPECT_TRUE(r.is_error) << c.input.dump();
        EXPECT_EQ(r.content, c.error) << c.input.dump();
    }
    // None of the refusals touched keep.pdf, wrote outside the root, or replaced the folder.
    EXPECT_EQ(read_text(p.at("keep.pdf")), "previous");
    EXPECT_FALSE(stdfs::exists(p.at("../escape.pdf")));
    EXPECT_TRUE(stdfs::is_directory(p.at("folder")));

    // Outside the dispatcher: a non-object input, and a wrongly typed `out`.
    vesko_agent::ReadStateMap read;
    EXPECT_EQ(vesko_agent::handle_document_to_pdf(json::array(), p.d.root, {}, false, read).content,
              "document_to_pdf: input must be an object");
    // A non-string out is treated as missing.
    EXPECT_EQ(vesko_agent::handle_document_to_pdf({{"out", 5}, {"input", "ok.md"}}, p.d.root, {}, false, read).content,
              "document_to_pdf: `out` is required");
}

}  // namespace
