// The trace-file check over real files: what counts as an event, the verdict
// and totals, the two front ends' texts, and a file written by the trace
// event file with default settings.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/trace_check.hpp"
#include "diagnostics/trace_event_file.hpp"
#include "temp_dir.hpp"

namespace tf = vesko::trace_file;
using nlohmann::json;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;
using vesko::testing::write_text;

namespace {

const std::string kDot = " \xC2\xB7 ";

// Writes content to a new file in dir and returns the file's path. The static counter gives each
// call its own name (trace-1.jsonl, trace-2.jsonl, ...) across every test in the process, so rows
// that share one TempDir never overwrite each other.
std::string file_with(const TempDir& dir, const std::string& content) {
    static int n = 0;
    auto path = dir / ("trace-" + std::to_string(++n) + ".jsonl");
    write_text(path, content);
    return path.string();
}

}  // namespace

#if !defined(_WIN32)
// Each path that is not a regular file goes through all three entry points. read_events gives
// nothing. diagnose_trace_file exits with status 2 and writes only to err, behind the "vesko: "
// prefix. diagnose_command returns the same reason indented by two spaces instead of prefixed.
TEST(TraceCheckRead, WhatIsNoRegularFileIsRefusedWithoutReadingIt) {
    TempDir dir;
    const std::string fifo = (dir / "trace.fifo").string();
    // Owner read/write FIFO with no writer ever opened on it. The test stops here if it cannot be
    // made, since the "fifo" row needs it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string path;
        std::string reason;
    };
    // A FIFO without a writer and an endless device would each hold the
    // check for ever: they are refused before anything is read.
    const std::vector<Row> rows = {
        {"missing file", (dir / "absent.jsonl").string(), "No such file or directory"},
        {"directory", dir.str(), "Is a directory"},
        {"fifo", fifo, "not a regular file"},
        {"endless device", "/dev/zero", "not a regular file"},
    };
    // The row name is streamed into each expectation so a failure names the kind of path that
    // broke.
    for (const auto& row : rows) {
        EXPECT_TRUE(tf::read_events(row.path).empty()) << row.name;
        tf::DiagnoseOutput out = tf::diagnose_trace_file(row.path);
        EXPECT_EQ(out.exit_status, 2) << row.name;
        EXPECT_EQ(out.out, "") << row.name;
        EXPECT_EQ(out.err, "vesko: cannot read trace " + row.path + ": " + row.reason + "\n") << row.name;
        EXPECT_EQ(tf::diagnose_command(row.path), "  cannot read trace " + row.path + ": " + row.reason + "\n")
            << row.name;
    }
}
#endif  // !defined(_WIN32)

// A file that opens and reads but yields no object lines gets its own message. Its exit status is
// still 2, the same as an unreadable file, so only the text tells the two apart.
TEST(TraceCheckRead, FilesWithoutEventsReportNoEvents) {
    TempDir dir;
    // The last row shows that only a line parsing wholly as a JSON object becomes an event. Bare
    // numbers, arrays, strings, an object cut short, an object followed by trailing text and null
    // are all skipped.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"empty file", file_with(dir, "")},
        {"blank lines", file_with(dir, "\n\r\n\n  \n")},
        {"non-object lines", file_with(dir, "42\n[1,2]\n\"s\"\n{\"broken\":\n{\"a\":1} trailing\nnull\n")},
    };
    for (const auto& [name, path] : rows) {
        EXPECT_TRUE(tf::read_events(path).empty()) << name;
        tf::DiagnoseOutput out = tf::diagnose_trace_file(path);
        EXPECT_EQ(out.exit_status, 2) << name;
        EXPECT_EQ(out.out, "") << name;
        EXPECT_EQ(out.err, "vesko: no events in trace: " + path + "\n") << name;
        EXPECT_EQ(tf::diagnose_command(path), "  no events in trace: " + path + "\n") << name;
    }
}

// Both files hold the same five lines. The LF file cuts its last object short, and the CRLF file
// ends a complete object without a final line feed. The carriage returns must not change any
// event, so the shared events match field for field, and only the CRLF file's last line counts.
TEST(TraceCheckRead, LineEndsMalformedLinesAndTruncatedTail) {
    TempDir dir;
    const std::string lf = file_with(dir,
        "{\"ts\":5,\"type\":\"a\"}\n"
        "not json\n"
        "{\"ts\":6.9,\"type\":7}\n"
        "{\"ts\":\"late\",\"type\":\"b\",\"x\":\"\xFF\"}\n"
        "{\"ts\":8,\"type\":\"c\"");  // truncated last line: does not parse
    const std::string crlf = file_with(dir,
        "{\"ts\":5,\"type\":\"a\"}\r\n"
        "not json\r\n"
        "{\"ts\":6.9,\"type\":7}\r\n"
        "{\"ts\":\"late\",\"type\":\"b\",\"x\":\"\xFF\"}\r\n"
        "{\"ts\":8,\"type\":\"c\"}");  // whole last line without a line feed
    auto a = tf::read_events(lf);
    auto b = tf::read_events(crlf);
    // Three in the LF file: the first, third and fourth lines parse, while "not json" and the
    // unfinished tail are dropped. The CRLF file adds its complete last line, making four.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 4u);
    // Compares only the first a.size() events, the ones both files share.
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].ts, b[i].ts);
        EXPECT_EQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].fields, b[i].fields);
    }
    EXPECT_EQ(a[0].ts, 5);
    EXPECT_EQ(a[1].ts, 6);       // truncated toward zero
    EXPECT_EQ(a[1].type, "");    // not a string
    EXPECT_EQ(a[2].ts, 0);       // not a number counts as 0
    EXPECT_EQ(a[2].fields["x"], "\xEF\xBF\xBD");  // a bad byte costs the byte, not the line
    EXPECT_EQ(b[3].ts, 8);
    EXPECT_EQ(b[3].type, "c");
}

// Serialising an output for the error test recurses, so a line nested far
// deeper than any trace event is refused like a line that does not parse,
// instead of exhausting the stack; the lines around it still count.
TEST(TraceCheckRead, DeeplyNestedLineIsSkipped) {
    // 200000 brackets on each side make a line of about 400 KB whose innermost value is the string
    // "error". Had it been read, that output would have counted as error-looking and the verdict
    // could not be OK.
    TempDir dir;
    const std::size_t depth = 200000;
    const std::string nested = std::string(depth, '[') + "\"error\"" + std::string(depth, ']');
    const std::string path = file_with(dir,
        "{\"type\":\"tool_use\"}\n"
        "{\"type\":\"tool_result\",\"output\":" + nested + "}\n"
        "{\"type\":\"turn_done\",\"status\":\"done\",\"assistant\":\"a\"}\n");
    const std::vector<tf::TraceEvent> events = tf::read_events(path);
    // Two events: the tool_use and the turn_done on either side of the skipped line.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "tool_use");
    EXPECT_EQ(events[1].type, "turn_done");
    // The one tool_use counts as one tool call, and with the nested result gone nothing flags an
    // error. The turn_done carries no token fields, so both totals are 0.
    EXPECT_EQ(tf::summarize(events).verdict, "OK: 1 turn(s), 1 tool call(s)" + kDot + "0 in / 0 out tok");
    EXPECT_EQ(tf::diagnose_trace_file(path).exit_status, 0);
}

// Each row goes to its own file, then through read_events and summarize. s.ok must be true exactly
// when the row expects status 0, and diagnose_trace_file must return the row's status: 0 for an OK
// verdict, 1 for ISSUES.
TEST(TraceCheckSummary, VerdictsAndTotals) {
    TempDir dir;
    struct Row {
        const char* name;
        std::string lines;
        std::string verdict;
        int exit_status;
    };
    // Worked totals for the rows below. "two turns": 700+500 = 1200 in and 140+200 = 340 out, and
    // the three tool_use lines are the three calls (tool_result lines are not calls).
    // "error-looking": four of seven count ("Permission Denied", "TRACEBACK", the object with an
    // error key, "a terror" by substring), but "fine", a result without output and type
    // "Tool_result" do not. "odd tokens": input 10.9→10 plus true→0 is 10; output "7"→0 plus 1e300
    // becomes the largest signed 64-bit value.
    const std::vector<Row> rows = {
        {"one clean turn",
         R"({"type":"turn_done","status":"done","assistant":"hi","input_tokens":10,"output_tokens":5})",
         "OK: 1 turn(s), 0 tool call(s)" + kDot + "10 in / 5 out tok", 0},
        {"two turns, three tool calls",
         "{\"type\":\"tool_use\"}\n{\"type\":\"tool_use\"}\n{\"type\":\"tool_result\",\"output\":\"ok\"}\n"
         "{\"type\":\"turn_done\",\"status\":\"done\",\"assistant\":\"a\",\"input_tokens\":700,\"output_tokens\":140}\n"
         "{\"type\":\"tool_use\"}\n"
         "{\"type\":\"turn_done\",\"status\":\"done\",\"assistant\":\"b\",\"input_tokens\":500,\"output_tokens\":200}\n",
         "OK: 2 turn(s), 3 tool call(s)" + kDot + "1200 in / 340 out tok", 0},
        {"missing status aborts", R"({"type":"turn_done","assistant":"x"})",
         "ISSUES: run aborted (a turn ended with status != done)" + kDot + "0 in / 0 out tok", 1},
        {"error-looking outputs, any case, JSON outputs too",
         "{\"type\":\"tool_result\",\"output\":\"Permission Denied\"}\n"
         "{\"type\":\"tool_result\",\"output\":\"TRACEBACK (most recent)\"}\n"
         "{\"type\":\"tool_result\",\"output\":{\"error\":null}}\n"
         "{\"type\":\"tool_result\",\"output\":\"a terror\"}\n"
         "{\"type\":\"tool_result\",\"output\":\"fine\"}\n"
         "{\"type\":\"tool_result\"}\n"
         "{\"type\":\"Tool_result\",\"output\":\"error\"}\n",
         "ISSUES: 4 tool call(s) returned an error-looking output" + kDot + "0 in / 0 out tok", 1},
        {"summarised tool results count by their flag",
         "{\"type\":\"tool_result\",\"byte_length\":9,\"redacted\":true,\"output_looks_like_error\":true}\n"
         "{\"type\":\"tool_result\",\"byte_length\":9,\"redacted\":true,\"output_looks_like_error\":false}\n",
         "ISSUES: 1 tool call(s) returned an error-looking output" + kDot + "0 in / 0 out tok", 1},
        {"other types only", R"({"type":"critic_verdict","accepted":true})",
         "OK: 0 turn(s), 0 tool call(s)" + kDot + "0 in / 0 out tok", 0},
        {"last turn without answer",
         "{\"type\":\"turn_done\",\"status\":\"done\",\"assistant\":\"early\"}\n"
         "{\"type\":\"turn_done\",\"status\":\"done\"}\n",
         "ISSUES: no final assistant text (ran but produced no answer)" + kDot + "0 in / 0 out tok", 1},
        {"fractional and odd token values",
         "{\"type\":\"turn_done\",\"status\":\"done\",\"assistant\":\"a\",\"input_tokens\":10.9,\"output_tokens\":\"7\"}\n"
         "{\"type\":\"turn_done\",\"status\":\"done\",\"assistant\":\"a\",\"input_tokens\":true,\"output_tokens\":1e300}\n",
         "OK: 2 turn(s), 0 tool call(s)" + kDot + "10 in / 9223372036854775807 out tok", 0},
        {"all problems in rule order",
         "{\"type\":\"tool_result\",\"output\":\"failed\"}\n"
         "{\"type\":\"turn_done\",\"status\":\"aborted\",\"input_tokens\":3,\"output_tokens\":1}\n",
         "ISSUES: run aborted (a turn ended with status != done); 1 tool call(s) returned an "
         "error-looking output; no final assistant text (ran but produced no answer)" + kDot + "3 in / 1 out tok", 1},
    };
    // Every row writes a new file through file_with, so all rows can share one directory.
    for (const Row& row : rows) {
        std::string path = file_with(dir, row.lines);
        tf::TraceSummary s = tf::summarize(tf::read_events(path));
        EXPECT_EQ(s.verdict, row.verdict) << row.name;
        EXPECT_EQ(s.ok, row.exit_status == 0) << row.name;
        EXPECT_EQ(tf::diagnose_trace_file(path).exit_status, row.exit_status) << row.name;
    }
}

// The verdict line is followed by one "  - " line per finding. diagnose_trace_file puts all of it
// on out with exit status 1. diagnose_command returns the same text after trimming the spaces and
// newline around its argument, and gives the usage line when the argument is empty or only blanks.
TEST(TraceCheckFrontEnds, CommandLineAndReplTexts) {
    TempDir dir;
    std::string path = file_with(dir,
        "{\"type\":\"tool_result\",\"output\":\"exception\"}\n"
        "{\"type\":\"turn_done\",\"status\":\"stopped\",\"assistant\":\"x\",\"input_tokens\":2,\"output_tokens\":1}\n");
    const std::string expected =
        "ISSUES: run aborted (a turn ended with status != done); 1 tool call(s) returned an "
        "error-looking output" + kDot + "2 in / 1 out tok\n"
        "  - run aborted (a turn ended with status != done)\n"
        "  - 1 tool call(s) returned an error-looking output\n";
    tf::DiagnoseOutput out = tf::diagnose_trace_file(path);
    EXPECT_EQ(out.exit_status, 1);
    EXPECT_EQ(out.out, expected);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(tf::diagnose_command("  " + path + " \n"), expected);
    EXPECT_EQ(tf::diagnose_command(""), "usage: /diagnose <trace.jsonl>\n");
    EXPECT_EQ(tf::diagnose_command("   "), "usage: /diagnose <trace.jsonl>\n");

    std::string ok = file_with(dir, R"({"type":"turn_done","status":"done","assistant":"y"})");
    // An OK verdict is the verdict line and a newline alone, with no finding lines under it.
    EXPECT_EQ(tf::diagnose_trace_file(ok).out, "OK: 1 turn(s), 0 tool call(s)" + kDot + "0 in / 0 out tok\n");
}

// A run recorded with default settings (summaries on, secrets redacted) still
// gives its totals: token counts are kept and summarised tool results carry
// whether their output looked like an error.
TEST(TraceCheckFrontEnds, DefaultTraceFileKeepsTotalsWithoutSecrets) {
    // Clears VESKO_TRACE_FULL_PAYLOAD so TraceFile writes with its default settings.
    ScopedEnv full_off("VESKO_TRACE_FULL_PAYLOAD", nullptr);
    TempDir dir;
    std::string path = (dir / "run.jsonl").string();
    {
        tf::TraceFile file;
        file.open(path);
        file.write("tool_use", {{"name", "bash"}, {"input", {{"command", "curl -H 'x-api-key: s3cr3t'"}}}});
        file.write("tool_result", {{"output", "curl: (7) Failed to connect"}});
        file.write("tool_use", {{"name", "read"}, {"input", {{"path", "a"}}}});
        file.write("tool_result", {{"output", "contents"}});
        file.write("turn_done", {{"status", "done"}, {"assistant", "done"}, {"input_tokens", 1200},
                                 {"output_tokens", 340}, {"api_key", "s3cr3t"}});
    }
    // The secret sits in a tool input and in a turn_done field, and neither occurrence may be on
    // disk.
    EXPECT_EQ(vesko::testing::read_text(path).find("s3cr3t"), std::string::npos);
    tf::TraceSummary s = tf::summarize(tf::read_events(path));
    EXPECT_EQ(s.turns, 1);
    EXPECT_EQ(s.tool_calls, 2);
    // Only "curl: (7) Failed to connect" counts, through "Failed". "contents" does not.
    EXPECT_EQ(s.error_outputs, 1);
    EXPECT_EQ(s.input_tokens, 1200);
    EXPECT_EQ(s.output_tokens, 340);
    EXPECT_EQ(s.verdict,
              "ISSUES: 1 tool call(s) returned an error-looking output" + kDot + "1200 in / 340 out tok");
}
