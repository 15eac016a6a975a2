/*
 * Checks acceptance evaluation: a TaskEnvelope's criteria are judged against a task's output, its
 * ok flag, usage counters and an artifacts object, and each criterion yields one check in the
 * report. The helpers wrap one criterion in an envelope and read back the first check's passed
 * flag. Cases cover output and tool-usage kinds, file kinds resolved through base_dir or a files
 * record, non-regular files, PDF page counting and the fan-in summary of several results.
 */
#include "contract/acceptance.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace vesko::contract {
namespace {

using json = nlohmann::json;

TaskEnvelope with(std::vector<AcceptanceCriterion> criteria) {
    TaskEnvelope e;
    e.id = "t";
    e.goal = "g";
    e.acceptance = std::move(criteria);
    return e;
}

// Every criterion gets id "c" and its boolean field set to true; source is left empty unless a
// case names one, such as "artifact".
AcceptanceCriterion crit(std::string kind, std::string target = "", json expected = nullptr, std::string source = "") {
    return {"c", std::move(kind), std::move(target), std::move(expected), true, std::move(source)};
}

// Defaults are empty usage, empty artifacts and ok true; only checks[0] matters, since the
// envelope holds a single criterion.
bool passes(const AcceptanceCriterion& c, const json& output, const json& usage = json::object(),
            const json& artifacts = json::object(), bool ok = true) {
    return evaluate_acceptance(with({c}), output, ok, usage, artifacts).checks.at(0).passed;
}

TEST(Acceptance, ChatAndUsageKinds) {
    // The usage counters: read_file called 3 times, one mcp__ tool called 2 times, a total of 5,
    // and mcp_calls 2.
    const json usage{{"tool_calls", {{"read_file", 3}, {"mcp__srv__query", 2}}}, {"total", 5}, {"mcp_calls", 2}};
    struct Case {
        const char* name;
        AcceptanceCriterion c;
        json output;
        bool passed;
    };
    // An empty string counts as non_empty, while null and an empty array do not. A contains with
    // no expected value searches for the text "null". The mcp__ prefix matches 2 calls, so a
    // minimum of 2 passes and 3 fails. An empty pointer target addresses the whole output, and "a"
    // is not a pointer without its leading slash.
    const Case cases[] = {
        {"execution_ok", crit("execution_ok"), "x", true},
        {"non_empty empty string", crit("non_empty"), "", true},
        {"non_empty null", crit("non_empty"), nullptr, false},
        {"non_empty empty array", crit("non_empty"), json::array(), false},
        {"contains without expected looks for null", crit("contains"), "a null here", true},
        {"contains 42", crit("contains", "", 42), "x42y", true},
        {"contains missing", crit("contains", "", "Summary"), "nothing", false},
        {"pointer empty target", crit("json_pointer_exists", ""), "text", true},
        {"pointer without slash", crit("json_pointer_exists", "a"), json{{"a", 1}}, false},
        {"pointer equals", crit("json_pointer_equals", "/a/b", 2), json{{"a", {{"b", 2}}}}, true},
        {"used_mcp", crit("used_mcp"), "", true},
        {"used_tool prefix", crit("used_tool", "mcp__", 2), "", true},
        {"used_tool at two of three", crit("used_tool", "mcp__", 3), "", false},
        {"used_tool Read", crit("used_tool", "read_file", 3), "", true},
        {"min_tool_calls", crit("min_tool_calls"), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passes(c.c, c.output, usage), c.passed);
    }
    // With no usage counters at all, min_tool_calls fails.
    EXPECT_FALSE(passes(crit("min_tool_calls"), "", json::object()));
    // No criteria at all passes: an empty checks list and passed true.
    const auto report = evaluate_acceptance(with({}), "", true, json(), json());
    EXPECT_TRUE(report.all_required_passed());
    EXPECT_EQ(acceptance_report_to_json(report).dump(), R"({"checks":[],"passed":true})");
}

TEST(Acceptance, FileKindsUseTheBaseDirectoryAndRecords) {
    vesko::testing::TempDir dir;
    // The heading line is indented by two spaces and still counts; "intro" is a plain line, so a
    // heading check for it fails.
    std::ofstream(dir.path() / "report.md") << "intro\n  ## The Summary\nbody\n";
    const json base{{"base_dir", dir.str()}};
    EXPECT_TRUE(passes(crit("file_exists", "report.md"), "", {}, base));
    EXPECT_FALSE(passes(crit("file_exists", "report.md"), "", {}, json::object()));  // other working folder
    EXPECT_TRUE(passes(crit("file_contains", "report.md", "body"), "", {}, base));
    EXPECT_TRUE(passes(crit("markdown_heading", "report.md", "Summary"), "", {}, base));
    EXPECT_FALSE(passes(crit("markdown_heading", "report.md", "intro"), "", {}, base));
    EXPECT_TRUE(passes(crit("min_bytes", "report.md", 10), "", {}, base));
    // With source "artifact", contains reads the target file instead of the output.
    EXPECT_TRUE(passes(crit("contains", "report.md", "intro", "artifact"), "", {}, base));
    // An absolute target ignores base_dir, even one that does not exist.
    EXPECT_TRUE(passes(crit("file_exists", (dir.path() / "report.md").string()), "", {}, json{{"base_dir", "/nowhere"}}));
    // A files record saying exists false outweighs the real file in base_dir.
    const json record{{"files", {{"report.md", {{"exists", false}}}}}, {"base_dir", dir.str()}};
    EXPECT_FALSE(passes(crit("file_exists", "report.md"), "", {}, record));
    // A non-numeric bytes entry fails min_bytes instead of being read as a size.
    const json bad_bytes{{"files", {{"x", {{"bytes", "many"}}}}}};
    EXPECT_FALSE(passes(crit("min_bytes", "x", 1), "", {}, bad_bytes));
}

// Targets that are not regular files read as absent: no hang on a FIFO, no
// endless read of a device, no directory content.
TEST(Acceptance, FifosDevicesAndDirectoriesReadAsAbsent) {
    vesko::testing::TempDir dir;
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& target : {fifo.string(), std::string("/dev/zero"), dir.str()}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(passes(crit("file_exists", target), ""));
        EXPECT_FALSE(passes(crit("file_non_empty", target), ""));
        EXPECT_FALSE(passes(crit("min_bytes", target, 1), ""));
    }
    // The 5 s bound shows no check blocked on the FIFO or read /dev/zero without end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Acceptance, PdfPagesCountPageObjectsButNotThePageTree) {
    // Without the %PDF header nothing counts. "/Type /Pages" is the page tree and is skipped,
    // while "/Type/Page" without a space still counts, giving 2.
    EXPECT_EQ(count_pdf_pages("not a pdf /Type /Page"), 0);
    EXPECT_EQ(count_pdf_pages("%PDF-1.4 /Type /Pages /Type /Page /Type/Page"), 2);
    EXPECT_EQ(count_pdf_pages("%PDF-1.4 /Type /Page"), 1);
    // Content supplied in the files record is counted without reading any file.
    const json artifacts{{"files", {{"a.pdf", {{"content", "%PDF-1 /Type /Page /Type /Page"}}}}}};
    EXPECT_TRUE(passes(crit("pdf_pages_gte", "a.pdf", 2), "", {}, artifacts));
    // A missing file counts as 0 pages, so a minimum of 1 fails and a minimum of 0 passes.
    EXPECT_FALSE(passes(crit("pdf_pages_gte", "b.pdf", 1), "", {}, artifacts));
    EXPECT_TRUE(passes(crit("pdf_pages_gte", "b.pdf", 0), "", {}, artifacts));
}

TEST(Acceptance, FanInSortsByTaskIdAndNeedsEveryResultAccepted) {
    TaskResult a;
    a.task_id = "b";
    a.ok = true;
    TaskResult b;
    b.task_id = "a";
    b.ok = false;
    // The ids are given in reverse order; the results come back sorted, with "a" first, and one
    // failed result makes accepted false.
    const json j = task_fan_in_to_json({a, b});
    EXPECT_EQ(j["accepted"], false);
    EXPECT_EQ(j["results"][0]["task_id"], "a");
    // An empty result list counts as accepted.
    EXPECT_EQ(task_fan_in_to_json({})["accepted"], true);
}

}  // namespace
}  // namespace vesko::contract
