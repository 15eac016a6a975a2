// Triage reports: a small JSON file beside every dump ("<dump path>.json")
// saying why and when the dump was taken, by which process, with which dump
// detail and under which correlation ids, so a dump can be matched with the
// trace log and telemetry without opening it.
//
// The report has a fixed layout (keys in a fixed order, one per line, two
// spaces of indent, four inside "correlation") and bounded size: every value
// is cut to its byte limit before escaping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesko::crash {

// Writes the report of one dump, through "<dump path>.json.tmp" and a rename.
// Does nothing when `dump_path` is empty; on any failure no report is left.
// `reason` may be null ("unknown"). Never throws.
void write_triage_report(const std::string& dump_path, const char* reason,
                         const std::string& detail) noexcept;

// A complete JSON string literal (quotes included) of the first `limit` bytes
// of `text`, cut back to a UTF-8 character boundary and repaired to valid
// UTF-8; "...[truncated]" is added inside the quotes when text was cut.
std::string json_escape_truncated(std::string_view text, std::size_t limit);

}  // namespace vesko::crash
