// The trace event file: an optional append-only file of JSON lines, one
// structured event per line, for later analysis (the trace-file check in
// trace_check.hpp reads it back). It is on when VESKO_TRACE_FILE names a file.
//
// Each line is a compact JSON object with sorted members, "ts" (milliseconds
// since the Unix epoch) and "type" among them, followed by "\n". Before an
// event is written its secrets are redacted by key name and by content, in
// every mode; unless VESKO_TRACE_FULL_PAYLOAD is on, bulky or sensitive
// payloads (prompts, responses, tool output) are replaced by a summary
// {"byte_length", "redacted": true, "sha256"}.
//
// Writing never throws and never reports failure: a file that cannot be
// opened or written only loses events. Any thread may write; every line is
// one append of its own, so lines of threads and of processes sharing the
// file never interleave.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "os/files.hpp"

namespace vesko::trace_file {

class TraceFile {
public:
    // A closed file; instance() is the one the process writes to.
    TraceFile() = default;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // The process-wide file. The first call opens VESKO_TRACE_FILE when it is
    // set and non-empty; concurrent first callers wait for that open.
    static TraceFile& instance();

    // Creates the parent directories (errors ignored) and opens `path` for
    // appending, shared with other processes. A failure leaves the file closed.
    void open(const std::string& path);

    // Writes one event: `data` scrubbed or summarised, then "ts" and "type".
    // Does nothing when the file is closed or an earlier write failed.
    void write(std::string_view type, const nlohmann::json& data) noexcept;

    bool is_open() const;

private:
    mutable std::mutex mutex_;
    os::FileHandle file_;
    bool open_ = false;
    bool failed_ = false;  // a write failed: later writes would leave a torn line
};

// TraceFile::instance().write(type, data).
void write_event(std::string_view type, const nlohmann::json& data) noexcept;

// The redacted copy of `value`. Credential-named members become "[REDACTED]"
// and credential-bearing strings "[REDACTED credential-bearing text]" in every
// mode; with `full` false, payload members become summaries as well. Numeric
// token counts ("input_tokens", "outputTokens", ...) are kept: they are
// counts, not secrets, and the trace-file check adds them up.
nlohmann::json scrub(const nlohmann::json& value, bool full);

// {"byte_length", "redacted": true, "sha256"} of the compact JSON text of `value`.
nlohmann::json summarize_payload(const nlohmann::json& value);

// True for the payload keys, compared whole after lower-casing ASCII letters:
// "prompt", "response", "content", "output", "input", "tool_result",
// "tool_output", "training_sample".
bool is_payload_key(std::string_view key);

// True when the key, lower-cased and with "-" read as "_", contains a
// credential word ("authorization", "api_key", "apikey", "token", "password",
// "passwd", "cookie", "secret", "credential", "private_key").
bool is_credential_key(std::string_view key);

// True when the text carries a credential: a secret of the system's table
// (base/secret_scan.hpp), or a credential name or "Bearer " even with no
// value after it (redaction::is_credential_bearing).
bool is_credential_bearing(std::string_view text);

}  // namespace vesko::trace_file
