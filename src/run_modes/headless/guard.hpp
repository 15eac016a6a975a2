// The guard in front of every route of the headless API. A request passes
// only when its Host header names the bound address and port (the loopback
// names, the bound address itself, or on a wildcard bind an IP literal: a
// page of another site whose name resolves to this machine is refused, so
// DNS rebinding reaches nothing), its Origin, when present, is on an explicit
// allow-list, and it carries the bearer token, compared in constant time.
// Browser pre-flights of allowed origins are answered here without a token.
// Every answer carries no-store and nosniff.
//
// Pure functions over the Policy and the request; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "run_modes/http_server/http_server.hpp"

namespace vesko::headless {

using HeaderMap = std::unordered_map<std::string, std::string>;

struct Policy {
    std::string host = "127.0.0.1";  // the bound host, without brackets
    std::uint16_t port = 0;          // the bound port; set before the first request
    std::string token;               // empty: every request is refused
    std::vector<std::string> allowed_origins;  // normalised, no duplicates

    bool host_allowed(std::string_view host_header) const;
};

// A route handler: no value when no route matched.
using RouteHandler = std::function<std::optional<vesko::http_server::Response>(const vesko::http_server::Request&)>;

// The final answer of the guard, or nothing to let the request through with
// `extra` (the security and CORS headers) to be merged into its response.
std::optional<vesko::http_server::Response> check_request(const Policy& policy,
                                                          const vesko::http_server::Request& request,
                                                          HeaderMap& extra);

// The guard, then the routes; route exceptions become 500 {"error":"internal"}
// with one line on standard error, no route 404 {"error":"not found"}. The
// policy is held by reference and must outlive the handler.
vesko::http_server::Handler make_guarded_handler(const Policy& policy, RouteHandler routes);

// "scheme://host[:port]" lower-cased, the port without leading zeros, one
// trailing "/" dropped; nothing for "null", paths, queries, fragments, user
// information, bad hosts and ports above 65535.
std::optional<std::string> normalize_origin(std::string_view origin);

// The token of "Bearer <token>" (scheme in any case, spaces around); nothing
// for another scheme, no token, or more than one word after the scheme.
std::optional<std::string> parse_bearer(std::string_view authorization);

// "127.0.0.1", "localhost", "::1" or "[::1]", ignoring ASCII case.
bool is_loopback_host(std::string_view host);
bool is_ipv4_literal(std::string_view text);
bool is_ipv6_literal(std::string_view text);

// True when both are equal; the time taken depends only on the lengths.
bool tokens_equal(std::string_view expected, std::string_view presented);

void add_security_headers(HeaderMap& headers);
vesko::http_server::Response with_security_headers(vesko::http_server::Response response);
void add_cors_headers(HeaderMap& headers, const std::string& origin);

}  // namespace vesko::headless
