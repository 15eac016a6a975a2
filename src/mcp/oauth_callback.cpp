// The one-shot HTTP/1.1 server on 127.0.0.1 that the browser is redirected to
// at the end of an OAuth login.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "mcp/oauth.hpp"
#include "os/net.hpp"

namespace vesko::mcp_oauth {

namespace {

using Clock = std::chrono::steady_clock;

// Reading one accepted connection never takes longer than this (or than the
// time left), so a local client that connects and sends nothing cannot hold
// the login.
constexpr int kConnectionReadMs = 5000;

// Each page goes out in a response that carries its byte length and "Connection: close", so the
// browser expects nothing more on that socket.
constexpr std::string_view kCompletePage =
    "<html><body><h3>Authorization complete.</h3>You can close this window and return to the terminal.</body></html>";
constexpr std::string_view kFailedPage =
    "<html><body><h3>Authorization failed.</h3>You can close this window.</body></html>";
constexpr std::string_view kStateMismatchPage = "<html><body><h3>State mismatch.</h3></body></html>";
constexpr std::string_view kMissingCodePage = "<html><body><h3>Missing code.</h3></body></html>";

// Value of one hex digit in either case, and -1 for any other character, so percent_decode can
// tell a valid escape from a stray '%'.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Negative once the deadline has passed; every caller treats zero or less as no time left.
long remaining_ms(Clock::time_point deadline) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// Reads the request head: up to "\r\n\r\n", 64 reads of 4096 bytes at most,
// within `budget_ms`.
std::string read_request(os::NativeSocket fd, long budget_ms) {
    // A negative budget is clamped to zero, so the loop stops at its first time check without
    // waiting on the socket.
    const auto until = Clock::now() + std::chrono::milliseconds(std::max(0L, budget_ms));
    std::string data;
    for (int reads = 0; reads < 64; ++reads) {
        // The end of the head is looked for before every read, so a head that arrived whole in one
        // read ends the loop; the 64-read bound caps the head at 64 × 4096 = 262144 bytes.
        if (data.size() >= 4 && data.find("\r\n\r\n") != std::string::npos) break;
        const long left = remaining_ms(until);
        if (left <= 0) break;
        // A timed-out or failed wait, and a closed or failed receive, both end the read with
        // whatever bytes have arrived so far.
        if (os::wait_readable(fd, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        const std::int64_t n = os::receive_some(fd, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

}  // namespace

LoopbackListener::LoopbackListener() {
    std::uint16_t port = 0;
    const os::NativeSocket fd = os::listen_on_loopback(4, port);
    // On failure fd_ stays invalid and port_ stays 0, which wait_for_callback reports as a bind
    // failure.
    if (fd == os::kInvalidSocket) return;
    fd_ = fd;
    port_ = port;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
    os::close_socket(fd_);
    // Resetting fd_ means a later close, such as the destructor's after an explicit close, passes
    // the invalid socket rather than the old one.
    fd_ = os::kInvalidSocket;
}

void send_html_response(os::NativeSocket fd, std::string_view status, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: text/html\r\nContent-Length: ";
    // Content-Length counts bytes of the body, e.g. 9 for "not found".
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    os::send_some(fd, out.data(), out.size());
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A '%' needs two more characters after it: "%41" (i = 0, 2 < 3) decodes to 'A', while
        // "%4g" fails the hex test and is copied unchanged, character by character.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
            out.push_back(c);
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

CallbackResult wait_for_callback(LoopbackListener& listener, std::string_view expected_state,
                                 std::uint32_t timeout_ms) {
    if (listener.port() == 0 || listener.fd() == os::kInvalidSocket) return {{}, "callback server failed to bind"};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (Clock::now() >= deadline) return {{}, "timed out waiting for the browser callback"};
        // Polling in 200 ms steps keeps the deadline check running while nobody connects; a
        // timeout or a wait error both loop back to it.
        if (os::wait_readable(listener.fd(), 200) <= 0) continue;
        const os::NativeSocket conn = os::accept_connection(listener.fd());
        if (conn == os::kInvalidSocket) continue;
        // Each connection gets at most 5000 ms and never more than the time left before the
        // deadline.
        const std::string request = read_request(conn, std::min<long>(kConnectionReadMs, remaining_ms(deadline)));
        const auto eol = request.find("\r\n");
        const std::string line = request.substr(0, eol);
        // "GET /callback" is 13 characters; any other request, an empty one included, gets a 404
        // and the wait continues.
        if (line.size() < 13 || line.rfind("GET /callback", 0) != 0) {
            send_html_response(conn, "404 Not Found", "not found");
            os::close_socket(conn);
            continue;
        }
        std::string query;
        // For "GET /callback?code=a&state=b HTTP/1.1" the query is "code=a&state=b".
        if (const auto q = line.find('?'); q != std::string::npos) {
            const auto space = line.find(' ', q + 1);
            query = line.substr(q + 1, space == std::string::npos ? std::string::npos : space - q - 1);
        }
        std::string code, state, error;
        std::size_t start = 0;
        // Parts without '=' are skipped, and a repeated name keeps its last value; an empty query
        // is scanned as one empty part.
        while (start <= query.size()) {
            const auto amp = query.find('&', start);
            const std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            if (const auto eq = part.find('='); eq != std::string::npos) {
                const std::string name = part.substr(0, eq);
                const std::string value = percent_decode(std::string_view(part).substr(eq + 1));
                if (name == "code") code = value;
                else if (name == "state") state = value;
                else if (name == "error") error = value;
            }
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
        CallbackResult result;
        // The provider's error is checked before the state, and the state before the code, so a
        // denial is reported even when its state is wrong.
        if (!error.empty()) {
            send_html_response(conn, "200 OK", kFailedPage);
            result.error = "provider returned error: " + error;
        } else if (state != expected_state) {
            send_html_response(conn, "400 Bad Request", kStateMismatchPage);
            result.error = "state mismatch";
        } else if (code.empty()) {
            send_html_response(conn, "400 Bad Request", kMissingCodePage);
            result.error = "missing authorization code";
        } else {
            send_html_response(conn, "200 OK", kCompletePage);
            result.code = code;
        }
        os::close_socket(conn);
        // Any request for /callback ends the wait, a failed one included; only a result with a
        // non-empty code and no error is a success.
        return result;
    }
}

}  // namespace vesko::mcp_oauth
