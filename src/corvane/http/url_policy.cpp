/*
 * Applies a UrlPolicy to URL text and to numeric peer addresses, and classifies host texts as
 * loopback, link-local, private or metadata. Hosts are lowercased and stripped of one trailing dot
 * before any comparison. check_url_policy runs its steps in a fixed order: parse, file scheme,
 * allow list, deny list, then the class rules, with the first refusal naming the reason. The class
 * tests pair a loose dotted-quad reading with the numeric classification of the address helpers,
 * and connect_refusal applies the same classes to an address already resolved.
 */
#include "corvane/http/url_policy.hpp"

#include <array>
#include <optional>

#include <boost/url/parse.hpp>

#include "base/address_policy.hpp"

namespace corvane {

namespace {

using vesko::http::AddressClass;

// ASCII only: bytes outside A-Z, UTF-8 included, pass unchanged, and no locale is involved.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Host names are case-insensitive and "name." is "name": compare in one form.
std::string normalise_host(std::string_view host) {
    std::string out = lower_ascii(host);
    // Removes one dot only, so "host.." becomes "host.".
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// Dotted quad with parts of one to three digits and no range check
// ("127.999.0.1"), the text form the rules were first written for.
std::optional<std::array<int, 4>> loose_dotted_quad(std::string_view host) {
    std::array<int, 4> parts{};
    std::size_t part = 0, digits = 0;
    int value = 0;
    for (char c : host) {
        if (c >= '0' && c <= '9') {
            if (++digits > 3) return std::nullopt;
            value = value * 10 + (c - '0');
        } else if (c == '.') {
            // Rejects an empty part such as "1..2.3" and any fifth part.
            if (digits == 0 || part == 3) return std::nullopt;
            parts[part++] = value;
            value = 0;
            digits = 0;
        } else {
            return std::nullopt;
        }
    }
    // Fewer than four parts, as in "10.0.0", or a trailing dot give nullopt.
    if (digits == 0 || part != 3) return std::nullopt;
    parts[3] = value;
    return parts;
}

struct HostAddress {
    std::optional<std::uint32_t> v4;
    std::optional<vesko::http::Ipv6Bytes> v6;
};

HostAddress host_address(std::string_view normalised) {
    HostAddress out;
    // Only bracketed text is tried as IPv6; everything else is tried as IPv4 only.
    if (normalised.size() >= 2 && normalised.front() == '[') {
        out.v6 = vesko::http::parse_ipv6_literal(normalised);
    } else {
        out.v4 = vesko::http::parse_ipv4_any_notation(normalised);
    }
    return out;
}

std::optional<AddressClass> host_class(std::string_view normalised) {
    HostAddress a = host_address(normalised);
    if (a.v4) return vesko::http::classify_ipv4(*a.v4);
    if (a.v6) return vesko::http::classify_ipv6(*a.v6);
    return std::nullopt;
}

bool entry_matches(std::string_view entry, std::string_view raw_host, std::string_view normalised) {
    const std::string e = lower_ascii(entry);
    // An entry is lowercased but not otherwise normalised, so "Example.com" matches the host
    // "example.COM." through the normalised form.
    if (e == normalised || e == lower_ascii(raw_host)) return true;
    // "10." names the hosts that begin with "10.": the dot stays part of the
    // prefix, so it never admits 100.0.0.1 or a name like 10abc.
    if (!e.empty() && e.back() == '.' && normalised.size() >= e.size() &&
        normalised.compare(0, e.size(), e) == 0)
        return true;
    return false;
}

bool any_entry_matches(const std::vector<std::string>& entries, std::string_view raw, std::string_view norm) {
    for (const auto& e : entries)
        if (entry_matches(e, raw, norm)) return true;
    return false;
}

struct ParsedUrl {
    std::string scheme;
    std::string host;  // percent-decoded, brackets kept
};

std::optional<ParsedUrl> parse_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    // parse_uri requires a scheme, so relative text fails here and check_url_policy refuses it as
    // an invalid URL.
    if (!parsed) return std::nullopt;
    ParsedUrl out;
    out.scheme = std::string(parsed->scheme());
    out.host = parsed->host();
    return out;
}

// The rules after the lists, on a normalised host; empty when none refuses.
std::string host_rule_refusal(const UrlPolicy& policy, std::string_view host) {
    // When several classes apply and are blocked, this order picks the reason: metadata comes
    // before loopback, link-local and private.
    if (policy.block_metadata && is_metadata_host(host)) return "metadata service";
    if (policy.block_loopback && is_loopback_host(host)) return "loopback";
    if (policy.block_link_local && is_link_local_host(host)) return "link-local";
    if (policy.block_private && is_private_host(host)) return "private network";
    return {};
}

std::string address_rule_refusal(const UrlPolicy& policy, bool metadata, AddressClass cls) {
    if (policy.block_metadata && metadata) return "metadata service";
    // An unspecified address is refused under the loopback rule.
    if (policy.block_loopback && (cls == AddressClass::loopback || cls == AddressClass::unspecified))
        return "loopback";
    if (policy.block_link_local && cls == AddressClass::link_local) return "link-local";
    if (policy.block_private && cls == AddressClass::private_network) return "private network";
    return {};
}

}  // namespace

// Returns false in non-throwing mode, so callers write return refuse_url(...) to produce the
// refusal in both modes.
bool refuse_url(const std::string& url, std::string_view reason, bool throwing) {
    if (throwing) throw UnsafeURLError("Blocked by SSRF policy (" + std::string(reason) + "): " + url);
    return false;
}

bool is_loopback_host(std::string_view host) {
    const std::string h = normalise_host(host);
    if (h == "localhost") return true;
    if (auto q = loose_dotted_quad(h); q && (*q)[0] == 127) return true;
    auto cls = host_class(h);
    return cls && (*cls == AddressClass::loopback || *cls == AddressClass::unspecified);
}

bool is_link_local_host(std::string_view host) {
    const std::string h = normalise_host(host);
    if (auto q = loose_dotted_quad(h); q && (*q)[0] == 169 && (*q)[1] == 254) return true;
    auto cls = host_class(h);
    return cls && *cls == AddressClass::link_local;
}

bool is_private_host(std::string_view host) {
    const std::string h = normalise_host(host);
    if (auto q = loose_dotted_quad(h)) {
        const auto& p = *q;
        if (p[0] == 10 || (p[0] == 192 && p[1] == 168) || (p[0] == 172 && p[1] >= 16 && p[1] <= 31)) return true;
    }
    auto cls = host_class(h);
    return cls && *cls == AddressClass::private_network;
}

bool is_metadata_host(std::string_view host) {
    HostAddress a = host_address(normalise_host(host));
    if (a.v4) return vesko::http::is_metadata_ipv4(*a.v4);
    if (a.v6) return vesko::http::is_metadata_ipv6(*a.v6);
    return false;
}

bool check_url_policy(const std::string& url, const UrlPolicy& policy, bool throwing) {
    auto parsed = parse_url(url);
    if (!parsed) return refuse_url(url, "invalid URL", throwing);
    if (policy.block_file_scheme && lower_ascii(parsed->scheme) == "file") return refuse_url(url, "file://", throwing);
    const std::string norm = normalise_host(parsed->host);
    // The allow list wins over the deny list and every class rule; only the file-scheme rule comes
    // before it.
    if (any_entry_matches(policy.allow_hosts, parsed->host, norm)) return true;
    if (any_entry_matches(policy.deny_hosts, parsed->host, norm))
        return refuse_url(url, "explicit deny: " + parsed->host, throwing);
    std::string reason = host_rule_refusal(policy, norm);
    if (!reason.empty()) return refuse_url(url, reason, throwing);
    return true;
}

// Text that parses as neither form yields a non-empty reason, so an unrecognised peer is refused
// rather than let through.
std::string connect_refusal(const UrlPolicy& policy, std::string_view address_text) {
    if (auto v6 = vesko::http::parse_ipv6_literal(address_text))
        return address_rule_refusal(policy, vesko::http::is_metadata_ipv6(*v6), vesko::http::classify_ipv6(*v6));
    if (auto v4 = vesko::http::parse_ipv4_any_notation(address_text))
        return address_rule_refusal(policy, vesko::http::is_metadata_ipv4(*v4), vesko::http::classify_ipv4(*v4));
    return "unrecognised peer address";
}

namespace detail {
// The allow list decides by the name of the hop's host.
bool url_host_allowed_by_name(const std::string& url, const UrlPolicy& policy) {
    auto parsed = parse_url(url);
    // An unparseable URL counts as not allowed.
    if (!parsed) return false;
    return any_entry_matches(policy.allow_hosts, parsed->host, normalise_host(parsed->host));
}
}  // namespace detail

}  // namespace corvane
