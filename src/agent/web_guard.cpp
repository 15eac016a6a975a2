#include "agent/web_guard.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/address_policy.hpp"
#include "perm/matchers.hpp"

namespace vesko_agent {

namespace {

// The 24- and 23-character metadata host names of Google Cloud and Azure.
constexpr std::string_view kGoogleMetadata = "metadata.google.internal";
constexpr std::string_view kAzureMetadata = "metadata.azure.internal";

// One part of a numbers-and-dots IPv4 text: decimal, 0x hex or 0 octal.
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty()) return std::uint64_t{0};  // "0x" alone reads as 0
    } else if (part.size() > 1 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFULL) return std::nullopt;
    }
    return value;
}

// The address of a host text in the forms the resolver reads as IPv4
// ("a.b.c.d", "a.b.c", "a.b", "a"); nothing for a name.
std::optional<std::uint32_t> numeric_ipv4(std::string_view host) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const auto part = ipv4_part(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
        if (!part) return std::nullopt;
        parts.push_back(*part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
        if (parts.size() == 4) return std::nullopt;
    }
    std::uint64_t address = 0;
    const std::size_t n = parts.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (parts[i] > 255) return std::nullopt;
        address |= parts[i] << (8 * (3 - i));
    }
    const std::uint64_t last_max = n == 1 ? 0xFFFFFFFFULL : n == 2 ? 0xFFFFFFULL : n == 3 ? 0xFFFFULL : 0xFFULL;
    if (parts[n - 1] > last_max) return std::nullopt;
    address |= parts[n - 1];
    return static_cast<std::uint32_t>(address);
}

// The host as the URL text spells it: the authority after "://" up to the
// first "/", "?" or "#", without what precedes its last "@" and without the
// port. `bracketed` tells an IPv6 literal in brackets.
std::string text_host(std::string_view url, bool& bracketed) {
    const std::size_t scheme = url.find("://");
    std::string_view authority = url.substr(scheme + 3);
    const std::size_t end = authority.find_first_of("/?#");
    if (end != std::string_view::npos) authority = authority.substr(0, end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view host;
    bracketed = false;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close != std::string_view::npos) {
            host = authority.substr(1, close - 1);
            bracketed = true;
        } else {
            host = authority;
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
    }
    std::string h = vesko::text::ascii_lower(host);
    // The resolver accepts one trailing dot ("localhost.").
    if (!bracketed && h.size() > 1 && h.back() == '.') h.pop_back();
    return h;
}

bool blocked_host(const std::string& h, bool bracketed) {
    if (h.empty()) return true;
    if (h == "localhost") return true;
    if (h.ends_with(".localhost") || h.ends_with(".local")) return true;
    if (h == "::1") return true;
    if (h.rfind("fc", 0) == 0 || h.rfind("fd", 0) == 0) {
        // Unique-local IPv6 (fc00::/7) only: a name that begins with these
        // letters is no address.
        if (bracketed || h.find(':') != std::string::npos) return true;
    }
    if (h.rfind("fe80:", 0) == 0) return true;
    if (h == kGoogleMetadata || h == kAzureMetadata) return true;
    if (bracketed || h.find(':') != std::string::npos) {
        // Any IPv6 literal: the address policy decides (mapped and compatible
        // IPv4 forms are judged by the IPv4 rules). A zone suffix is dropped.
        const std::size_t zone = h.find('%');
        return !vesko::http::address_text_allowed(h.substr(0, zone), false);
    }
    if (const auto v4 = numeric_ipv4(h)) return !vesko::http::ipv4_allowed(*v4, false);
    return false;
}

}  // namespace

bool is_blocked_destination(std::string_view url) {
    if (url.size() <= 2) return true;
    if (url.find("://") == std::string_view::npos) return true;
    bool bracketed = false;
    if (blocked_host(text_host(url, bracketed), bracketed)) return true;
    // The host libcurl really connects to: it decodes "%31%32%37.0.0.1",
    // reads "http:///127.0.0.1/" as that host, and ends user information at
    // the first "@"; a URL it refuses is refused here too.
    const std::optional<std::string> connected = vesko::perm::url_host(url);
    if (!connected) return true;
    return blocked_host(*connected, connected->find(':') != std::string::npos);
}

}  // namespace vesko_agent
