/*
 * Reads a trace file into events, tallies turns, tool calls, tokens and error-looking outputs, and
 * turns that tally into a verdict with a list of problems. read_events_of is the single reader
 * behind read_events, diagnose_trace_file and diagnose_command, which differ only in how they
 * report its error number or an empty result. summarize walks the events once, keeping the last
 * "turn_done" for the final-answer rule, then adds problems in a fixed order and builds the
 * verdict from them. Token sums and numeric members saturate at the 64-bit ends instead of
 * wrapping.
 */
#include "diagnostics/trace_check.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include "os/files.hpp"
#include "os/native.hpp"
#include "base/text.hpp"

namespace vesko::trace_file {
namespace {

// Matched as substrings of the lower-cased text, so longer words such as "Errors:" or
// "PermissionDenied" match as well.
constexpr std::array<std::string_view, 5> kErrorWords = {"error", "failed", "exception",
                                                         "traceback", "denied"};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The member as a whole number: 0 when absent or not a number, a fraction
// truncated toward zero, values beyond the 64-bit range held at its ends.
std::int64_t integer_value(const nlohmann::json& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end()) return 0;
    // nlohmann also reports unsigned values as integers, so they are excluded here and clamped
    // below instead of being converted directly.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // For example, 2^64-1 gives kMax rather than a negative number.
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (it->is_number_float()) {
        double d = std::trunc(it->get<double>());
        if (std::isnan(d)) return 0;
        // Bounds are compared as doubles before the cast, so out-of-range values never reach it:
        // 1e19 gives kMax, and -2.5 truncates to -2.
        if (d >= 9223372036854775807.0) return kMax;
        if (d <= -9223372036854775808.0) return kMin;
        return static_cast<std::int64_t>(d);
    }
    return 0;
}

std::string string_value(const nlohmann::json& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    // The tests are rearranged so they cannot overflow themselves: with a = kMax - 3 and b = 5, a
    // > kMax - 5 holds and the sum is held at kMax.
    if (b > 0 && a > kMax - b) return kMax;
    if (b < 0 && a < kMin - b) return kMin;
    return a + b;
}

bool tool_output_looks_like_error(const nlohmann::json& fields) {
    // A present "output" decides alone, even when the flag is also set; only an event without
    // output falls back on the flag, and a non-boolean flag counts as no error.
    if (fields.contains("output")) return looks_like_error(tool_output_text(fields));
    auto flag = fields.find(kOutputErrorFlag);
    return flag != fields.end() && flag->is_boolean() && flag->get<bool>();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string problem_lines(const TraceSummary& summary) {
    std::string out = summary.verdict + "\n";
    for (const std::string& problem : summary.problems) out += "  - " + problem + "\n";
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool looks_like_error(std::string_view text) {
    const std::string lower = vesko::text::ascii_lower(text);
    for (std::string_view word : kErrorWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string tool_output_text(const nlohmann::json& fields) {
    if (!fields.is_object()) return {};
    auto it = fields.find("output");
    if (it == fields.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // A non-string output, such as an object or a number, is dumped compactly (indent -1) so the
    // word test still sees its text.
    return vesko::text::safe_json_dump(*it, -1);
}

namespace {

// The events of a regular file, 0 or the error number of opening or reading
// it. Only a regular file is read: a device or a FIFO ("/dev/zero", a pipe)
// could go on without end, and opening one never waits.
int read_events_of(const std::string& path, std::vector<TraceEvent>& events) {
    std::string content;
    {
        // The inner block ends the handle's scope before parsing begins, leaving only the
        // in-memory copy.
        vesko::os::FileHandle file;
        vesko::os::FileInfo info;
        // The error number is passed up unchanged; unreadable_reason later turns EINVAL into "not
        // a regular file".
        if (const int error = vesko::os::open_regular_for_reading(path, true, file, info); error != 0) return error;
        if (const int error = vesko::os::read_to_end(file.fd(), info.size, content); error != 0) return error;
    }
    std::string_view rest = content;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // When no newline is left, the remaining text is the last line, so a file without a final
        // newline still yields its last event.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // A bad byte costs the byte (U+FFFD), not the line.
        vesko::text::Utf8Repair repaired = vesko::text::sanitize_utf8(line);
        // Parsing is iterative, but serialising an output for the error test
        // recurses: a line nested deeper than any event is refused here.
        bool too_deep = false;
        const nlohmann::json::parser_callback_t depth_guard =
            [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                // Once too_deep is set, every later callback returns false, and the whole line is
                // skipped below rather than kept in part.
                if (depth > static_cast<int>(vesko::text::kMaxJsonNesting)) too_deep = true;
                return !too_deep;
            };
        // With exceptions off, a malformed line gives a discarded value instead of throwing.
        nlohmann::json value = nlohmann::json::parse(repaired.text, depth_guard, false);
        if (too_deep || value.is_discarded() || !value.is_object()) continue;
        TraceEvent event;
        // "ts" and "type" are read before the move, and fields keeps the whole object for the
        // later rules.
        event.ts = integer_value(value, "ts");
        event.type = string_value(value, "type");
        event.fields = std::move(value);
        events.push_back(std::move(event));
    }
    return 0;
}

// Why the trace could not be read, for the user.
std::string unreadable_reason(int error) {
    if (error == EINVAL) return "not a regular file";
    return vesko::os::error_text(error);
}

}  // namespace

std::vector<TraceEvent> read_events(const std::string& path) {
    std::vector<TraceEvent> events;
    if (read_events_of(path, events) != 0) events.clear();
    return events;
}

TraceSummary summarize(const std::vector<TraceEvent>& events) {
    TraceSummary s;
    const TraceEvent* last_turn = nullptr;
    for (const TraceEvent& event : events) {
        if (event.type == "turn_done") {
            ++s.turns;
            // A missing or non-string status reads as "" and so also marks the run aborted.
            if (string_value(event.fields, "status") != "done") s.aborted = true;
            s.input_tokens = saturating_add(s.input_tokens, integer_value(event.fields, "input_tokens"));
            s.output_tokens =
                saturating_add(s.output_tokens, integer_value(event.fields, "output_tokens"));
            // Points into the caller's vector, which stays unchanged during the call; only the
            // last turn's "assistant" text decides the final-answer rule.
            last_turn = &event;
        } else if (event.type == "tool_use") {
            ++s.tool_calls;
        } else if (event.type == "tool_result") {
            if (tool_output_looks_like_error(event.fields)) ++s.error_outputs;
        }
    }
    std::string final_answer = last_turn ? string_value(last_turn->fields, "assistant") : "";

    if (s.aborted) s.problems.emplace_back("run aborted (a turn ended with status != done)");
    if (s.error_outputs > 0) {
        s.problems.push_back(std::to_string(s.error_outputs) +
                             " tool call(s) returned an error-looking output");
    }
    // With zero turns no answer is expected, so a trace holding only tool events can still be OK.
    if (s.turns > 0 && final_answer.empty()) {
        s.problems.emplace_back("no final assistant text (ran but produced no answer)");
    }
    s.ok = s.problems.empty();

    std::string token_tail = " \xC2\xB7 " + std::to_string(s.input_tokens) + " in / " +
                             std::to_string(s.output_tokens) + " out tok";
    if (s.ok) {
        s.verdict = "OK: " + std::to_string(s.turns) + " turn(s), " + std::to_string(s.tool_calls) +
                    " tool call(s)" + token_tail;
    } else {
        // For example, two problems give "ISSUES: <first>; <second>" followed by the same token
        // tail as an OK verdict.
        s.verdict = "ISSUES: " + join(s.problems, "; ") + token_tail;
    }
    return s;
}

DiagnoseOutput diagnose_trace_file(const std::string& path) {
    DiagnoseOutput result;
    std::vector<TraceEvent> events;
    if (const int error = read_events_of(path, events); error != 0) {
        // Status 2 separates "could not judge" from a judged run with issues, which gets 1.
        result.exit_status = 2;
        result.err = "vesko: cannot read trace " + path + ": " + unreadable_reason(error) + "\n";
        return result;
    }
    if (events.empty()) {
        result.exit_status = 2;
        result.err = "vesko: no events in trace: " + path + "\n";
        return result;
    }
    TraceSummary summary = summarize(events);
    result.out = problem_lines(summary);
    result.exit_status = summary.ok ? 0 : 1;
    return result;
}

std::string diagnose_command(std::string_view argument) {
    // A path that is empty after trimming gives the usage line without touching the file system.
    std::string path(trim_blanks(argument));
    if (path.empty()) return "usage: /diagnose <trace.jsonl>\n";
    std::vector<TraceEvent> events;
    if (const int error = read_events_of(path, events); error != 0) {
        // Read errors become part of the reply text, with the same two-space indent as problem
        // lines, instead of going to a separate stream.
        return "  cannot read trace " + path + ": " + unreadable_reason(error) + "\n";
    }
    if (events.empty()) return "  no events in trace: " + path + "\n";
    return problem_lines(summarize(events));
}

}  // namespace vesko::trace_file
