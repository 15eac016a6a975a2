// Documents, canvases and stored artifacts in the real vesko binary, driven by
// the scripted model server: a document generated section by section (one
// section refused by the gate), a canvas edited across two runs of one
// session, the plan canvas of an approved plan on a terminal, and the model
// reading the artifact an offload notice points it to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"
#include "script_steps.hpp"

namespace vt = vesko::testing;
using vesko::testing::tool_step;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Fixture for end-to-end runs of the binary; gtest builds a fresh one per test, so home and
// project persist across every run() within a test, which lets a second run with --continue find
// the session the first run saved under home.
class DocumentsE2e : public ::testing::Test {
protected:
    // home is passed as HOME, so the binary's saved sessions land under it and session_dir()
    // searches it; project is the working directory, where document outputs and the files the
    // tests plant are written.
    vt::TempDir home, project;

    // Starts a scripted server for this run only, then runs the binary against it. The environment
    // points the Anthropic client at that server and enables the canvas; terminal and answers go
    // to run_vesko unchanged, with answers pairing a prompt the binary prints with the text typed
    // back, as the plan test does with its approval prompt.
    vt::VeskoRun run(const json& script, std::vector<std::string> args, bool terminal = false,
                     std::vector<std::pair<std::string, std::string>> answers = {}) {
        // Assigning here destroys the previous run's server, so server() and tool_results() only
        // ever see requests made during the most recent run.
        server_ = std::make_unique<vt::ScriptedModelServer>(script);
        server_->start();
        vt::VeskoCall c;
        c.args = std::move(args);
        c.env = {{"HOME", home.str()},
                 {"VESKO_TRACE_OFF", "1"},
                 {"VESKO_DUMP_OFF", "1"},
                 {"ANTHROPIC_API_KEY", "sk-test"},
                 {"ANTHROPIC_BASE_URL", server_->base_url()},
                 {"ANTHROPIC_MODEL", "scripted-model"},
                 {"VESKO_MAX_TOOLS", "100"},
                 {"VESKO_ENABLE_CANVAS", "1"}};
        c.cwd = project.str();
        c.timeout_ms = 60000;
        c.terminal = terminal;
        c.answers = std::move(answers);
        return vt::run_vesko(c);
    }
    const vt::ScriptedModelServer& server() const { return *server_; }

    // The tool results the model received, in order, from the last request.
    std::vector<json> tool_results() const {
        std::vector<json> out;
        const auto body = server_->requests().back().json();
        for (const auto& m : body["messages"]) {
            // A plain string content, such as the user's prompt, holds no tool_result blocks.
            if (!m["content"].is_array()) continue;
            for (const auto& b : m["content"]) {
                if (b.value("type", "") == "tool_result") out.push_back(b);
            }
        }
        return out;
    }
    // A tool_result's content is either a string or an array of blocks; for the array, the text
    // fields are concatenated, and blocks without text add nothing.
    static std::string text_of(const json& block) {
        if (block["content"].is_string()) return block["content"];
        std::string s;
        for (const auto& c : block["content"]) s += c.value("text", "");
        return s;
    }
    // The one saved session's folder.
    fs::path session_dir() const {
        std::vector<fs::path> found;
        for (const auto& p : fs::recursive_directory_iterator(home.path())) {
            if (p.path().parent_path().filename() == "sessions" && p.is_directory()) found.push_back(p.path());
        }
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? fs::path() : found[0];
    }

private:
    std::unique_ptr<vt::ScriptedModelServer> server_;
};

// Three sections, reported with ids counted from 1, so the third shows up as id "3" in the review
// list. The third has no topic, leaving only its heading to match against the records.
const json kOutline = json::array({
    {{"heading", "Retry policy"}, {"topic", "retry"}},
    {{"heading", "Backoff"}, {"topic", "backoff"}, {"level", 2}},
    {{"heading", "Zebras"}},  // no record fits it: drafted from nothing, and refused
});
// r1 shares the word "retry" with the first section and b1 shares "backoff" with the second;
// neither shares a word with "Zebras".
const json kKnowledge = json::array({
    {{"id", "r1"}, {"title", "Retries"}, {"body", "A retry policy decides how often a failed request is sent again."}},
    {{"id", "b1"}, {"title", "Backoff"}, {"body", "Exponential backoff doubles the wait between two attempts."}},
});

}  // namespace

TEST_F(DocumentsE2e, GeneratedDocumentWithItsArtifactsManifestAndCanvas) {
    const json doc = {{"title", "Retry guide"}, {"output_path", "docs/guide.md"}, {"outline", kOutline},
                      {"knowledge", kKnowledge}};
    // The first call creates docs/ to hold guide.md, so this second call finds a directory at its
    // output path.
    json in_the_way = doc;
    in_the_way["output_path"] = "docs";  // a folder where the file should be
    // The server answers requests in order: the two document_generate calls, then the closing
    // text. That makes two tool results in the last request.
    const json script = {{"replies", json::array({tool_step("document_generate", doc),
                                                  tool_step("document_generate", in_the_way), {{"text", "written"}}})}};
    const vt::VeskoRun r = run(script, {"--run-mode", "accept-edits", "write the retry guide"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto results = tool_results();
    ASSERT_EQ(results.size(), 2u);

    ASSERT_FALSE(results[0].value("is_error", false)) << results[0].dump();
    const json reply = json::parse(text_of(results[0]));
    // Of the three outline sections, the two with a fitting record are accepted and Zebras is held
    // back.
    EXPECT_EQ(reply["accepted"], 2);
    EXPECT_EQ(reply["needs_review"], 1);
    // The section left out comes with the reasons it needs review.
    ASSERT_EQ(reply["review"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["review"][0]["id"], "3");
    EXPECT_EQ(reply["review"][0]["heading"], "Zebras");
    ASSERT_FALSE(reply["review"][0]["reasons"].empty()) << reply.dump();
    EXPECT_EQ(reply["review"][0]["reasons"][0],
              "no knowledge record fits this section: none shares a word with its heading or topic");
    // Both records fit a section, so the reply leaves out the unplaced_knowledge key entirely.
    EXPECT_FALSE(reply.contains("unplaced_knowledge")) << reply.dump();
    const std::string file = vt::read_text(project.path() / "docs" / "guide.md");
    // bytes reports the length of the file as written, contents listing included.
    EXPECT_EQ(reply["bytes"], file.size());
    EXPECT_NE(file.find("- 3 Zebras\n"), std::string::npos);    // listed in the contents
    EXPECT_EQ(file.find("## 3 Zebras"), std::string::npos);    // left out of the body
    // The numbered heading is followed by the drafted section's own heading and then r1's
    // neighbour b1's text.
    EXPECT_NE(file.find("\n## 2 Backoff\n\n## Backoff\n\nExponential backoff"), std::string::npos) << file;
    EXPECT_NE(file.find("_Sources: [kb:r1]_"), std::string::npos);

    // Manifest and section artifacts on disk in the session, digests checked
    // by sha256sum.
    const fs::path session = session_dir();
    // The artifact paths in the reply are relative to the session folder.
    const fs::path manifest_blob = session / reply["artifact_ref"]["relative_path"].get<std::string>();
    const auto sum = vt::run_command("sha256sum " + vt::sh_quote(manifest_blob.string()));
    ASSERT_EQ(sum.status, 0) << "sha256sum (coreutils) is needed";
    // sha256sum prints the 64 hex digits of the digest before the file name, so the first 64
    // characters must equal the digest the reply reports.
    EXPECT_EQ(sum.out.substr(0, 64), reply["artifact_ref"]["sha256"]);
    EXPECT_TRUE(fs::exists(session / reply["artifact_ref"]["manifest_path"].get<std::string>()));
    const json manifest = json::parse(vt::read_text(manifest_blob));
    EXPECT_EQ(manifest["kind"], "document");
    EXPECT_EQ(manifest["needs_review"], 1);
    EXPECT_EQ(manifest["review"], reply["review"]);
    // Only the two accepted sections have section artifacts; the refused one appears only under
    // review.
    ASSERT_EQ(manifest["sections"].size(), 2u);
    const std::string second = vt::read_text(session / manifest["sections"][1]["relative_path"].get<std::string>());
    // rfind with position 0 is a starts-with check: the stored section begins with its numbered
    // heading.
    EXPECT_EQ(second.rfind("\n## 2 Backoff\n", 0), 0u) << second;
    // The stored section appears verbatim inside the written file.
    EXPECT_NE(file.find(second), std::string::npos);

    // The terminal's canvas surface showed the document, stored as a canvas.
    ASSERT_TRUE(reply.contains("canvas_ref")) << reply.dump();
    EXPECT_TRUE(fs::exists(session / reply["canvas_ref"].get<std::string>()));
    // The canvas surface writes to stderr, and here it is captured even though terminal is left
    // false.
    EXPECT_NE(r.err.find("--- Canvas: Retry guide ---\n# Retry guide\n"), std::string::npos) << r.err;

    // The second call could not write its file: an error, not a success.
    EXPECT_TRUE(results[1].value("is_error", false)) << results[1].dump();
    // Starts-with check on the error text, which names the path that could not be written.
    EXPECT_EQ(text_of(results[1]).rfind("document_generate: cannot write docs", 0), 0u) << text_of(results[1]);
}

// Each record lands under the section it fits, also when neither heading
// is spelled as the records spell it; a record that fits no section is named.
TEST_F(DocumentsE2e, EachRecordIsPlacedUnderTheSectionItFits) {
    // Headings and record titles differ in spelling ("Installation" vs "Install", "Usage" vs
    // "Using it"), so placement cannot rely on exact title matches.
    const json outline = json::array({{{"heading", "Installation"}}, {{"heading", "Usage"}}});
    const json knowledge = json::array({
        {{"id", "install"}, {"title", "Install"}, {"body", "Run make install to put the binary in /usr/local/bin."}},
        {{"id", "use"}, {"title", "Using it"}, {"body", "Start the program with a file; it prints its usage with --help."}},
        {{"id", "zebra"}, {"title", "Zebras"}, {"body", "Zebras are striped animals of the African plains."}},
    });
    const json doc = {{"title", "Manual"}, {"output_path", "manual.md"}, {"outline", outline}, {"knowledge", knowledge}};
    const json script = {{"replies", json::array({tool_step("document_generate", doc), {{"text", "written"}}})}};
    const vt::VeskoRun r = run(script, {"--run-mode", "accept-edits", "write the manual"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto results = tool_results();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].value("is_error", false)) << results[0].dump();
    const json reply = json::parse(text_of(results[0]));
    EXPECT_EQ(reply["accepted"], 2);
    EXPECT_EQ(reply["needs_review"], 0);
    EXPECT_FALSE(reply.contains("review")) << reply.dump();
    // The zebra record fits neither section and is reported by its id.
    EXPECT_EQ(reply["unplaced_knowledge"], json::array({"zebra"}));

    const std::string file = vt::read_text(project.path() / "manual.md");
    const auto first = file.find("\n## 1 Installation\n");
    const auto second = file.find("\n## 2 Usage\n");
    ASSERT_NE(first, std::string::npos) << file;
    ASSERT_NE(second, std::string::npos) << file;
    // The file is split at the second heading, so install covers Installation's body and usage
    // runs to the end of the file; this relies on Installation coming first, which the ASSERTs do
    // not check.
    const std::string install = file.substr(first, second - first);
    const std::string usage = file.substr(second);
    EXPECT_NE(install.find("Run make install to put the binary in /usr/local/bin. [kb:install]"), std::string::npos)
        << file;
    EXPECT_EQ(install.find("[kb:use]"), std::string::npos) << file;
    EXPECT_NE(usage.find("it prints its usage with --help. [kb:use]"), std::string::npos) << file;
    EXPECT_EQ(usage.find("[kb:install]"), std::string::npos) << file;
    // The unplaced record's text is nowhere in the file, not even its title.
    EXPECT_EQ(file.find("Zebras"), std::string::npos) << file;
}

TEST_F(DocumentsE2e, CanvasVersionsAcrossTwoRunsOfOneSession) {
    const json first = {{"replies", json::array({tool_step("render_canvas", {{"title", "Roll-out"},
                                                                             {"markdown", "# Roll-out\n"}}),
                                                 {{"text", "drawn"}}})}};
    vt::VeskoRun r = run(first, {"--run-mode", "accept-edits", "draw the roll-out on the canvas"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json reply = json::parse(text_of(tool_results().at(0)));
    // A freshly drawn canvas starts at version 1.
    EXPECT_EQ(reply["artifact_ref"]["version"], 1);
    // The manifest path is the handle later calls pass back as artifact_ref to reach this same
    // canvas.
    const std::string ref = reply["artifact_ref"]["manifest_path"];
    const fs::path saved = reply["saved_path"].get<std::string>();
    // The plan file is named from the title with a .plan.md suffix.
    EXPECT_EQ(saved.filename(), "Roll-out.plan.md");

    // The next run of the session appends, patches and reopens the same canvas.
    const json second = {
        {"replies", json::array({tool_step("render_canvas", {{"artifact_ref", ref}, {"append", true},
                                                             {"markdown", "1. canary"}}),
                                 tool_step("render_canvas", {{"artifact_ref", ref},
                                                             {"patch", {{"offset", 3}, {"length", 6}, {"text", "pilot"}}}}),
                                 tool_step("render_canvas", {{"artifact_ref", ref}}), {{"text", "updated"}}})}};
    // A new server, but the same home, so --continue reopens the session the first run saved.
    r = run(second, {"--run-mode", "accept-edits", "--continue", "add the canary step"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto results = tool_results();
    // The last request also carries the first run's render_canvas result, hence at least four
    // results, of which only the last three belong to this run.
    ASSERT_GE(results.size(), 4u);
    std::vector<int> versions;
    for (std::size_t i = results.size() - 3; i < results.size(); ++i) {
        ASSERT_FALSE(results[i].value("is_error", false)) << results[i].dump();
        versions.push_back(json::parse(text_of(results[i]))["artifact_ref"]["version"]);
    }
    // Append makes version 2 and the patch version 3; the third call passes only artifact_ref and
    // reopens the canvas without making a new version.
    EXPECT_EQ(versions, (std::vector<int>{2, 3, 3}));
    // The append joined "1. canary" after a blank line; the patch then replaced "canary", the six
    // characters at offset 3 of "1. canary", with "pilot", as this text shows.
    EXPECT_EQ(vt::read_text(saved), "# Roll-out\n\n1. pilot");
    const fs::path canvases = session_dir() / "canvases";
    // The canvas id is the manifest file's name up to its first dot.
    const std::string id = fs::path(ref).filename().string().substr(0, fs::path(ref).filename().string().find('.'));
    // One versioned file is kept per version, and the check after the loop shows none is made
    // beyond the third.
    for (int v = 1; v <= 3; ++v) {
        EXPECT_TRUE(fs::exists(canvases / (id + ".v" + std::to_string(v) + ".canvas.json"))) << v;
    }
    EXPECT_FALSE(fs::exists(canvases / (id + ".v4.canvas.json")));
    EXPECT_NE(r.err.find("--- Canvas: Roll-out ---\n# Roll-out\n\n1. pilot\n--- end of canvas ---"), std::string::npos)
        << r.err;
}

// A title longer than a file name may be still gives a canvas and its plan
// file, under a shortened name.
TEST_F(DocumentsE2e, ACanvasWithAVeryLongTitleIsStillSaved) {
    // A 1000-character title is far longer than the usual 255-byte limit on a file name.
    const std::string title(1000, 'T');
    const json script = {{"replies", json::array({tool_step("render_canvas", {{"title", title}, {"markdown", "# Long\n"}}),
                                                  {{"text", "drawn"}}})}};
    const vt::VeskoRun r = run(script, {"--run-mode", "accept-edits", "draw it on the canvas"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = text_of(tool_results().at(0));
    // Parsing with exceptions off yields a discarded value instead of throwing, so a non-JSON
    // reply fails the next ASSERT with the raw text printed.
    const json reply = json::parse(text, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << text;
    // The reply keeps the full title even though the file name is shortened.
    EXPECT_EQ(reply["title"], title);
    const fs::path saved = reply["saved_path"].get<std::string>();
    EXPECT_TRUE(fs::exists(saved)) << saved;
    EXPECT_LT(saved.filename().string().size(), 255u);
}

TEST_F(DocumentsE2e, ApprovedPlanIsWrittenAsACanvasOfTheSession) {
    const json script = {{"replies", json::array({tool_step("EnterPlanMode", json::object()),
                                                  tool_step("ExitPlanMode", {{"plan", "# Paint it blue\n\n1. paint\n"}}),
                                                  {{"text", "Planned."}}})}};
    // A terminal run, with "y" typed at the approval prompt.
    const vt::VeskoRun r = run(script, {"--run-mode", "accept-edits", "plan the painting"}, true,
                               {{"--- Approve? [y/N] ", "y\n"}});
    // One request per scripted reply: the prompt, the EnterPlanMode result and the ExitPlanMode
    // result.
    ASSERT_EQ(server().request_count(), 3u) << r.err;
    ASSERT_EQ(text_of(tool_results().back()).rfind("Plan approved.", 0), 0u) << tool_results().back().dump();
    std::vector<fs::path> canvases;
    for (const auto& e : fs::directory_iterator(session_dir() / "canvases")) canvases.push_back(e.path());
    ASSERT_EQ(canvases.size(), 2u);  // the canvas and its version 1
    for (const auto& p : canvases) {
        // Both files record the title taken from the plan's heading, version 1, and a first chunk
        // whose stored artifact holds the plan text unchanged.
        const json c = json::parse(vt::read_text(p));
        EXPECT_EQ(c["title"], "Paint it blue");
        EXPECT_EQ(c["version"], 1);
        const std::string body =
            vt::read_text(session_dir() / c["chunks"][0]["artifact_ref"]["relative_path"].get<std::string>());
        EXPECT_EQ(body, "# Paint it blue\n\n1. paint\n");
    }
    EXPECT_NE(r.err.find("--- Canvas: Paint it blue ---\n# Paint it blue\n"), std::string::npos) << r.err;
}

TEST_F(DocumentsE2e, TheModelReadsTheArtifactItsNoticeNames) {
    // Forty thousand lines of output, enough to be offloaded instead of returned inline;
    // "everything" lets bash run without approval.
    const json first = {{"replies", json::array({tool_step("bash", {{"command", "seq 1 40000"}}), {{"text", "done"}}})}};
    vt::VeskoRun r = run(first, {"--run-mode", "everything", "count"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string notice = text_of(tool_results().at(0));
    ASSERT_EQ(notice.rfind("[Large tool output offloaded]\nartifact: ", 0), 0u) << notice.substr(0, 200);
    // 40 is the length of "[Large tool output offloaded]\nartifact: ", so this takes the rest of
    // that line as the artifact path.
    const std::string artifact = notice.substr(40, notice.find('\n', 40) - 40);

    // A later run of the session, in the default run mode without a terminal
    // (nobody to approve a read outside the project): the artifact is
    // readable, the session's other files are not.
    const json second = {
        {"replies", json::array({tool_step("read_file", {{"path", artifact}, {"lineOffset", 2}, {"lineLimit", 3}}),
                                 tool_step("read_file", {{"path", (session_dir() / "session.json").string()}}),
                                 {{"text", "read"}}})}};
    // No --run-mode, so the default applies and, with no terminal, reads that would need approval
    // are refused.
    r = run(second, {"--continue", "look at the stored output"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto results = tool_results();
    ASSERT_GE(results.size(), 3u);
    // The artifact read is second to last; the session.json read is last.
    const json& read = results[results.size() - 2];
    ASSERT_FALSE(read.value("is_error", false)) << read.dump();
    // The exact header and the three lines returned are both pinned here, including the artifact's
    // reported total of 40003 lines.
    EXPECT_EQ(text_of(read), "=== " + artifact + " (40003 total lines) ===\n1\n2\n3");
    // The session's own session.json stays unreadable although it sits in the same session folder
    // as the artifact.
    EXPECT_TRUE(results.back().value("is_error", false)) << results.back().dump();
}

TEST_F(DocumentsE2e, AGeneratedDocumentTurnedIntoAPdfTheReadersAccept) {
    // Both readers must be on PATH; the test fails instead of skipping when either is missing.
    for (const char* program : {"qpdf", "pdftotext"}) {
        ASSERT_TRUE(vt::have_program(program)) << program << " is missing (scripts/setup.sh installs it)";
    }
    const json doc = {{"title", "Retry guide"}, {"output_path", "docs/guide.md"}, {"outline", kOutline},
                      {"knowledge", kKnowledge}};
    // The PDF is made from the Markdown that the first call writes.
    const json pdf = {{"out", "docs/guide.pdf"}, {"inputs", json::array({"docs/guide.md"})}};
    const json script = {{"replies", json::array({tool_step("document_generate", doc),
                                                  tool_step("document_to_pdf", pdf), {{"text", "done"}}})}};
    const vt::VeskoRun r = run(script, {"--run-mode", "everything", "write the guide as a pdf"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto results = tool_results();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) EXPECT_FALSE(result.value("is_error", false)) << result.dump();

    const fs::path file = project.path() / "docs" / "guide.pdf";
    // qpdf --check exits with status 0 only when it finds the file structurally valid; 2>&1 puts
    // its complaints into the failure message.
    const auto check = vt::run_command("qpdf --check " + vt::sh_quote(file.string()) + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
    // pdftotext writes the extracted text to stdout because of the "-" output name; -layout keeps
    // the line layout of the pages.
    const std::string text = vt::run_command("pdftotext -layout " + vt::sh_quote(file.string()) + " - 2>&1").out;
    EXPECT_NE(text.find("Exponential backoff doubles the wait between two attempts. [kb:b1]"), std::string::npos)
        << text;
    // The refused section is in the contents and nowhere else.
    const auto first = text.find("3 Zebras");
    ASSERT_NE(first, std::string::npos) << text;
    // The search resumes 8 characters on, the length of "3 Zebras", so only a later occurrence
    // would fail.
    EXPECT_EQ(text.find("Zebras", first + 8), std::string::npos) << text;
}

// The document tools replace their output whole, so, like write_file, they
// write over an existing file only once the run has read it whole or written
// it itself: a user's file whose name the model picks stays as it was.
TEST_F(DocumentsE2e, AnExistingFileIsReplacedOnlyOnceTheRunHasReadOrWrittenIt) {
    vt::write_text(project.path() / "notes.md", "my own notes\n");
    vt::write_text(project.path() / "report.pdf", "the report I was sent\n");
    vt::write_text(project.path() / "src.md", "# Source\nsome text\n");
    vt::write_text(project.path() / "old.pdf", "%PDF-1.4\nan earlier report\n");  // made again unread
    const json notes_doc = {{"title", "Retry guide"}, {"output_path", "notes.md"}, {"outline", kOutline},
                            {"knowledge", kKnowledge}};
    const json report_pdf = {{"out", "report.pdf"}, {"input", "src.md"}};
    const json fresh_pdf = {{"out", "fresh.pdf"}, {"input", "src.md"}};
    // Step order matters: the refused first write of notes.md, the read that unlocks it, two
    // writes that then succeed, fresh.pdf written twice, and old.pdf written without a read.
    const json script = {{"replies", json::array({tool_step("document_generate", notes_doc),
                                                  tool_step("document_to_pdf", report_pdf),
                                                  tool_step("read_file", {{"path", "notes.md"}}),
                                                  tool_step("document_generate", notes_doc),
                                                  tool_step("document_generate", notes_doc),
                                                  tool_step("document_to_pdf", fresh_pdf),
                                                  tool_step("document_to_pdf", fresh_pdf),
                                                  tool_step("document_to_pdf", {{"out", "old.pdf"}, {"input", "src.md"}}),
                                                  {{"text", "done"}}})}};
    const vt::VeskoRun r = run(script, {"--run-mode", "everything", "write the guide"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto results = tool_results();
    ASSERT_EQ(results.size(), 8u);
    // One flag per call in script order: only the first two are refused. The read at step 3
    // permits the writes at steps 4 and 5, and the second fresh.pdf write replaces a file this run
    // made.
    const std::vector<bool> refused = {true, true, false, false, false, false, false, false};
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].value("is_error", false), refused[i]) << i << ": " << results[i].dump();
    }
    EXPECT_EQ(text_of(results[0]).rfind("document_generate: \"notes.md\" already exists and was left unchanged. "
                                        "File has not been read yet.",
                                        0),
              0u)
        << text_of(results[0]);
    EXPECT_EQ(text_of(results[1]).rfind("document_to_pdf: \"report.pdf\" already exists and was left unchanged. ", 0),
              0u)
        << text_of(results[1]);
    // The refused PDF call left the user's report untouched.
    EXPECT_EQ(vt::read_text(project.path() / "report.pdf"), "the report I was sent\n");
    // notes.md was replaced by the guide once it had been read.
    EXPECT_EQ(vt::read_text(project.path() / "notes.md").rfind("# Retry guide\n", 0), 0u);
    EXPECT_EQ(vt::read_text(project.path() / "fresh.pdf").rfind("%PDF-", 0), 0u);
    // old.pdf was replaced by the eighth call although the run never read it.
    EXPECT_EQ(vt::read_text(project.path() / "old.pdf").find("an earlier report"), std::string::npos);
}
