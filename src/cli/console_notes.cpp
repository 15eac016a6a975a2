/*
 * Builds the "[vesko] " notes, hints and end-of-run summary, each written by `note` as one flushed
 * line on standard error. The parsers (denial_reason, http_status_in_error, quoted_name) pull
 * fields out of tool results and engine error texts so callers can choose which note to print.
 * Display.level 0 silences most notes, while the provider and connection hints print at every
 * level. Text meant for display passes through shorten_for_display or truncate_with_marker and
 * then visible_controls. TerminalText keeps at most one byte between streamed pieces, so a pair
 * split across pieces is judged whole; callers send pieces through write and call end once after
 * the last one.
 */
#include "cli/console_notes.hpp"

#include "agent/tool_selection.hpp"
#include "settings/settings_files.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/entry_functions.hpp"
#include "cli/run_policy.hpp"
#include "cli/shared_helpers.hpp"
#include "model_access/profile_commands.hpp"
#include "model_access/transport.hpp"

namespace vesko::cli {
namespace {

// These pieces match results such as `Permission to use tool "X" has been denied (REASON). The
// user said: "..."` or `...(REASON). Do not retry this tool`.
constexpr std::string_view kDenialHead = "Permission to use tool \"";     // 24 bytes
constexpr std::string_view kDenialMid = "\" has been denied (";            // 19 bytes
constexpr std::string_view kUserSaid = "). The user said: \"";            // 19 bytes
constexpr std::string_view kNoRetry = "). Do not retry this tool";
constexpr std::string_view kRefused = "tool not offered: ";
constexpr std::string_view kTruncated = "tool arguments were truncated: ";

void note(const std::string& line) {
    std::cerr << line << '\n';
    std::cerr.flush();
}

// The name quoted right after a prefix, between `quote` characters.
std::string quoted_name(std::string_view result, std::string_view prefix, std::string_view open, char close) {
    // The caller must already have checked that `result` starts with `prefix`. The result is empty
    // when `open` does not follow or `close` never appears; for example `tool not offered: "Bash"
    // ...` with open `"` gives "Bash".
    std::string_view rest = result.substr(prefix.size());
    if (!rest.starts_with(open)) return {};
    rest.remove_prefix(open.size());
    const auto end = rest.find(close);
    return end == std::string_view::npos ? std::string() : std::string(rest.substr(0, end));
}

}  // namespace

void note_denied(const Display& d, std::string_view tool, std::string_view reason) {
    if (d.level == 0) return;
    note("[vesko] denied " + std::string(tool) + ": " + std::string(reason));
}

void print_provider_error_hint(const std::string& root, const std::string& provider, std::string_view model,
                               int http_status) {
    // Any status other than 401, 403 or 404 prints nothing.
    if (http_status == 401 || http_status == 403) {
        const ApiKeySource source = resolve_api_key_source(root);
        const std::string detail =
            source.source == "none"
                ? "no API key found in env or .env.local (it may come from provider config / --profile); set "
                  "OPENAI_API_KEY or ANTHROPIC_API_KEY"
                : describe_api_key_source(source);
        note("[vesko] hint: the provider rejected the API key; " + detail + "; fix that key or run vesko --auth-status");
    } else if (http_status == 404) {
        // An empty provider counts as not OpenAI-compatible, so the hint names ANTHROPIC_MODEL.
        const bool openai = !provider.empty() && vesko::model_transport::is_openai_compatible(provider);
        note("[vesko] hint: model \"" + std::string(model) + "\" was not found by the provider; check --model or " +
             (openai ? "OPENAI_MODEL" : "ANTHROPIC_MODEL"));
    }
}

void print_connection_hint(const std::string& provider, const std::string& base_url, std::string_view error) {
    if (vesko::model_transport::is_bedrock(provider) || vesko::model_transport::is_vertex(provider)) return;
    constexpr std::string_view kPrefix = "stream error: ";
    if (error.substr(0, kPrefix.size()) != kPrefix) return;
    // The kind runs up to the next space, or to the end when there is none, because substr clamps
    // the oversized count. For example "stream error: tls_failure handshake" gives "tls_failure".
    const std::string_view kind = error.substr(kPrefix.size(), error.find(' ', kPrefix.size()) - kPrefix.size());
    // A local model server runs on the OpenAI-compatible transport too, so
    // both of its variables are named.
    const std::string variable = vesko::model_transport::is_openai_compatible(provider)
                                     ? "OPENAI_BASE_URL (LOCAL_LLM_BASE_URL for --provider local-llm)"
                                     : "ANTHROPIC_BASE_URL";
    const std::string shown = vesko::model_profiles::redact_url_userinfo(base_url);
    // This is a case-sensitive prefix test. It runs before the kind is looked up, so a non-web
    // base URL gets the scheme note for any "stream error: " text.
    const bool web_scheme = base_url.rfind("http://", 0) == 0 || base_url.rfind("https://", 0) == 0;
    if (!web_scheme) {
        note("[vesko] hint: the model endpoint \"" + shown + "\" is not an http:// or https:// address; fix " +
             variable + " or the profile's base URL");
        return;
    }
    const char* what = kind == "dns_failure"       ? "its host name did not resolve"
                       : kind == "connect_failure" ? "nothing accepted the connection"
                       : kind == "tls_failure"     ? "the TLS handshake failed"
                       : kind == "invalid_url"     ? "the address is not a valid URL"
                                                   : nullptr;
    // Kinds outside the four known ones print nothing.
    if (what == nullptr) return;
    note("[vesko] hint: could not reach the model endpoint " + shown + " (" + what + "); check " + variable +
         " or the profile's base URL, and that the server is running");
}

void note_attachment_not_sent(const Display& d, std::string_view tool) {
    if (d.level == 0) return;
    note("[vesko] note: " + std::string(tool) +
         " read an image/PDF; this version does not pass its contents to the model over an OpenAI-compatible endpoint");
}

int print_config_diagnostics(const RunPolicy& policy) {
    for (const auto& diagnostic : policy.fatal_diagnostics) std::cerr << vesko::settings::format_diagnostic(diagnostic) << '\n';
    std::cerr.flush();
    // The result is 78 even when the list of diagnostics is empty.
    return 78;
}

void print_run_summary(const Display& d, const RunSummary& run, std::string_view status,
                       const std::vector<PermissionDenial>* denials) {
    if (d.level == 0) return;
    if (denials != nullptr && !denials->empty()) {
        std::string line = "[vesko] " + std::to_string(denials->size()) + " permission denial(s): ";
        for (std::size_t i = 0; i < denials->size(); ++i) {
            if (i > 0) line += ", ";
            line += (*denials)[i].tool_name + "(" + (*denials)[i].tool_use_id + ")";
        }
        note(line);
    }
    if (run.used_fallback_model) note("[vesko] primary model failed — fallback model used");
    std::ostringstream line;
    // For example, status "done", 3 calls, 120 text bytes and 2500 ms with no tokens give "[vesko]
    // ─── done — 3 tool call(s), 120B text, 2.5s ───".
    line << "[vesko] ─── " << status << " — " << run.tool_calls << " tool call(s), " << run.text_bytes << "B text";
    if (run.input_tokens != 0 || run.output_tokens != 0) {
        line << ", " << run.input_tokens << "in/" << run.output_tokens << "out tok";
        if (run.cache_read_tokens != 0 || run.cache_creation_tokens != 0) {
            line << " (cache " << run.cache_read_tokens << "r/" << run.cache_creation_tokens << "w)";
        }
        // Cost is shown only inside the token branch, and an empty formatted cost (negative or not
        // finite) is skipped.
        if (run.cost_usd) {
            const std::string cost = format_cost_usd(*run.cost_usd);
            if (!cost.empty()) line << ", " << cost;
        }
    }
    line << ", " << static_cast<double>(run.elapsed_ms) / 1000.0 << "s ───";
    note(line.str());
}

void print_tool_result_line(const Display& d, std::string_view tool, std::string_view error) {
    if (d.level == 0) return;
    std::string flat;
    // A CR LF pair and a lone LF each become one space so the error stays on a single note line; a
    // lone CR is kept and later shown as "^M".
    for (std::size_t i = 0; i < error.size(); ++i) {
        if (error[i] == '\r' && i + 1 < error.size() && error[i + 1] == '\n') {
            flat += ' ';
            ++i;
        } else if (error[i] == '\n') {
            flat += ' ';
        } else {
            flat += error[i];
        }
    }
    // Truncation runs before visible_controls, so caret forms can make the shown line longer than
    // the 200-byte limit.
    note("[vesko] ✗ " + std::string(tool) + " → " + visible_controls(truncate_with_marker(flat, d.raw)));
}

void note_truncated_tool_call(const Display& d, std::string_view tool, std::string_view result) {
    if (d.level == 0 || !result.starts_with(kTruncated)) return;
    std::string name(tool);
    // When the caller has no tool name, it is read from the result's `tool '...'` quote.
    if (name.empty()) name = quoted_name(result, kTruncated, "tool '", '\'');
    note("[vesko] truncated: " + name + " was not run (its arguments were cut off by the output limit)");
}

void note_tool_refused(const Display& d, std::string_view tool, std::string_view result) {
    if (d.level == 0 || !result.starts_with(kRefused)) return;
    std::string name(tool);
    if (name.empty()) name = quoted_name(result, kRefused, "\"", '"');
    note("[vesko] refused " + name + ": not offered in this request");
}

void note_tools_not_offered(const Display& d, const std::vector<std::string>& catalog,
                            const std::vector<std::string>& offered) {
    if (d.level != 2) return;
    std::set<std::string> offered_names;
    // Names are compared after schema_tool_name, and a catalog name that appears twice is listed
    // as missing twice.
    for (const auto& s : offered) offered_names.insert(vesko_agent::schema_tool_name(s));
    std::vector<std::string> missing;
    for (const auto& s : catalog) {
        std::string n = vesko_agent::schema_tool_name(s);
        if (!offered_names.count(n)) missing.push_back(std::move(n));
    }
    if (missing.empty()) return;
    // VESKO_MAX_TOOLS is only reported here. Text without leading digits or a value of zero or
    // less keeps 16, and "20x" reads as 20.
    long max_tools = 16;
    if (const char* v = std::getenv("VESKO_MAX_TOOLS")) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (end != v && n > 0) max_tools = n;
    }
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
    note("[vesko] tools not offered this turn (" + std::to_string(missing.size()) + " of " +
         std::to_string(catalog.size()) + "): " + names + "; VESKO_MAX_TOOLS=" + std::to_string(max_tools));
}

std::string strip_reason_prefix(std::string_view reason) {
    for (std::string_view p : {std::string_view("policy: "), std::string_view("PreToolUse hook ask: "),
                               std::string_view("PreToolUse hook: ")}) {
        // Only the first matching prefix is removed, once.
        if (reason.starts_with(p)) return std::string(reason.substr(p.size()));
    }
    return std::string(reason);
}

std::string denial_reason(std::string_view result) {
    // A result without the denial head yields an empty string.
    if (!result.starts_with(kDenialHead)) return {};
    const std::string_view after = result.substr(kDenialHead.size());
    const auto mid = after.find(kDenialMid);
    // Without the "has been denied (" part, the text after the head, tool name included, is
    // returned clipped to 200 bytes.
    if (mid == std::string_view::npos) return truncate_with_marker(after, false);
    const std::size_t start = mid + kDenialMid.size();
    const std::string_view rest = after.substr(start);
    auto end = rest.find(kUserSaid);
    if (end == std::string_view::npos) {
        // rfind takes the last "). Do not retry this tool", so a reason that itself contains that
        // phrase stays whole. For example `...denied (policy: blocked). Do not retry this tool`
        // gives "blocked" once the prefix is stripped.
        const auto last = rest.rfind(kNoRetry);
        end = last;
    }
    if (end == std::string_view::npos) return truncate_with_marker(strip_reason_prefix(rest), false);
    return strip_reason_prefix(rest.substr(0, end));
}

int http_status_in_error(std::string_view error) {
    const auto at = error.rfind("(http ");
    // The last "(http " must be followed by three digits; for example "failed (http 429)" gives
    // 429. A closing parenthesis is not required.
    if (at == std::string_view::npos || error.size() - at < 9) return 0;
    int v = 0;
    for (std::size_t k = at + 6; k < at + 9; ++k) {
        if (error[k] < '0' || error[k] > '9') return 0;
        v = v * 10 + (error[k] - '0');
    }
    // Codes outside 400 to 599, such as 200, count as none and give 0.
    return v >= 400 && v <= 599 ? v : 0;
}

bool has_image_or_document(std::string_view result) {
    // This is a plain substring search, not a JSON parse, so a spaced form such as `"type":
    // "image"` does not match.
    if (result.size() <= 13 || result.front() != '[') return false;
    if (result.find("\"type\":\"image\"") != std::string_view::npos) return true;
    return result.size() > 16 && result.find("\"type\":\"document\"") != std::string_view::npos;
}

std::string shorten_for_display(std::string_view text, bool raw) {
    if (raw) return std::string(text);
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        // A run of whitespace becomes one space. Leading and trailing whitespace are dropped,
        // because pending_space is only set once output exists and is never flushed at the end.
        if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    if (out.size() > 80) {
        std::size_t cut = 80;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        out += "…";
    }
    return out;
}

std::string truncate_with_marker(std::string_view text, bool raw) {
    if (raw || text.size() <= 200) return std::string(text);
    const ClipResult head = clip_utf8(text, 200);
    // The suffix counts the bytes left out; for example, a 500-byte text with a 200-byte head gets
    // " … [+300 bytes]".
    return head.text + " … [+" + std::to_string(text.size() - head.text.size()) + " bytes]";
}

std::string visible_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab, line feed, printable ASCII and bytes from 0x80 upward pass through, except C2
        // followed by 80 to 9F, which becomes one "?".
        if (c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F) || c >= 0x80) {
            // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
            if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                out += '?';
                ++i;
            } else {
                out += static_cast<char>(c);
            }
        } else {
            out += '^';
            // Caret form adds 0x40, so ESC (0x1B) shows as "^[" and CR (0x0D) as "^M"; DEL shows
            // as "^?".
            out += c == 0x7F ? '?' : static_cast<char>(c + 0x40);
        }
    }
    return out;
}

std::string TerminalText::feed(std::string_view piece) {
    // The byte held from the previous piece is put back in front of the new one. For example,
    // "a\r" then "\nb" output "a" and then "\nb", while "a\r" then "x" output "a" and then "^Mx".
    std::string text = std::move(held_);
    held_.clear();
    text.append(piece);
    // Only the final byte is held, and only when it is a CR or a C2 lead byte.
    if (!text.empty() && (text.back() == '\r' || static_cast<unsigned char>(text.back()) == 0xC2)) {
        held_ = text.back();
        text.pop_back();
    }
    std::string paired;
    paired.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        paired += text[i];
    }
    return visible_controls(paired);
}

std::string TerminalText::finish() {
    // A held CR comes out as "^M", and a held C2 passes through unchanged because bytes from 0x80
    // upward are kept.
    std::string rest = std::move(held_);
    held_.clear();
    return visible_controls(rest);
}

void TerminalText::write(std::FILE* out, std::string_view piece, bool terminal) {
    // Output that is not a terminal is written byte for byte and never touches held_, so end then
    // writes nothing.
    if (terminal) {
        const std::string shown = feed(piece);
        std::fwrite(shown.data(), 1, shown.size(), out);
    } else {
        std::fwrite(piece.data(), 1, piece.size(), out);
    }
    std::fflush(out);
}

void TerminalText::end(std::FILE* out) {
    const std::string rest = finish();
    if (rest.empty()) return;
    std::fwrite(rest.data(), 1, rest.size(), out);
    std::fflush(out);
}

std::string format_cost_usd(double cost) {
    // Rejected values give an empty string, which print_run_summary skips.
    if (!std::isfinite(cost) || cost < 0) return {};
    if (cost == 0) return "$0.00";
    if (cost < 0.0001) return "<$0.0001";
    char buf[64];
    // Four decimals are used below one dollar and two from one upward; for example 0.5 gives
    // "$0.5000" and 3.5 gives "$3.50".
    std::snprintf(buf, sizeof buf, cost < 1 ? "$%.4f" : "$%.2f", cost);
    return buf;
}

}  // namespace vesko::cli
