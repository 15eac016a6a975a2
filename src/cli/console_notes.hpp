// Notes of the console front ends and the end-of-run summary. Every note
// begins "[vesko] ", ends with a line feed and goes to standard error, so
// standard output keeps only the answer or the JSON result. "Notes on" means
// display level 1 or 2; "verbose" level 2 only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::cli {

struct RunPolicy;

// One permission denial recorded by the tool layer during a run.
struct PermissionDenial {
    std::string tool_name;
    std::string tool_use_id;
    std::string tool_input;  // the call's input JSON text
    std::string reason;
};

// What print_run_summary reads of a run.
struct RunSummary {
    std::int32_t tool_calls = 0;
    std::uint64_t text_bytes = 0;
    std::int64_t elapsed_ms = 0;
    std::int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_creation_tokens = 0;
    std::optional<double> cost_usd;
    bool used_fallback_model = false;
};

// The display settings of a run (from Args).
struct Display {
    int level = 1;  // 0 quiet, 1 normal, 2 verbose
    bool raw = false;
};

void note_denied(const Display& d, std::string_view tool, std::string_view reason);
// 401/403: where the key comes from; 404: which model variable to check.
// Printed at every display level.
void print_provider_error_hint(const std::string& root, const std::string& provider, std::string_view model,
                               int http_status);
// An engine error that says the endpoint could not be reached ("stream
// error: " with invalid_url, dns_failure, connect_failure or tls_failure):
// the endpoint that was tried, its password hidden, and the variable that
// sets it. A base URL that is not http:// or https:// is named as the cause.
// Nothing for other errors or for Bedrock and Vertex AI (no base URL there).
// Printed at every display level.
void print_connection_hint(const std::string& provider, const std::string& base_url, std::string_view error);
void note_attachment_not_sent(const Display& d, std::string_view tool);
// Prints the fatal diagnostics of the policy; returns 78.
int print_config_diagnostics(const RunPolicy& policy);
void print_run_summary(const Display& d, const RunSummary& run, std::string_view status,
                       const std::vector<PermissionDenial>* denials);
void print_tool_result_line(const Display& d, std::string_view tool, std::string_view error);
void note_truncated_tool_call(const Display& d, std::string_view tool, std::string_view result);
void note_tool_refused(const Display& d, std::string_view tool, std::string_view result);
void note_tools_not_offered(const Display& d, const std::vector<std::string>& catalog,
                            const std::vector<std::string>& offered);

std::string denial_reason(std::string_view result);
std::string strip_reason_prefix(std::string_view reason);
int http_status_in_error(std::string_view error);
bool has_image_or_document(std::string_view result);
std::string shorten_for_display(std::string_view text, bool raw);
std::string truncate_with_marker(std::string_view text, bool raw);
// Tool output for the terminal: every control character but tab and line
// feed is shown in caret form ("^[" for ESC, "^M" for a carriage return, "^?"
// for DEL) and every C1 control as "?", so text from files, commands or web
// pages cannot send escape sequences to the user's terminal (retitle it,
// clear it, write the clipboard) or overwrite the line it stands on.
std::string visible_controls(std::string_view text);

// The same for text that reaches the terminal in pieces (a streamed answer):
// a carriage return that ends a line feed pair is left out (the terminal
// ends lines itself), a lone one is shown as "^M", and a piece's last byte
// that could begin a pair (a carriage return, the lead byte of a C1 control)
// waits for the next piece. `finish` gives what still waits.
class TerminalText {
public:
    std::string feed(std::string_view piece);
    std::string finish();

    // Writes a piece of the model's answer to `out` and flushes it: through
    // feed at a terminal, as sent to a file or pipe. `end` writes what waits.
    void write(std::FILE* out, std::string_view piece, bool terminal);
    void end(std::FILE* out);

private:
    std::string held_;
};
std::string format_cost_usd(double cost);

}  // namespace vesko::cli
