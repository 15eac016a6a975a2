// The trace-file check: reads a file of JSON lines in the shape of the trace
// event file (one object per line with "ts" and "type") and judges the run it
// records: turns ("turn_done"), tool calls ("tool_use"), tokens in and out,
// error-looking tool outputs ("tool_result"), an aborted turn, a missing final
// answer. The result is one verdict line beginning "OK: " or "ISSUES: " and the
// problems one per line.
//
// The check only reads: it never writes to the file, logs nothing, and treats
// unparsable or non-object lines as absent, never as errors. Only a regular
// file is read (a device or FIFO could stream without end). Nothing here throws for the file's content.
//
// Front ends: diagnose_trace_file gives the text and exit status of the
// command-line option "--diagnose <trace>"; diagnose_command answers the REPL
// command "/diagnose <trace.jsonl>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::trace_file {

// Set by the trace event file on a summarised "tool_result" event, whose
// output is not in the file, so the check can still count error-looking tool
// outputs.
inline constexpr const char* kOutputErrorFlag = "output_looks_like_error";

// One accepted line of the file.
struct TraceEvent {
    std::int64_t ts = 0;    // the "ts" member (0 when absent or not a number)
    std::string type;       // the "type" member when it is a string, else empty
    nlohmann::json fields;  // the whole line as parsed (an object)
};

struct TraceSummary {
    bool ok = true;                     // no problems
    std::string verdict;                // "OK: ..." or "ISSUES: ..."
    std::vector<std::string> problems;  // in rule order
    std::int64_t turns = 0;             // "turn_done" events
    std::int64_t tool_calls = 0;        // "tool_use" events
    std::int64_t error_outputs = 0;     // "tool_result" events whose output looks like an error
    bool aborted = false;               // a "turn_done" status other than "done"
    std::int64_t input_tokens = 0;      // sum over "turn_done" events
    std::int64_t output_tokens = 0;     // sum over "turn_done" events
};

// The events of the file in file order. Lines end at "\n" (one trailing "\r"
// is dropped, a last line without "\n" counts); blank lines, lines that do not
// parse as one JSON value and lines that are not objects are skipped. A file
// that cannot be read, or is not a regular file, gives no events.
std::vector<TraceEvent> read_events(const std::string& path);

// Judges the events (callers pass at least one).
TraceSummary summarize(const std::vector<TraceEvent>& events);

// True when the text, with A-Z lower-cased, contains "error", "failed",
// "exception", "traceback" or "denied".
bool looks_like_error(std::string_view text);

// The output text of a "tool_result" event: its "output" member when that is a
// string, the compact JSON of the member otherwise, "" when there is none.
std::string tool_output_text(const nlohmann::json& fields);

// What the command-line option "--diagnose <trace>" prints and returns.
struct DiagnoseOutput {
    int exit_status = 0;  // 0 ok, 1 issues, 2 unreadable or no events
    std::string out;      // standard output: the verdict, then "  - <problem>" lines
    // standard error: "vesko: cannot read trace <path>: <reason>\n" (missing,
    // not a regular file, ...) or "vesko: no events in trace: <path>\n"
    std::string err;
};
DiagnoseOutput diagnose_trace_file(const std::string& path);

// The reply to the REPL command "/diagnose" with `argument` the text after it
// (surrounding blanks ignored): the usage line without a path, "  cannot read
// trace <path>: <reason>" for a file it cannot read, the no-events line for a
// file without events, else the verdict and the problems.
std::string diagnose_command(std::string_view argument);

}  // namespace vesko::trace_file
