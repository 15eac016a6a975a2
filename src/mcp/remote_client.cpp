/*
 * Implements the two remote MCP transports behind the Client interface, plus the reply readers
 * they share. connect_http and connect_sse check the URL, build a client and run its connect(),
 * which opens the session through open_session and stores the tool list. HttpClient sends each
 * JSON-RPC request as its own POST built by make_post and reads the reply with read_response_body.
 * SseClient opens one GET event stream, learns its POST endpoint through wait_for_endpoint and
 * resolve_endpoint, then POSTs each request and waits for the answer on that stream with
 * await_sse_response. Each client guards its id counter, session state and closed flag with one
 * mutex.
 */
#include "mcp/remote_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/sse_parser.hpp"
#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "mcp/url_policy.hpp"
#include "model_access/http_client.hpp"
#include "model_access/sse_stream.hpp"

namespace vesko::mcp_client {

namespace {

// Sent verbatim as the params of the "initialize" request by open_session; encode_request parses
// it, so it must stay one valid JSON object.
constexpr const char* kRemoteInitializeParams =
    R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"vesko-agent","version":"0.1.0"}})";

using Clock = std::chrono::steady_clock;

// The next wait, in milliseconds, clamped to 0..1000 so that loops polling a stream wake at least
// once a second. For example, 2500 ms left gives 1000, 300 ms gives 300, and a deadline already
// past gives 0.
std::int64_t remaining_slice(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return std::clamp<std::int64_t>(left, 0, 1000);
}

// The error of a POST that got no usable response. A body cut off at the
// cap is no lost connection: connecting again would only fetch it again.
std::string http_failure(vesko::http::Error e) {
    // A cancel flag set by the caller surfaces as kCallCancelled, the same text await_sse_response
    // returns, so callers can test for a cancelled call in one way.
    if (e == vesko::http::Error::aborted_by_caller) return std::string(kCallCancelled);
    if (e == vesko::http::Error::body_too_large) {
        return "mcp: the server's reply was larger than " + std::to_string(kMaxHttpReplyBytes) +
               " bytes and was dropped";
    }
    return "mcp: http failed: " + std::string(vesko::http::error_name(e));
}

// The JSON-RPC outcome of a response that answers the request.
Expected<std::string, std::string> response_outcome(const RpcMessage& m) {
    // An error object wins over any result; a JSON-RPC error with no message still fails, but with
    // a generic text.
    if (m.has_error) return unexpected(m.error_message.empty() ? std::string("mcp: JSON-RPC error") : m.error_message);
    return m.result;
}

// Builds the "tools/call" params. Arguments that do not parse, or that parse to something other
// than an object (for example "[1]"), are replaced by {} rather than failing the call.
std::string tools_call_params(std::string_view tool, std::string_view arguments) {
    nlohmann::json args = vesko::text::parse_json_lenient(arguments);
    if (args.is_discarded() || !args.is_object()) args = nlohmann::json::object();
    // A tool name that is not valid UTF-8 is repaired by the dump, not thrown.
    return vesko::text::safe_json_dump(nlohmann::json{{"name", std::string(tool)}, {"arguments", std::move(args)}});
}

// The request record shared by every exchange of the remote clients.
vesko::http::Request base_request(std::string method, std::string url) {
    // Every POST and GET starts here. No redirects are followed, and private addresses are refused
    // while loopback stays allowed, so a local server still works. A redirect response therefore
    // arrives as a non-2xx status and fails the request.
    vesko::http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.max_response_bytes = kMaxHttpReplyBytes;  // one-shot bodies; the SSE stream caps its events itself
    r.max_redirects = 0;
    r.block_private_addresses = true;
    r.allow_loopback = true;
    return r;
}

// Configured headers are appended after the fixed ones; nothing here removes duplicates, so a
// configured Accept or Content-Type is sent in addition to the built-in one.
void add_configured_headers(vesko::http::Request& r, const RemoteOptions& o) {
    for (const auto& [k, v] : o.headers) r.headers.emplace_back(k, v);
}

// Runs before any client is built, so a blocked URL never opens a connection. An empty URL is
// reported separately from a blocked one.
Expected<void, std::string> check_server_url(const RemoteOptions& o) {
    if (o.url.empty()) return unexpected(std::string("mcp: empty url"));
    if (is_blocked_url(o.url, kRemoteServerPolicy)) {
        return unexpected(std::string("mcp: blocked private/link-local/metadata URL"));
    }
    return {};
}

// The opening of a remote session, the same over both transports:
// "initialize", the "notifications/initialized" notice (its answer is not
// needed), then the tool list. `request(method, params)` sends one request
// and returns its result; `notify(text)` sends one notification.
template <typename Request, typename Notify>
Expected<std::vector<ToolInfo>, std::string> open_session(Request&& request, Notify&& notify) {
    // The order matters: the notice may only follow a successful "initialize", and "tools/list"
    // comes last. A notification that fails to encode is skipped, and the session still opens.
    auto init = request("initialize", kRemoteInitializeParams);
    if (!init) return unexpected(init.error());
    if (auto n = encode_notification("notifications/initialized", "")) notify(*n);
    auto list = request("tools/list", "{}");
    if (!list) return unexpected(list.error());
    return parse_tools_list(*list);
}

// ---- Streamable HTTP

class HttpClient final : public Client {
public:
    // The options are copied in; url, headers and timeout_ms are read from this copy for every
    // POST.
    explicit HttpClient(RemoteOptions options) : options_(std::move(options)) {}
    ~HttpClient() override { close(); }

    std::string_view name() const override { return options_.name; }
    const std::vector<ToolInfo>& tools() const override { return tools_; }

    Expected<std::string, std::string> call_tool_raw(std::string_view tool, std::string_view arguments,
                                                     std::int32_t timeout_ms,
                                                     const std::shared_ptr<std::atomic<bool>>& cancel) override {
        // A fresh id per call lets several calls run at once on this client, because each POST
        // carries its own reply.
        const std::string params = tools_call_params(tool, arguments);
        return request(take_id(), "tools/call", params, timeout_ms, cancel);
    }

    // Clearing the session id and setting closed_ makes every later request fail with "session
    // closed". A request already sent runs to its end.
    void close() override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        session_id_.clear();
    }

    // The notification's response is discarded, and so is any session id it carries. The requests
    // pass timeout 0, so each uses options_.timeout_ms.
    Expected<void, std::string> connect() {
        auto parsed = open_session(
            [this](const char* method, const char* params) { return request(take_id(), method, params, 0); },
            [this](const std::string& note) {
                (void)vesko::http::request(make_post(note, current_session_id(), options_.timeout_ms));
            });
        if (!parsed) return unexpected(parsed.error());
        tools_ = std::move(*parsed);
        return {};
    }

private:
    // Ids start at 1 and grow by one per request, so the connect requests take 1 and 2 and the
    // first tool call takes 3.
    std::int32_t take_id() {
        std::lock_guard lock(mutex_);
        return next_id_++;
    }

    std::string current_session_id() {
        std::lock_guard lock(mutex_);
        return session_id_;
    }

    // No Mcp-Session-Id header is sent until a response has supplied one, so "initialize" always
    // goes without it. A timeout_ms of 0 or less falls back to options_.timeout_ms.
    vesko::http::Request make_post(const std::string& body, const std::string& session_id, std::int32_t timeout_ms) {
        auto r = base_request("POST", options_.url);
        r.headers.emplace_back("Content-Type", "application/json");
        r.headers.emplace_back("Accept", "application/json, text/event-stream");
        add_configured_headers(r, options_);
        if (!session_id.empty()) r.headers.emplace_back("Mcp-Session-Id", session_id);
        r.body = body;
        r.timeout_ms = static_cast<std::uint32_t>(timeout_ms > 0 ? timeout_ms : options_.timeout_ms);
        return r;
    }

    Expected<std::string, std::string> request(std::int32_t id, std::string_view method, std::string_view params,
                                               std::int32_t timeout_ms,
                                               const std::shared_ptr<std::atomic<bool>>& cancel = nullptr) {
        // The session id is copied under the lock, and the POST is then sent without holding it.
        // This is what lets HTTP calls overlap.
        std::string session_id;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return unexpected(std::string("mcp: session closed"));
            session_id = session_id_;
        }
        const std::string id_text = std::to_string(id);
        auto text = encode_request(id_text, method, params);
        if (!text) return unexpected(std::string("mcp: encode failed: ") + rpc_status_name(text.error()));
        auto post = make_post(*text, session_id, timeout_ms);
        post.cancel = cancel;
        // Blocking POST; cancel, when set, lets the request layer abort it, and http_failure then
        // maps that to kCallCancelled.
        auto response = vesko::http::request(post);
        if (!response) {
            const std::string err(vesko::http::error_name(response.error()));
            if (vesko::trace::enabled(3)) {
                vesko::trace::log(3, "mcp.http", "req " + std::string(method) + " id=" + id_text + " transport FAIL: " + err);
            }
            return unexpected(http_failure(response.error()));
        }
        // Any status outside 200..299 fails here, before the body or any session id is read.
        if (response->status < 200 || response->status > 299) {
            if (vesko::trace::enabled(3)) {
                vesko::trace::log(3, "mcp.http",
                                  "req " + std::string(method) + " id=" + id_text + " http " +
                                      std::to_string(response->status));
            }
            return unexpected("mcp: http status " + std::to_string(response->status));
        }
        // Whichever response arrives last with a non-empty Mcp-Session-Id sets the id used by
        // later requests.
        if (std::string sid = response->header("Mcp-Session-Id"); !sid.empty()) {
            std::lock_guard lock(mutex_);
            session_id_ = std::move(sid);
        }
        // The body is matched against this request's own id, so a reply meant for another id is
        // rejected.
        return read_response_body(response->body, response->header("Content-Type"), id);
    }

    RemoteOptions options_;
    std::string session_id_;
    std::vector<ToolInfo> tools_;
    std::int32_t next_id_ = 1;
    bool closed_ = false;
    std::mutex mutex_;
};

// ---- HTTP with SSE

class SseClient final : public Client {
public:
    explicit SseClient(RemoteOptions options) : options_(std::move(options)) {}
    ~SseClient() override { close(); }

    std::string_view name() const override { return options_.name; }
    const std::vector<ToolInfo>& tools() const override { return tools_; }

    Expected<std::string, std::string> call_tool_raw(std::string_view tool, std::string_view arguments,
                                                     std::int32_t timeout_ms,
                                                     const std::shared_ptr<std::atomic<bool>>& cancel) override {
        // Ids are taken under the same mutex that request then holds for the entire exchange.
        const std::string params = tools_call_params(tool, arguments);
        std::int32_t id;
        {
            std::lock_guard lock(mutex_);
            id = next_id_++;
        }
        return request(id, "tools/call", params, timeout_ms, cancel);
    }

    // Closing the stream under the mutex waits until any request that holds the lock has finished;
    // afterwards request and post both report "session closed".
    void close() override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (stream_) {
            stream_->close();
            stream_.reset();
        }
        endpoint_.clear();
    }

    Expected<void, std::string> connect() {
        // The GET shares base_request's rules, so the stream is opened under the same no-redirect
        // and address policy as the POSTs.
        auto get = base_request("GET", options_.url);
        get.headers.emplace_back("Accept", "text/event-stream");
        add_configured_headers(get, options_);
        stream_ = vesko::http::SseStream::open(get);
        if (!stream_) return unexpected(std::string("mcp: failed to open SSE stream"));
        // The first event expected on the stream is "endpoint"; connecting fails if it does not
        // arrive within options_.timeout_ms.
        auto data = wait_for_endpoint(*stream_, options_.timeout_ms);
        if (!data) return unexpected(data.error());
        // The endpoint may be absolute or relative to the server URL; resolve_endpoint returns
        // empty only for data that is all blanks.
        const std::string url = resolve_endpoint(options_.url, *data);
        if (url.empty()) return unexpected(std::string("mcp: invalid endpoint event"));
        // Only an endpoint of the server's own origin receives the configured
        // headers: a server must not send them (and any credential among them)
        // to another host.
        if (is_blocked_url(url, kRemoteServerPolicy) || url_origin(url) != url_origin(options_.url)) {
            return unexpected(std::string("mcp: blocked endpoint URL from SSE server"));
        }
        // Set before open_session, because post refuses to send while endpoint_ is empty.
        endpoint_ = url;
        auto parsed = open_session(
            [this](const char* method, const char* params) { return request(take_id(), method, params, 0); },
            [this](const std::string& note) { (void)post(note); });
        if (!parsed) return unexpected(parsed.error());
        tools_ = std::move(*parsed);
        return {};
    }

private:
    std::int32_t take_id() {
        std::lock_guard lock(mutex_);
        return next_id_++;
    }

    // Called with the mutex held, or before the client is shared.
    Expected<void, std::string> post(const std::string& message,
                                     const std::shared_ptr<std::atomic<bool>>& cancel = nullptr) {
        // Both checks return errors rather than sending: a closed client, or one whose stream is
        // gone, has nowhere to receive the reply.
        if (closed_ || !stream_) return unexpected(std::string("mcp: session closed"));
        if (endpoint_.empty()) return unexpected(std::string("mcp: missing POST endpoint"));
        auto r = base_request("POST", endpoint_);
        r.headers.emplace_back("Content-Type", "application/json");
        r.headers.emplace_back("Accept", "application/json, text/event-stream");
        add_configured_headers(r, options_);
        r.body = message;
        // The POST itself uses the client-wide time-out; a call's own timeout_ms applies only to
        // waiting for the reply on the stream.
        r.timeout_ms = static_cast<std::uint32_t>(options_.timeout_ms);
        r.cancel = cancel;
        auto response = vesko::http::request(r);
        if (!response) return unexpected(http_failure(response.error()));
        // A 2xx status only means the message was accepted; the JSON-RPC answer itself arrives
        // later on the event stream.
        if (response->status < 200 || response->status > 299) {
            return unexpected("mcp: http status " + std::to_string(response->status));
        }
        return {};
    }

    Expected<std::string, std::string> request(std::int32_t id, std::string_view method, std::string_view params,
                                               std::int32_t timeout_ms,
                                               const std::shared_ptr<std::atomic<bool>>& cancel = nullptr) {
        // The lock is held through both the POST and the wait on the stream, so only one request
        // runs at a time, and only one thread ever reads the stream.
        std::lock_guard lock(mutex_);
        if (closed_ || !stream_) return unexpected(std::string("mcp: session closed"));
        // A server that went away ended the stream: its endpoint is stale.
        if (stream_->status() != vesko::http::StreamStatus::streaming) {
            return unexpected(std::string("mcp: SSE stream closed"));
        }
        auto text = encode_request(std::to_string(id), method, params);
        if (!text) return unexpected(std::string("mcp: encode failed: ") + rpc_status_name(text.error()));
        if (auto p = post(*text, cancel); !p) return unexpected(p.error());
        // Events for other ids that arrive while waiting are dropped, which is safe only because
        // no other request is in flight.
        return await_sse_response(*stream_, id, timeout_ms > 0 ? timeout_ms : options_.timeout_ms, cancel.get());
    }

    RemoteOptions options_;
    std::string endpoint_;
    std::unique_ptr<vesko::http::SseStream> stream_;
    std::vector<ToolInfo> tools_;
    std::int32_t next_id_ = 1;
    bool closed_ = false;
    std::mutex mutex_;
};

}  // namespace

// A non-SSE body goes straight to read_response. In an SSE body every non-empty data field is
// tried in order; a later matching answer replaces an earlier one, and an error is reported only
// when no answer was found.
Expected<std::string, std::string> read_response_body(std::string_view body, std::string_view content_type,
                                                      std::int32_t expected_id) {
    if (content_type.find("text/event-stream") == std::string_view::npos) return read_response(body, expected_id);
    std::optional<std::string> answer;
    std::string last_error;
    vesko::http::SseParser parser;
    parser.feed(body, [&](vesko::http::SseEvent&& ev) {
        if (ev.data.empty()) return;
        auto r = read_response(ev.data, expected_id);
        if (r) answer = std::move(*r);
        else last_error = r.error();
    });
    if (answer) return *answer;
    if (!last_error.empty()) return unexpected(last_error);
    return unexpected(std::string("mcp: no JSON-RPC response in SSE"));
}

// Polls the stream in slices until the deadline. When cancel is given, a slice is at most 100 ms,
// so a set flag is noticed within about that time; without it a slice lasts up to a second.
Expected<std::string, std::string> await_sse_response(vesko::http::SseStream& stream, std::int32_t expected_id,
                                                      std::int32_t timeout_ms, const std::atomic<bool>* cancel) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (cancel && cancel->load()) return unexpected(std::string(kCallCancelled));
        auto ev = stream.next_event(std::min<std::int64_t>(remaining_slice(deadline), cancel ? 100 : 1000));
        if (!ev) {
            if (stream.status() != vesko::http::StreamStatus::streaming) {
                return unexpected(std::string("mcp: SSE stream closed"));
            }
            continue;
        }
        // An event with no name counts as "message"; any other named event is skipped.
        if (!ev->event.empty() && ev->event != "message") continue;
        if (ev->data.empty()) continue;
        auto m = decode_message(ev->data);
        // Messages that do not decode, server requests, notifications and responses to other ids
        // are all skipped, and the wait goes on.
        if (!m || m->kind != RpcKind::response || !response_id_matches(*m, expected_id)) continue;
        return response_outcome(*m);
    }
    return unexpected(std::string("mcp: timeout waiting for SSE response"));
}

// Events other than a non-empty "endpoint" are ignored. When the stream ends, an HTTP status of 0
// or 2xx means it closed after connecting, while any other status reports the failed connect.
Expected<std::string, std::string> wait_for_endpoint(vesko::http::SseStream& stream, std::int32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (Clock::now() >= deadline) return unexpected(std::string("mcp: timeout waiting for endpoint event"));
        auto ev = stream.next_event(remaining_slice(deadline));
        if (ev && ev->event == "endpoint" && !ev->data.empty()) return ev->data;
        if (stream.status() != vesko::http::StreamStatus::streaming) {
            const std::int32_t status = stream.http_status();
            if (status == 0 || (status >= 200 && status <= 299)) return unexpected(std::string("mcp: SSE stream closed"));
            return unexpected("mcp: SSE connect status " + std::to_string(status));
        }
    }
}

std::string resolve_endpoint(std::string_view base_url, std::string_view data) {
    std::string d;
    // CR and LF are removed anywhere in the data, and then the ends are trimmed of spaces and
    // tabs.
    for (char c : data)
        if (c != '\r' && c != '\n') d += c;
    const auto first = d.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    d = d.substr(first, d.find_last_not_of(" \t") - first + 1);
    if (d.rfind("http://", 0) == 0 || d.rfind("https://", 0) == 0) return d;
    const auto sep = base_url.find("://");
    // Without "://" in the base there is no origin to join, so the trimmed data comes back as it
    // is.
    if (base_url.size() < 3 || sep == std::string_view::npos) return d;
    const auto slash = base_url.find('/', sep + 3);
    const std::string origin(base_url.substr(0, slash));
    if (d.front() == '/') return origin + d;
    std::string path = slash == std::string_view::npos ? "/" : std::string(base_url.substr(slash));
    // Keeps the path up to and including its last slash, so the base's last segment is replaced by
    // the relative data.
    path = path.substr(0, path.rfind('/') + 1);
    return origin + path + d;
}

// The client is handed back only after connect succeeds; on failure it is destroyed here, and its
// destructor closes it.
Expected<std::unique_ptr<Client>, std::string> connect_http(const RemoteOptions& options) {
    if (auto ok = check_server_url(options); !ok) return unexpected(ok.error());
    auto client = std::make_unique<HttpClient>(options);
    if (auto c = client->connect(); !c) return unexpected(c.error());
    return std::unique_ptr<Client>(std::move(client));
}

// As with connect_http, a failed connect destroys the client, which closes any stream it opened.
Expected<std::unique_ptr<Client>, std::string> connect_sse(const RemoteOptions& options) {
    if (auto ok = check_server_url(options); !ok) return unexpected(ok.error());
    auto client = std::make_unique<SseClient>(options);
    if (auto c = client->connect(); !c) return unexpected(c.error());
    return std::unique_ptr<Client>(std::move(client));
}

}  // namespace vesko::mcp_client
