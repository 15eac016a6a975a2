// The real vesko binary, driven by the scripted model server, turns a
// Markdown file with Chinese text into a PDF through document_to_pdf: the
// model gets the tool's report, and the file passes qpdf and gives its text
// back to pdftotext.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
using nlohmann::json;

namespace {

TEST(PdfToolE2e, MarkdownBecomesAPdfTheReadersAccept) {
    for (const char* program : {"qpdf", "pdftotext"}) {
        ASSERT_TRUE(vt::have_program(program)) << program << " is missing (scripts/setup.sh installs it)";
    }
    ASSERT_TRUE(std::filesystem::exists("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"))
        << "fonts-wqy-microhei is missing (scripts/setup.sh installs it)";
    vt::TempDir home, project;
    std::string md = "# 季度报告 Quarterly report\n\n## Summary\n\n";
    for (int i = 0; i < 80; ++i) md += "- 第" + std::to_string(i) + "项: item number " + std::to_string(i) + "\n";
    vt::write_text(project / "notes.md", md);

    vt::ScriptedModelServer server(json{{"replies", json::array({
        {{"content", json::array({{{"type", "tool_use"},
                                   {"name", "document_to_pdf"},
                                   {"input", {{"out", "out/notes.pdf"}, {"inputs", json::array({"notes.md"})}}}}})}},
        {{"text", "Wrote the PDF."}},
    })}});
    server.start();
    vt::VeskoCall c;
    c.args = {"--run-mode", "everything", "make a pdf of notes.md"};
    c.env = {{"HOME", home.str()},
             {"VESKO_TRACE_OFF", "1"},
             {"VESKO_DUMP_OFF", "1"},
             {"ANTHROPIC_API_KEY", "sk-test"},
             {"ANTHROPIC_BASE_URL", server.base_url()},
             {"ANTHROPIC_MODEL", "scripted-model"},
             {"VESKO_MAX_TOOLS", "100"}};
    c.cwd = project.str();
    c.timeout_ms = 60000;
    const auto r = vt::run_vesko(c);
    ASSERT_EQ(server.request_count(), 2u) << r.err;
    EXPECT_NE(r.out.find("Wrote the PDF."), std::string::npos) << r.out << r.err;

    json result;
    const json body = server.requests().at(1).json();
    for (const auto& m : body["messages"]) {
        if (!m["content"].is_array()) continue;
        for (const auto& b : m["content"]) {
            if (b.value("type", "") == "tool_result") result = b;
        }
    }
    ASSERT_FALSE(result.is_null());
    EXPECT_FALSE(result.value("is_error", false)) << result.dump();
    std::string text = result["content"].is_string() ? result["content"].get<std::string>() : std::string();
    if (result["content"].is_array()) {
        for (const auto& b : result["content"]) text += b.value("text", "");
    }
    const json report = json::parse(text);
    const auto pdf = project / "out" / "notes.pdf";
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["pages"], 2);  // 91 lines: two headings of three, 80 items, blank lines
    EXPECT_EQ(report["bytes"], std::filesystem::file_size(pdf));
    EXPECT_EQ(report["warnings"].size(), 1u);

    const auto check = vt::run_command("qpdf --check " + vt::sh_quote(pdf.string()) + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
    const auto txt = vt::run_command("pdftotext " + vt::sh_quote(pdf.string()) + " - 2>&1").out;
    EXPECT_NE(txt.find("季度报告 QUARTERLY REPORT"), std::string::npos) << txt.substr(0, 400);
    EXPECT_NE(txt.find("- 第79项: item number 79"), std::string::npos);
}

}  // namespace
