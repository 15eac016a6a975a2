/*
 * Runs one Language Server Protocol exchange per call. Exchange spawns the server in the workspace
 * root, writes framed JSON-RPC messages to its standard input, and pumps its standard output into
 * a buffer; try_extract_message cuts whole message bodies off the front of that buffer.
 * collect_diagnostics and run_request make calls in the same order: start, initialize (which waits
 * for the response with id 1), open, then their own wait, then finish. Each wait is a deadline
 * loop over pump slices. Server output other than the awaited response or notification is parsed
 * and dropped.
 */
#include "tools/lsp_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <memory>

#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "platform/subprocess_session.hpp"

namespace vesko::lsp {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Each pump waits at most this long, so deadlines are checked at least this often, and a wait can
// overrun its deadline by up to one slice.
constexpr std::uint32_t kReadSliceMs = 300;
// These ids are fixed. Each exchange sends only initialize, shutdown and at most one further
// request, so responses can be matched by these values alone.
constexpr std::int64_t kInitializeId = 1;
constexpr std::int64_t kShutdownId = 2;
constexpr std::int64_t kRequestId = 3;

json message_base() {
    json m = json::object();
    m["jsonrpc"] = "2.0";
    return m;
}

std::string dump(const json& m) { return text::safe_json_dump(m); }

// A message as a JSON value; malformed text gives a non-object.
json parse_strict(std::string_view body) { return json::parse(body.begin(), body.end(), nullptr, false, false); }

// Ids are compared as doubles, so a server that answers id 1 as 1.0 still matches. String ids and
// notifications, which have no id, never match.
bool is_response_to(const json& m, std::int64_t id) {
    if (!m.is_object()) return false;
    const auto it = m.find("id");
    return it != m.end() && it->is_number() && it->get<double>() == static_cast<double>(id);
}

// Codes may be strings or numbers, and numbers print as integers. A float is truncated first, so
// 42.7 gives "42", and it is kept only within about ±9.2e18 so the int64 cast cannot overflow.
// Anything else gives an empty code.
std::string code_text(const json& code) {
    if (code.is_string()) return code.get<std::string>();
    if (code.is_number_unsigned()) return std::to_string(code.get<std::uint64_t>());
    if (code.is_number_integer()) return std::to_string(code.get<std::int64_t>());
    if (code.is_number_float()) {
        const double v = std::trunc(code.get<double>());
        if (v >= -9.2e18 && v <= 9.2e18) return std::to_string(static_cast<std::int64_t>(v));
    }
    return {};
}

// One running exchange: the server session and its receive buffer.
class Exchange {
public:
    // data: bytes arrived, perhaps not yet a whole message. waiting: timeout while the server
    // still runs. exited: timeout after the process ended. closed: the output stream ended.
    enum class Pump { data, waiting, exited, closed };

    // Spawns the server; an error text when it cannot start.
    std::optional<std::string> start(const std::vector<std::string>& command, std::string_view root) {
        // The command is passed as argv directly, with no shell, so an empty program name is
        // refused before spawning.
        if (command.empty() || command.front().empty()) return std::string("no LSP server command");
        subprocess::SessionOptions options;
        options.argv = command;
        options.cwd = std::string(root);
        options.raw_stdout = true;
        auto spawned = subprocess::spawn(options);
        // Failure means either that spawn gave no result or that its result holds no session.
        if (!spawned || !*spawned) return "failed to spawn LSP server '" + command.front() + "'";
        session_ = std::move(*spawned);
        return std::nullopt;
    }

    // The write outcome is discarded. A server that stopped reading shows up later as closed or
    // exited in pump.
    void send(const std::string& body) { (void)session_->write(frame_message(body)); }

    // Waits one slice for output and moves every complete message into `out`.
    Pump pump(std::vector<std::string>& out) {
        subprocess::ReadResult r = session_->read_stdout_raw(kReadSliceMs);
        if (r.status == subprocess::ReadStatus::closed) return Pump::closed;
        // A timeout is split by whether the process still runs, so callers stop waiting on a dead
        // server instead of looping until their deadline.
        if (r.status == subprocess::ReadStatus::timeout) return session_->running() ? Pump::waiting : Pump::exited;
        // Bytes accumulate across calls. A message split over several reads is extracted once its
        // last byte arrives, and a trailing partial message stays in buffer_ for the next call.
        buffer_ += r.text;
        while (std::optional<std::string> m = try_extract_message(buffer_)) out.push_back(std::move(*m));
        return Pump::data;
    }

    // Waits for the initialize response; an error text on failure.
    std::optional<std::string> initialize(std::string_view root_uri, std::uint32_t time_limit_ms) {
        send(make_initialize(kInitializeId, root_uri));
        const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
        for (;;) {
            // This is checked before each pump, so the loop can end up to one 300 ms slice past
            // time_limit_ms.
            if (Clock::now() >= deadline) return std::string("LSP initialize timed out");
            std::vector<std::string> messages;
            const Pump p = pump(messages);
            if (p == Pump::closed) return std::string("LSP server exited during initialize");
            if (p == Pump::exited) return std::string("LSP initialize timed out");
            for (const std::string& body : messages) {
                const json m = parse_strict(body);
                // Only a response with id 1 that carries result counts. Error responses, server
                // requests and log notifications are skipped, so a server that rejects initialize
                // ends in the timeout message.
                if (is_response_to(m, kInitializeId) && m.contains("result")) return std::nullopt;
            }
        }
    }

    void open(std::string_view uri, std::string_view language_id, std::string_view text) {
        // initialized goes out only after the initialize response, and didOpen after it. The
        // document is opened as version 1 and never changed.
        send(make_initialized());
        send(make_did_open(uri, language_id, 1, text));
    }

    // Shutdown and exit without waiting for answers, then the session's close
    // ends a server that does not go by itself.
    void finish() {
        if (!session_) return;
        // shutdown uses id 2 and exit follows at once. No answer is read, because close ends the
        // session regardless.
        send(make_shutdown(kShutdownId));
        send(make_exit());
        session_->close();
        session_.reset();
    }

    // This covers the early returns after start, such as a failed initialize, where finish is
    // never called. After finish, session_ is null, so nothing is closed twice.
    ~Exchange() {
        if (session_) session_->close();
    }

private:
    std::unique_ptr<subprocess::Session> session_;
    std::string buffer_;
};

// Missing or non-object range parts leave line and character at 0. A severity outside 1..4 becomes
// 1 (error).
Diagnostic parse_diagnostic(const json& d) {
    Diagnostic out;
    const auto range = d.find("range");
    if (range != d.end() && range->is_object()) {
        const auto start = range->find("start");
        if (start != range->end() && start->is_object()) {
            out.line = start->value("line", 0);
            out.character = start->value("character", 0);
        }
    }
    const int severity = d.value("severity", 1);
    out.severity = static_cast<std::uint8_t>(severity >= 1 && severity <= 4 ? severity : 1);
    out.message = d.value("message", std::string());
    out.source = d.value("source", std::string());
    const auto code = d.find("code");
    if (code != d.end()) out.code = code_text(*code);
    return out;
}

}  // namespace

std::string make_initialize(std::int64_t id, std::string_view root_uri) {
    json m = message_base();
    m["id"] = id;
    m["method"] = "initialize";
    json caps;
    caps["textDocument"]["publishDiagnostics"]["relatedInformation"] = true;
    caps["textDocument"]["synchronization"]["didSave"] = true;
    caps["textDocument"]["synchronization"]["dynamicRegistration"] = false;
    caps["textDocument"]["hover"]["contentFormat"] = json::array({"plaintext", "markdown"});
    caps["textDocument"]["documentSymbol"]["hierarchicalDocumentSymbolSupport"] = true;
    m["params"] = {{"processId", nullptr}, {"rootUri", std::string(root_uri)}, {"capabilities", caps}};
    return dump(m);
}

std::string make_initialized() {
    json m = message_base();
    m["method"] = "initialized";
    m["params"] = json::object();
    return dump(m);
}

std::string make_did_open(std::string_view uri, std::string_view language_id, std::int64_t version,
                          std::string_view text) {
    json m = message_base();
    m["method"] = "textDocument/didOpen";
    m["params"]["textDocument"] = {{"uri", std::string(uri)},
                                   {"languageId", std::string(language_id)},
                                   {"version", version},
                                   {"text", std::string(text)}};
    return dump(m);
}

std::string make_shutdown(std::int64_t id) {
    json m = message_base();
    m["id"] = id;
    m["method"] = "shutdown";
    return dump(m);
}

std::string make_exit() {
    json m = message_base();
    m["method"] = "exit";
    return dump(m);
}

// The length counts bytes, not characters: "{}" becomes "Content-Length: 2\r\n\r\n{}".
std::string frame_message(std::string_view body) {
    std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out.append(body);
    return out;
}

std::optional<std::string> try_extract_message(std::string& buffer) {
    if (buffer.size() < 4) return std::nullopt;
    // Nothing is consumed until the blank line that ends the header block has arrived.
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    const std::string_view headers(buffer.data(), end);
    std::optional<std::uint64_t> length;
    std::size_t pos = 0;
    // Header lines are split on CRLF. The last line has none, so eol falls back to the block's
    // end, and pos then moves past it, which ends the loop.
    while (pos <= headers.size()) {
        std::size_t eol = headers.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = headers.size();
        const std::string_view line = headers.substr(pos, eol - pos);
        const std::size_t colon = line.find(':');
        // Header names compare case-insensitively. A later Content-Length line overrides an
        // earlier one.
        if (colon != std::string_view::npos && text::ascii_lower(line.substr(0, colon)) == "content-length") {
            std::size_t i = colon + 1;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::uint64_t n = 0;
            // Digits stop being read once the value reaches 2^40, which bounds the length.
            // "Content-Length: 12" gives 12, and "Content-Length: abc" gives 0, an empty body.
            while (i < line.size() && line[i] >= '0' && line[i] <= '9' && n < (1ull << 40)) {
                n = n * 10 + static_cast<std::uint64_t>(line[i] - '0');
                ++i;
            }
            length = n;
        }
        pos = eol + 2;
    }
    if (!length) {
        // Only the header block is dropped. The bytes after it are left in the buffer to be read
        // as the next header block.
        buffer.erase(0, end + 4);
        return std::nullopt;
    }
    // The body is incomplete, so nothing is erased; the headers are parsed again on the next call.
    if (buffer.size() - (end + 4) < *length) return std::nullopt;
    const std::string body = buffer.substr(end + 4, static_cast<std::size_t>(*length));
    buffer.erase(0, end + 4 + static_cast<std::size_t>(*length));
    // Bad UTF-8 is replaced rather than rejected, so the message is still returned. The count is
    // traced only at level 3.
    text::Utf8Repair repaired = text::sanitize_utf8(body);
    if (repaired.replaced > 0 && trace::enabled(3)) {
        trace::log(3, "lsp.utf8",
                   "recovered " + std::to_string(repaired.replaced) +
                       " invalid UTF-8 byte sequence(s) from server content");
    }
    return std::move(repaired.text);
}

std::optional<PublishDiagnostics> parse_publish_diagnostics(std::string_view message) {
    // Parsed leniently, unlike responses, which use parse_strict.
    const json m = text::parse_json_lenient(message);
    if (!m.is_object()) return std::nullopt;
    if (m.value("method", std::string()) != "textDocument/publishDiagnostics") return std::nullopt;
    const auto params = m.find("params");
    if (params == m.end() || !params->is_object()) return std::nullopt;
    PublishDiagnostics out;
    out.uri = params->value("uri", std::string());
    const auto list = params->find("diagnostics");
    if (list != params->end() && list->is_array()) {
        for (const json& d : *list) {
            if (d.is_object()) out.diagnostics.push_back(parse_diagnostic(d));
        }
    }
    return out;
}

std::string language_id_for_path(std::string_view path) {
    // Only the text after the last dot counts, compared in lower case. "src/Main.CPP" gives "cpp",
    // "Makefile" gives "", and "dir.v2/file" gives "v2/file", which matches no row.
    const std::size_t dot = path.rfind('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : text::ascii_lower(path.substr(dot + 1));
    struct Row {
        const char* ext;
        const char* id;
    };
    static const Row kTable[] = {
        {"ts", "typescript"}, {"tsx", "typescriptreact"}, {"js", "javascript"},  {"mjs", "javascript"},
        {"cjs", "javascript"}, {"jsx", "javascriptreact"}, {"py", "python"},      {"rs", "rust"},
        {"go", "go"},          {"c", "c"},                 {"h", "c"},            {"cpp", "cpp"},
        {"cxx", "cpp"},        {"hpp", "cpp"},             {"hxx", "cpp"},        {"hh", "cpp"},
        {"cc", "cpp"},         {"java", "java"},           {"rb", "ruby"},        {"php", "php"},
        {"cs", "csharp"},      {"json", "json"},           {"html", "html"},      {"css", "css"},
    };
    for (const Row& row : kTable) {
        if (ext == row.ext) return row.id;
    }
    return {};
}

std::string path_to_file_uri(std::string_view path) {
    std::string p(path);
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    std::string out = "file://";
    if (!p.empty() && p.front() != '/') out.push_back('/');
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : p) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

const char* severity_name(std::uint8_t severity) {
    switch (severity) {
        case 2: return "warning";
        case 3: return "info";
        case 4: return "hint";
        default: return "error";
    }
}

DiagnosticsResult collect_diagnostics(const std::vector<std::string>& command, std::string_view root,
                                      std::string_view path, std::string_view text, std::uint32_t time_limit_ms) {
    DiagnosticsResult result;
    Exchange exchange;
    if (auto error = exchange.start(command, root)) {
        result.error = *error;
        return result;
    }
    // The same URI text is sent in didOpen and compared with each notification's uri, so matching
    // is exact string equality.
    const std::string uri = path_to_file_uri(path);
    if (auto error = exchange.initialize(path_to_file_uri(root), time_limit_ms)) {
        result.error = *error;
        return result;
    }
    exchange.open(uri, language_id_for_path(path), text);

    // This is a second, separate deadline, so initialize and the wait for diagnostics may each
    // take up to time_limit_ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
    bool matched = false;
    // The loop stops after the batch holding the first matching notification; if a batch holds
    // several, the last one wins. Notifications for other files are ignored.
    while (!matched && Clock::now() < deadline) {
        std::vector<std::string> messages;
        const Exchange::Pump p = exchange.pump(messages);
        if (p == Exchange::Pump::closed || p == Exchange::Pump::exited) break;
        for (const std::string& body : messages) {
            std::optional<PublishDiagnostics> note = parse_publish_diagnostics(body);
            if (note && note->uri == uri) {
                result.diagnostics = std::move(note->diagnostics);
                matched = true;
            }
        }
    }
    exchange.finish();
    // ok is true once the server initialized, even if no matching notification came before the
    // deadline or exit. In that case the list is empty.
    result.ok = true;
    return result;
}

RequestResult run_request(const std::vector<std::string>& command, std::string_view root, std::string_view path,
                          std::string_view text, std::string_view method, std::string_view params_json,
                          std::uint32_t time_limit_ms) {
    RequestResult result;
    // Unparsable or non-object params fall back to an empty object, and any textDocument member in
    // them is replaced.
    json params = parse_strict(params_json);
    if (!params.is_object()) params = json::object();
    Exchange exchange;
    if (auto error = exchange.start(command, root)) {
        result.error = *error;
        return result;
    }
    const std::string uri = path_to_file_uri(path);
    if (auto error = exchange.initialize(path_to_file_uri(root), time_limit_ms)) {
        result.error = *error;
        return result;
    }
    exchange.open(uri, language_id_for_path(path), text);
    params["textDocument"] = {{"uri", uri}};
    json request = message_base();
    request["id"] = kRequestId;
    request["method"] = std::string(method);
    request["params"] = std::move(params);
    // The request is sent right after didOpen without waiting, so the server has the file before
    // the question.
    exchange.send(dump(request));

    const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
    for (;;) {
        if (Clock::now() >= deadline) {
            result.error = "LSP " + std::string(method) + " timed out after " + std::to_string(time_limit_ms) + " ms";
            break;
        }
        std::vector<std::string> messages;
        const Exchange::Pump p = exchange.pump(messages);
        if (p == Exchange::Pump::closed || p == Exchange::Pump::exited) {
            result.error = "LSP server exited before answering " + std::string(method);
            break;
        }
        bool answered = false;
        for (const std::string& body : messages) {
            const json m = parse_strict(body);
            // Only the id 3 response ends the wait. Notifications and server requests that arrive
            // meanwhile are dropped.
            if (!is_response_to(m, kRequestId)) continue;
            answered = true;
            if (m.contains("result")) {
                result.ok = true;
                // A null result, meaning no answer at this position, still counts as ok and is
                // dumped as "null".
                result.result_json = dump(m["result"]);
            } else {
                // The error's message is used when it is a string. A response with neither result
                // nor a usable error message reads "no result".
                const json& err = m.contains("error") ? m["error"] : json();
                const std::string message =
                    err.is_object() && err.contains("message") && err["message"].is_string() ? err["message"].get<std::string>()
                                                                                             : std::string("no result");
                result.error = "LSP " + std::string(method) + " failed: " + message;
            }
            break;
        }
        if (answered) break;
    }
    // Every way out of the wait loop reaches finish.
    exchange.finish();
    return result;
}

}  // namespace vesko::lsp
