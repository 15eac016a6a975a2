// The HTTP client of the system, over libcurl.
//
// vesko::http::request performs one blocking exchange on the caller's thread
// with an easy handle leased from a process-wide pool (at most 8 idle handles,
// kept so that connections, DNS entries and TLS sessions are reused). Any
// number of threads may call it at once. Every HTTP status comes back as a
// Response (judging 4xx/5xx is the caller's business); only exchanges that got
// no reply, or were refused before sending, come back as an Error. It never
// throws for transport failures.
//
// Streaming requests use the same Request record through vesko::http::SseStream
// (sse_stream.hpp). The libcurl-level helpers shared by both (initialisation,
// pool, share handle, TLS options, the address policy) are in http_curl.hpp.
//
// Only http and https URLs are accepted, for the first request and every
// redirect; anything else is invalid_url.
#pragma once

#include <atomic>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace vesko::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One exchange; callers fill it field by field after default construction.
struct Request {
    std::string method;                         // "GET", "POST", ...; callers always set it
    std::string url;                            // absolute http or https URL
    HeaderList headers;                         // request headers, in order
    std::string body;                           // request body bytes
    std::uint32_t connect_timeout_ms = 30000;   // 0 leaves libcurl's default
    std::uint32_t timeout_ms = 0;               // whole exchange; 0 = none
    std::uint32_t first_byte_timeout_ms = 0;    // streams only: until the first body byte; 0 = none
    std::uint32_t idle_timeout_ms = 0;          // streams only: between body bytes; 0 = none
    std::uint64_t max_response_bytes = 0;       // one-shot body cap; 0 = unlimited
    std::int32_t max_redirects = 5;             // redirects followed; 0 (or less) disables following
    bool verify_tls = true;                     // verify certificate and host name
    bool block_private_addresses = false;       // apply the destination address policy
    bool allow_loopback = false;                // loopback passes the policy (nothing else does)
    bool raw_stream = false;                    // streams only: body chunks as events, no SSE parsing
    std::string proxy;                          // proxy URL; empty = no proxy at all (env ignored)
    std::string proxy_username;
    std::string proxy_password;
    std::uint32_t proxy_auth = 0;               // bits: 1 Basic, 2 Digest, 4 NTLM, 8 Negotiate; 0 = default
    std::string ca_pem;                         // trusted CAs instead of the system store
    std::string client_cert_pem;
    std::string client_key_pem;
    std::string client_key_password;
    // Once set (from any thread), the exchange ends within about a second
    // with aborted_by_caller. Empty: nothing ends it but its time limits.
    std::shared_ptr<std::atomic<bool>> cancel;
};

// A completed exchange, whatever its HTTP status.
struct Response {
    std::int32_t status = 0;        // status of the last response; 0 when none
    HeaderList headers;             // headers of the last response only
    std::string body;               // body of the last response, decoded
    std::int32_t redirect_count = 0;
    std::string effective_url;      // URL of the last request

    // Value of the first header with that name (any case); "" when absent.
    std::string header(std::string_view name) const;
};

enum class Error : std::uint8_t {
    ok = 0,
    invalid_url = 1,
    dns_failure = 2,
    connect_failure = 3,      // also: refused by the address policy
    tls_failure = 4,
    send_failure = 5,
    recv_failure = 6,
    timeout = 7,
    too_many_redirects = 8,
    body_too_large = 9,
    aborted_by_caller = 10,
    curl_init_failure = 11,
    invalid_header = 12,
    serialize_error = 13,
    event_too_large = 14,  // streams: one event passed SseParser::kMaxEventBytes
};

// "ok", "invalid_url", ..., "serialize_error", "event_too_large"; "unknown" for any other value.
std::string_view error_name(Error e) noexcept;

// One blocking exchange. See the header comment.
Expected<Response, Error> request(const Request& req);

// A libcurl write callback that accepts and drops a response body (for callers
// that drive their own easy handles, such as the OTLP exporters).
std::size_t discard_body(char* data, std::size_t size, std::size_t count, void* user) noexcept;

// True when a header name or value would break the request framing: an empty
// name, a name holding ':', CR, LF or NUL, or a value holding CR, LF or NUL.
bool header_forbidden(std::string_view name, std::string_view value) noexcept;

}  // namespace vesko::http
