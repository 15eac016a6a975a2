/*
 * Decides from the URL text alone whether a remote server address is refused, and reduces a URL to
 * its origin. is_blocked_url takes the host, refuses metadata and ".local" names outright, and
 * then lets judge_numeric place a numeric host in an address range. The caller's UrlPolicy turns
 * loopback and private ranges into a verdict. Hosts that are names fall through to the
 * loopback-URL check.
 */
#include "mcp/url_policy.hpp"

#include "base/address_policy.hpp"
#include "base/text.hpp"
#include "perm/matchers.hpp"
#include "query/loopback_url.hpp"

namespace vesko::mcp_client {

namespace {

// name means the host parsed as neither IPv4 nor IPv6, so the caller has to judge it as text.
enum class Verdict { name, blocked, loopback, private_range, allowed };

Verdict judge_numeric(const std::string& host) {
    using vesko::http::AddressClass;
    AddressClass cls;
    if (const auto v4 = vesko::http::parse_ipv4_any_notation(host)) {
        // Metadata addresses are checked before classification, so no policy flag can let them
        // through.
        if (vesko::http::is_metadata_ipv4(*v4)) return Verdict::blocked;
        cls = vesko::http::classify_ipv4(*v4);
    } else if (const auto v6 = vesko::http::parse_ipv6_literal(host)) {
        if (vesko::http::is_metadata_ipv6(*v6)) return Verdict::blocked;
        cls = vesko::http::classify_ipv6(*v6);
    } else {
        return Verdict::name;
    }
    switch (cls) {
        case AddressClass::loopback: return Verdict::loopback;
        case AddressClass::unspecified:
        case AddressClass::private_network:
        case AddressClass::shared_space:
        case AddressClass::link_local:
        case AddressClass::site_local: return Verdict::private_range;
        default: return Verdict::allowed;
    }
}

}  // namespace

bool is_blocked_url(std::string_view url, UrlPolicy policy) {
    const auto found = vesko::perm::url_host(url);
    // A URL with no host, or an empty one, counts as blocked rather than allowed.
    if (!found || found->empty()) return true;
    const std::string& host = *found;
    // Instance-metadata names (Google Cloud, Azure) and multicast-DNS names.
    if (host == "metadata.google.internal" || host == "metadata.azure.internal") return true;
    if (host.ends_with(".local")) return true;
    switch (judge_numeric(host)) {
        case Verdict::blocked: return true;
        case Verdict::loopback: return !policy.allow_loopback;
        case Verdict::private_range: return !policy.allow_private;
        case Verdict::allowed: return false;
        case Verdict::name: break;
    }
    // A name host is refused only when is_loopback_url matches it and loopback is not allowed;
    // every other name passes.
    if (is_loopback_url(url)) return !policy.allow_loopback;
    return false;
}

std::string url_origin(std::string_view url) {
    const auto sep = url.find("://");
    const auto host = vesko::perm::url_host(url);
    if (sep == std::string_view::npos || !host || host->empty()) return {};
    const std::string scheme = vesko::text::ascii_lower(url.substr(0, sep));
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Everything up to the last '@' is user info and is dropped.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string port;
    const auto close = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        port = std::string(authority.substr(colon + 1));
    }
    // An unknown scheme without a port leaves the port empty, and the origin then ends in ':'.
    if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    const bool v6 = host->find(':') != std::string::npos;
    return scheme + "://" + (v6 ? "[" + *host + "]" : *host) + ":" + port;
}

}  // namespace vesko::mcp_client
