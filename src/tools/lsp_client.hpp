// The language-server client: one complete Language Server Protocol exchange
// for one file. Each call starts its own server (the command's first word is
// the program, run in the workspace root), speaks JSON-RPC 2.0 with
// Content-Length framing over the child's standard input and output, opens the
// file once and shuts the server down again; no server outlives a call and
// nothing is cached between calls, so a server that died or hung in one call
// never affects the next. Requests the server sends are never answered.
//
// collect_diagnostics waits for the first diagnostics notification that names
// the file. run_request asks one question about a position or the whole file
// (definition, references, hover, document symbols) and returns the server's
// answer. Every wait is bounded: each read waits at most 300 ms, and each of
// the two phases (initialize, then the answer) at most `time_limit_ms`; a
// server that does not exit after the shutdown is killed by the session's
// close. Both block the calling thread; concurrent calls are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::lsp {

struct Diagnostic {
    std::int32_t line = 0;       // zero-based line of the range start
    std::int32_t character = 0;  // zero-based column of the range start
    std::uint8_t severity = 1;   // 1 error, 2 warning, 3 information, 4 hint
    std::string message;
    std::string source;
    std::string code;
};

struct DiagnosticsResult {
    bool ok = false;
    std::string error;  // only when ok is false
    std::vector<Diagnostic> diagnostics;
};

struct PublishDiagnostics {
    std::string uri;
    std::vector<Diagnostic> diagnostics;
};

std::string make_initialize(std::int64_t id, std::string_view root_uri);
std::string make_initialized();
std::string make_did_open(std::string_view uri, std::string_view language_id, std::int64_t version,
                          std::string_view text);
std::string make_shutdown(std::int64_t id);
std::string make_exit();

// "Content-Length: <n>\r\n\r\n<body>".
std::string frame_message(std::string_view body);
// Takes one complete message body off the front of `buffer` (repaired to
// UTF-8), or nothing while the buffer holds no complete message. A header
// block without Content-Length is dropped.
std::optional<std::string> try_extract_message(std::string& buffer);
// A textDocument/publishDiagnostics notification, or nothing. A member of the
// wrong JSON kind throws the JSON library's type error.
std::optional<PublishDiagnostics> parse_publish_diagnostics(std::string_view message);

// "c", "cpp", "python", ... from the path's last extension; empty when unknown.
std::string language_id_for_path(std::string_view path);
// "file://" + "/" (when the path does not start with one) + the path with
// every byte outside [A-Za-z0-9-._~/:] percent-encoded; backslashes become '/'.
std::string path_to_file_uri(std::string_view path);
// "warning", "info", "hint"; everything else "error".
const char* severity_name(std::uint8_t severity);

DiagnosticsResult collect_diagnostics(const std::vector<std::string>& command, std::string_view root,
                                      std::string_view path, std::string_view text, std::uint32_t time_limit_ms);

// One request about the open file. `params_json` is the JSON object text of
// the request's parameters besides "textDocument" (for example the
// "position"); the file's "textDocument" member is added.
struct RequestResult {
    bool ok = false;
    std::string error;        // only when ok is false
    std::string result_json;  // the response's "result" as compact JSON text
};

RequestResult run_request(const std::vector<std::string>& command, std::string_view root, std::string_view path,
                          std::string_view text, std::string_view method, std::string_view params_json,
                          std::uint32_t time_limit_ms);

}  // namespace vesko::lsp
