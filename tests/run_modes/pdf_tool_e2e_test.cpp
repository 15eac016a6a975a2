// The real vesko binary, driven by the scripted model server, turns Markdown
// into a PDF through document_to_pdf: the model gets the tool's report, and
// the file passes qpdf and gives its text back to pdftotext. The tool is
// offered when a prompt asks for a PDF in plain words; its inputs are reads
// and its output a write under the path rules and every run mode; its input
// is bounded; and it warns of glyphs it cannot show only when there are some.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json pdf_step(const json& input) {
    return {{"content", json::array({{{"type", "tool_use"}, {"name", "document_to_pdf"}, {"input", input}}})}};
}

std::string text_of(const json& block) {
    if (block["content"].is_string()) return block["content"];
    std::string s;
    for (const auto& c : block["content"]) s += c.value("text", "");
    return s;
}

void need_pdf_readers() {
    for (const char* program : {"qpdf", "pdftotext"}) {
        ASSERT_TRUE(vt::have_program(program)) << program << " is missing (scripts/setup.sh installs it)";
    }
}

class PdfToolE2e : public ::testing::Test {
protected:
    vt::TempDir home, project;

    struct Run {
        vt::VeskoRun process;
        std::vector<json> results;  // the tool results the model received, in order
        json first_request;
    };

    // Plays the document_to_pdf calls, then a closing text. `answer`, when
    // given, is typed at a terminal to the approval question; `max_tools`
    // empty leaves the tool selection at its default.
    Run play(const std::vector<json>& inputs, std::vector<std::string> args, const std::string& prompt,
             const std::string& answer = {}, const std::string& max_tools = "100",
             const std::vector<std::string>& wrapper = {}) {
        json replies = json::array();
        for (const json& input : inputs) replies.push_back(pdf_step(input));
        replies.push_back({{"text", "Wrote the PDF."}});
        vt::ScriptedModelServer server(json{{"replies", replies}});
        server.start();
        vt::VeskoCall c;
        if (!wrapper.empty()) {
            c.program = wrapper.front();
            c.args.assign(wrapper.begin() + 1, wrapper.end());
            c.args.push_back(vt::build_path("vesko").string());
        }
        c.args.insert(c.args.end(), args.begin(), args.end());
        c.args.push_back(prompt);
        c.env = {{"HOME", home.str()},
                 {"VESKO_CONFIG_DIR", (home.path() / ".vesko").string()},
                 {"VESKO_TRACE_OFF", "1"},
                 {"VESKO_DUMP_OFF", "1"},
                 {"ANTHROPIC_API_KEY", "sk-test"},
                 {"ANTHROPIC_BASE_URL", server.base_url()},
                 {"ANTHROPIC_MODEL", "scripted-model"}};
        if (!max_tools.empty()) c.env["VESKO_MAX_TOOLS"] = max_tools;
        if (!answer.empty()) {
            c.terminal = true;
            c.answers = {{"[y/N] ", answer}};
        }
        c.cwd = project.str();
        c.timeout_ms = 120000;
        Run run;
        run.process = vt::run_vesko(c);
        const auto requests = server.requests();
        if (!requests.empty()) run.first_request = requests.front().json();
        if (requests.size() > 1) {
            const json last = requests.back().json();
            for (const auto& m : last["messages"]) {
                if (!m["content"].is_array()) continue;
                for (const auto& b : m["content"]) {
                    if (b.value("type", "") == "tool_result") run.results.push_back(b);
                }
            }
        }
        return run;
    }
};

TEST_F(PdfToolE2e, MarkdownBecomesAPdfTheReadersAcceptWarningOnlyOfGlyphsItCannotShow) {
    need_pdf_readers();
    ASSERT_TRUE(fs::exists("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"))
        << "fonts-wqy-microhei is missing (scripts/setup.sh installs it)";
    std::string md = "# 季度报告 Quarterly report\n\n## Summary\n\n";
    for (int i = 0; i < 80; ++i) md += "- 第" + std::to_string(i) + "项: item number " + std::to_string(i) + "\n";
    vt::write_text(project / "notes.md", md);
    // Two emoji outside the embedded font's characters.
    vt::write_text(project / "faces.md", "Smile \xF0\x9F\x98\x80 and grin \xF0\x9F\x98\x81, 季度\n");

    const Run run = play({{{"out", "out/notes.pdf"}, {"inputs", json::array({"notes.md"})}},
                          {{"out", "out/faces.pdf"}, {"input", "faces.md"}}},
                         {"--run-mode", "everything"}, "make a pdf of notes.md");
    ASSERT_EQ(run.results.size(), 2u) << run.process.err;
    EXPECT_NE(run.process.out.find("Wrote the PDF."), std::string::npos) << run.process.out << run.process.err;

    ASSERT_FALSE(run.results[0].value("is_error", false)) << run.results[0].dump();
    const json report = json::parse(text_of(run.results[0]));
    const auto pdf = project / "out" / "notes.pdf";
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["pages"], 2);  // 91 lines: two headings of three, 80 items, blank lines
    EXPECT_EQ(report["bytes"], fs::file_size(pdf));
    // The font covers every character: nothing to warn about.
    EXPECT_EQ(report["warnings"], json::array()) << report.dump();

    const auto check = vt::run_command("qpdf --check " + vt::sh_quote(pdf.string()) + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
    const auto txt = vt::run_command("pdftotext " + vt::sh_quote(pdf.string()) + " - 2>&1").out;
    EXPECT_NE(txt.find("季度报告 QUARTERLY REPORT"), std::string::npos) << txt.substr(0, 400);
    EXPECT_NE(txt.find("- 第79项: item number 79"), std::string::npos);

    // Characters the embedded font lacks are counted in the one warning.
    ASSERT_FALSE(run.results[1].value("is_error", false)) << run.results[1].dump();
    const json faces = json::parse(text_of(run.results[1]));
    ASSERT_EQ(faces["warnings"].size(), 1u) << faces.dump();
    EXPECT_EQ(faces["warnings"][0].get<std::string>().rfind("2 characters of the text have no glyph in the embedded "
                                                            "font",
                                                            0),
              0u)
        << faces.dump();
    EXPECT_EQ(vt::run_command("qpdf --check " + vt::sh_quote((project / "out" / "faces.pdf").string()) +
                              " >/dev/null 2>&1")
                  .status,
              0);
}

// The tool is offered when the prompt asks for a PDF, under the default
// limit on the number of tools, and the model's call then works.
TEST_F(PdfToolE2e, APdfAskedForInPlainWordsIsOffered) {
    need_pdf_readers();
    vt::write_text(project / "notes.md", "# Notes\n\nShip the release on Friday.\n");
    const Run run = play({{{"out", "notes.pdf"}, {"input", "notes.md"}}}, {"--run-mode", "everything"},
                         "turn notes.md into a PDF", "", "");
    std::vector<std::string> offered;
    for (const auto& tool : run.first_request["tools"]) offered.push_back(tool.value("name", ""));
    EXPECT_NE(std::find(offered.begin(), offered.end(), "document_to_pdf"), offered.end())
        << run.first_request["tools"].size() << " tools offered";
    ASSERT_EQ(run.results.size(), 1u) << run.process.err;
    ASSERT_FALSE(run.results[0].value("is_error", false)) << run.results[0].dump();
    const auto pdf = project / "notes.pdf";
    EXPECT_EQ(vt::run_command("qpdf --check " + vt::sh_quote(pdf.string()) + " >/dev/null 2>&1").status, 0);
    EXPECT_NE(vt::run_command("pdftotext " + vt::sh_quote(pdf.string()) + " - 2>&1").out.find(
                  "Ship the release on Friday."),
              std::string::npos);
}

// Each input is a read and the output a write, judged as read_file and
// write_file are: by the path rules, the run mode, its questions and the
// protected configuration paths.
TEST_F(PdfToolE2e, InputsAreReadsAndTheOutputIsAWriteUnderTheRulesAndRunModes) {
    vt::write_text(project / "notes.md", "# Notes\n\nPlain notes.\n");
    vt::write_text(project / "secrets" / "key.md", "# Key\n\nsk-live-123\n");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        json input;
        std::string out;
        std::string answer;  // typed at a terminal to the question; empty: no terminal
        bool written;
        std::string says;  // in the denial, or in the question that was answered
    };
    const std::vector<Row> rows = {
        {"a Read deny on an input",
         {"--run-mode", "everything", "--deny-tool", "Read(./secrets/**)"},
         json::array({"notes.md", "secrets/key.md"}),
         "key.pdf",
         "",
         false,
         "input secrets/key.md: denied by rule Read(./secrets/**)"},
        {"an Edit deny on the output",
         {"--run-mode", "everything", "--deny-tool", "Edit(./secrets/**)"},
         json::array({"notes.md"}),
         "secrets/o.pdf",
         "",
         false,
         "output secrets/o.pdf: denied by rule Edit(./secrets/**)"},
        {"deny-edits", {"--run-mode", "deny-edits"}, json::array({"notes.md"}), "o.pdf", "", false,
         "run mode deny-edits: document_to_pdf may change files"},
        {"readonly", {"--run-mode", "readonly"}, json::array({"notes.md"}), "o.pdf", "", false,
         "run mode readonly: document_to_pdf is not allowed"},
        {"a protected configuration path under accept-edits", {"--run-mode", "accept-edits"},
         json::array({"notes.md"}), ".vscode/notes.pdf", "", false, ".vscode/notes.pdf is agent configuration"},
        {"accept-edits writes an ordinary file", {"--run-mode", "accept-edits"}, json::array({"notes.md"}),
         "accepted.pdf", "", true, ""},
        {"ask asks, and a no is kept", {"--run-mode", "ask"}, json::array({"notes.md"}), "refused.pdf", "n\n", false,
         "reason: output refused.pdf: run mode ask: document_to_pdf needs approval"},
        {"ask asks, and a yes writes", {"--run-mode", "ask"}, json::array({"notes.md"}), "approved.pdf", "y\n", true,
         "reason: output approved.pdf: run mode ask: document_to_pdf needs approval"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Run run = play({{{"out", row.out}, {"inputs", row.input}}}, row.args, "convert the notes to pdf",
                             row.answer);
        ASSERT_EQ(run.results.size(), 1u) << run.process.err;
        const std::string result = text_of(run.results[0]);
        EXPECT_EQ(fs::exists(project / row.out), row.written) << result;
        if (row.written) {
            EXPECT_FALSE(run.results[0].value("is_error", false)) << result;
        } else {
            EXPECT_NE(result.find("has been denied"), std::string::npos) << result;
        }
        if (row.says.empty()) continue;
        const std::string& where = row.answer.empty() ? result : run.process.err;
        EXPECT_NE(where.find(row.says), std::string::npos) << where;
    }
    EXPECT_FALSE(fs::exists(project / "secrets" / "o.pdf"));
}

// A 1 GiB sparse input is refused at once, by its bound and without reading
// it; the process stays small (it runs under a 4 GiB address-space limit).
TEST_F(PdfToolE2e, AnInputPastTheBoundIsRefusedUnread) {
    ASSERT_TRUE(vt::have_program("prlimit")) << "prlimit (util-linux) is missing";
    ASSERT_EQ(vt::run_command("truncate -s 1G " + vt::sh_quote((project / "big.md").string())).status, 0);
    vt::write_text(project / "notes.md", "# Notes\n\nSmall.\n");
    const Run run = play({{{"out", "big.pdf"}, {"inputs", json::array({"notes.md", "big.md"})}},
                          {{"out", "small.pdf"}, {"input", "notes.md"}}},
                         {"--run-mode", "everything"}, "make a pdf of big.md", "", "100",
                         {"/usr/bin/prlimit", "--as=4294967296", "--"});
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    ASSERT_EQ(run.results.size(), 2u) << run.process.err;
    EXPECT_TRUE(run.results[0].value("is_error", false));
    EXPECT_EQ(text_of(run.results[0]),
              "document_to_pdf: input 'big.md' (1073741824 bytes) is past the input bound; one call reads at most "
              "4 MiB (4194304 bytes) of input, all files together. Nothing was written: convert a smaller file or "
              "fewer files");
    EXPECT_FALSE(fs::exists(project / "big.pdf"));
    // The run goes on: the next call converts its small file.
    EXPECT_FALSE(run.results[1].value("is_error", false)) << run.results[1].dump();
    EXPECT_TRUE(fs::exists(project / "small.pdf"));
}

}  // namespace
