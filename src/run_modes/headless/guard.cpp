/*
 * Guards the --serve HTTP endpoint: every request passes check_request before its route runs. The
 * checks go in a fixed order. First the Host header is held against the policy's bound host and
 * port. Then the Origin is held against the allowed list, with CORS preflights answered here.
 * Last, a bearer token is compared with policy.token. make_guarded_handler wraps the routes, so
 * refusals, route misses and route exceptions all come back as JSON errors. The security and CORS
 * headers gathered by check_request are added to every routed response.
 */
#include "run_modes/headless/guard.hpp"

#include <cstdio>
#include <exception>

#include "base/text.hpp"

namespace vesko::headless {

using vesko::http_server::json_error_response;
using vesko::http_server::Request;
using vesko::http_server::Response;

namespace {

std::string lower(std::string_view s) { return vesko::text::ascii_lower(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 1 to 5 decimal digits with their value; nothing otherwise.
std::optional<std::uint32_t> parse_port_digits(std::string_view s) {
    // More than five digits is refused before the sum can overflow. The value itself is not
    // range-checked here, so 99999 passes and callers compare it.
    if (s.empty() || s.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (const char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

// Groups of an IPv6 text without "::": 1 to 4 hex digits between single
// colons; a trailing IPv4 literal counts as two groups when allowed.
bool count_ipv6_groups(std::string_view part, bool allow_ipv4_tail, int& groups) {
    groups = 0;
    if (part.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = part.find(':', start);
        const std::string_view group_text =
            part.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        const bool last = colon == std::string_view::npos;
        // Only the last group may be dotted, and only where the caller allows an IPv4 tail.
        if (last && allow_ipv4_tail && group_text.find('.') != std::string_view::npos) {
            if (!is_ipv4_literal(group_text)) return false;
            groups += 2;
            return true;
        }
        // A stray colon leaves an empty group, as in "1:", and is refused.
        if (group_text.empty() || group_text.size() > 4) return false;
        for (const char c : group_text) {
            if (!is_hex(c)) return false;
        }
        ++groups;
        if (last) return true;
        start = colon + 1;
    }
}

void set_header(HeaderMap& headers, const std::string& name, const std::string& value) { headers[name] = value; }

Response refusal(int status, std::string_view code, std::string_view reason) {
    return with_security_headers(json_error_response(status, code, reason));
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    const std::string h = lower(host);
    // The bracketed form also matches a bound host written as "[::1]".
    return h == "127.0.0.1" || h == "localhost" || h == "::1" || h == "[::1]";
}

bool is_ipv4_literal(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3) return false;
        for (const char c : part) {
            if (!is_digit(c)) return false;
        }
        if (part.size() > 1 && part[0] == '0') return false;
        int v = 0;
        for (const char c : part) v = v * 10 + (c - '0');
        if (v > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Anything but exactly four parts, such as "1.2.3" or "1.2.3.4.5", fails here.
    return parts == 4;
}

bool is_ipv6_literal(std::string_view text) {
    if (text.empty()) return false;
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        int groups = 0;
        return count_ipv6_groups(text, true, groups) && groups == 8;
    }
    // A second "::" would make the group count ambiguous and is refused.
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    int left = 0;
    int right = 0;
    if (!count_ipv6_groups(text.substr(0, gap), false, left)) return false;
    if (!count_ipv6_groups(text.substr(gap + 2), true, right)) return false;
    // "::" stands for at least one zero group, so the explicit groups must total fewer than 8;
    // "fe80::1" has 1 + 1 = 2.
    return left + right < 8;
}

// Checks a Host header value. A port, when present, must equal the policy's port exactly.
bool Policy::host_allowed(std::string_view value) const {
    if (value.empty()) return false;
    std::string_view host_part;
    std::optional<std::string_view> port_part;
    bool bracketed = false;
    // A bracketed IPv6 host: anything after "]" must be ":port".
    if (value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return false;
        bracketed = true;
        host_part = value.substr(1, close - 1);
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port_part = rest.substr(1);
        }
    } else {
        const std::size_t first = value.find(':');
        // Exactly one colon means host:port. An unbracketed value with several colons is taken
        // whole as the host, with no port.
        if (first != std::string_view::npos && value.find(':', first + 1) == std::string_view::npos) {
            host_part = value.substr(0, first);
            port_part = value.substr(first + 1);
        } else {
            host_part = value;
        }
    }
    if (port_part) {
        const auto p = parse_port_digits(*port_part);
        if (!p || *p != port) return false;
    }
    if (host_part.empty()) return false;
    const std::string h = lower(host_part);
    // Loopback names pass whatever host the server is bound to.
    if (h == "127.0.0.1" || h == "localhost" || h == "::1") return true;

    std::string_view bound = host;
    if (bound.size() >= 2 && bound.front() == '[' && bound.back() == ']') bound = bound.substr(1, bound.size() - 2);
    const std::string b = lower(bound);
    // Bound to a wildcard address, any IP literal of the matching family passes, IPv6 only when
    // bracketed. A name never passes here, so a DNS name pointing at the server is refused.
    if (b == "0.0.0.0" || b == "::") return bracketed ? is_ipv6_literal(h) : is_ipv4_literal(h);
    // Bound to loopback, only the loopback names checked above pass.
    if (is_loopback_host(host)) return false;
    return h == b;
}

std::optional<std::string> normalize_origin(std::string_view origin) {
    // The "null" origin, in any letter case, is never allowed.
    if (lower(origin) == "null") return std::nullopt;
    const std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string_view scheme = origin.substr(0, sep);
    if (!is_alpha(scheme.front())) return std::nullopt;
    for (const char c : scheme) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    std::string_view authority = origin.substr(sep + 3);
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    if (authority.empty()) return std::nullopt;
    // A path, query, fragment or userinfo means the text is more than an origin.
    if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;

    std::string_view host_part;
    std::string_view rest;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        for (const char c : authority.substr(1, close - 1)) {
            if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
        }
        // The brackets are kept in the normalised host.
        host_part = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        host_part = authority.substr(0, colon);
        if (host_part.empty()) return std::nullopt;
        for (const char c : host_part) {
            if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~') return std::nullopt;
        }
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    std::string port;
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        const auto p = parse_port_digits(rest.substr(1));
        // The digit parse allows up to 99999, so the port range is checked here.
        if (!p || *p > 65535) return std::nullopt;
        port = ":" + std::to_string(*p);
    }
    return lower(scheme) + "://" + lower(host_part) + port;
}

std::optional<std::string> parse_bearer(std::string_view value) {
    // Spaces and tabs around the value are trimmed, the scheme matches in any case, and spaces may
    // follow it: "  bearer  abc " gives "abc". Only a space separates scheme and token, so
    // "Bearer<tab>abc" is refused.
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (lower(value.substr(0, space)) != "bearer") return std::nullopt;
    const std::size_t start = value.find_first_not_of(' ', space);
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view token = value.substr(start);
    // A token with inner whitespace, like "Bearer a b", is refused.
    if (token.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    return std::string(token);
}

bool tokens_equal(std::string_view expected, std::string_view presented) {
    // An empty expected token matches nothing, so an empty policy token refuses every request.
    // Different lengths never match.
    if (expected.empty() || expected.size() != presented.size()) return false;
    // Differences are ORed over every byte, so the loop's time does not depend on where the first
    // mismatch lies.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        diff |= static_cast<unsigned char>(expected[i] ^ presented[i]);
    }
    return diff == 0;
}

void add_security_headers(HeaderMap& headers) {
    set_header(headers, "Cache-Control", "no-store");
    set_header(headers, "X-Content-Type-Options", "nosniff");
}

Response with_security_headers(Response response) {
    add_security_headers(response.headers);
    return response;
}

void add_cors_headers(HeaderMap& headers, const std::string& origin) {
    set_header(headers, "Access-Control-Allow-Origin", origin);
    set_header(headers, "Vary", "Origin");
}

std::optional<Response> check_request(const Policy& policy, const Request& request, HeaderMap& extra) {
    // extra is cleared first, so headers from an earlier call never leak into this one.
    extra.clear();
    // The Host check comes first, before any Origin or token is looked at.
    if (!policy.host_allowed(request.header("host"))) return refusal(403, "forbidden", "host");

    const auto origin_it = request.headers.find("origin");
    const bool has_origin = origin_it != request.headers.end();
    std::optional<std::string> origin;
    bool origin_allowed = false;
    // An origin that does not normalise stays disallowed. The list is compared with the normalised
    // form, so entries must be stored normalised to match.
    if (has_origin) {
        origin = normalize_origin(origin_it->second);
        if (origin) {
            for (const auto& allowed : policy.allowed_origins) {
                if (allowed == *origin) origin_allowed = true;
            }
        }
    }

    // A preflight needs an allowed origin but no token. origin holds a value here, since
    // origin_allowed implies it.
    if (request.method == "OPTIONS") {
        if (!origin_allowed) return refusal(403, "forbidden", "origin");
        Response r;
        r.status = 204;
        r.content_type = "application/json; charset=utf-8";
        add_security_headers(r.headers);
        add_cors_headers(r.headers, *origin);
        r.headers["Access-Control-Allow-Methods"] = "GET, POST";
        r.headers["Access-Control-Allow-Headers"] = "authorization, content-type";
        r.headers["Access-Control-Max-Age"] = "600";
        return r;
    }
    // A request without an Origin header, such as one from a non-browser client, skips this check;
    // a present but unlisted origin is refused.
    if (has_origin && !origin_allowed) return refusal(403, "forbidden", "origin");

    const auto presented = parse_bearer(request.header("authorization"));
    if (!presented || !tokens_equal(policy.token, *presented)) {
        Response r = refusal(401, "unauthorized", "");
        r.headers["WWW-Authenticate"] = "Bearer realm=\"vesko\"";
        // An allowed origin also gets CORS headers on the 401, so its page can read the refusal.
        if (origin_allowed) add_cors_headers(r.headers, *origin);
        return r;
    }
    add_security_headers(extra);
    if (origin_allowed) add_cors_headers(extra, *origin);
    return std::nullopt;
}

vesko::http_server::Handler make_guarded_handler(const Policy& policy, RouteHandler routes) {
    // policy is captured by reference and must outlive the returned handler; routes is moved in.
    return [&policy, routes = std::move(routes)](const Request& request) -> Response {
        HeaderMap extra;
        if (auto refused = check_request(policy, request, extra)) return std::move(*refused);
        std::optional<Response> routed;
        try {
            routed = routes(request);
            // A route that returns nothing becomes a 404.
            if (!routed) routed = json_error_response(404, "not found", "");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vesko: --serve route error: %s\n", e.what());
            // The exception text goes only to standard error; the client gets a bare 500.
            routed = json_error_response(500, "internal", "");
        } catch (...) {
            std::fprintf(stderr, "vesko: --serve route error: unknown exception\n");
            routed = json_error_response(500, "internal", "");
        }
        // extra holds the security and CORS headers set by check_request; they overwrite
        // same-named headers the route set, including on 404 and 500.
        for (const auto& [name, value] : extra) routed->headers[name] = value;
        return std::move(*routed);
    };
}

}  // namespace vesko::headless
