#include "base/address_policy.hpp"

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vesko::http {

namespace {

constexpr bool in_prefix(std::uint32_t a, std::uint32_t net, int bits) noexcept {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) noexcept {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

std::uint32_t embedded_v4(const Ipv6Bytes& a) noexcept {
    return (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) | (std::uint32_t{a[14]} << 8) |
           std::uint32_t{a[15]};
}

bool all_zero(const Ipv6Bytes& a, std::size_t from, std::size_t to) noexcept {
    for (std::size_t i = from; i < to; ++i)
        if (a[i] != 0) return false;
    return true;
}

// The IPv4 address an IPv6 address carries (mapped, compatible, NAT64), if any.
// :: and ::1 carry none.
std::optional<std::uint32_t> carried_v4(const Ipv6Bytes& a) noexcept {
    if (all_zero(a, 0, 12)) {
        if (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1) return std::nullopt;
        return embedded_v4(a);  // IPv4-compatible ::a.b.c.d
    }
    if (all_zero(a, 0, 10) && a[10] == 0xff && a[11] == 0xff) return embedded_v4(a);  // ::ffff:a.b.c.d
    if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && all_zero(a, 4, 12))
        return embedded_v4(a);  // NAT64 64:ff9b::/96
    return std::nullopt;
}

}  // namespace

AddressClass classify_ipv4(std::uint32_t a) noexcept {
    if (in_prefix(a, v4(127, 0, 0, 0), 8)) return AddressClass::loopback;
    if (in_prefix(a, v4(0, 0, 0, 0), 8)) return AddressClass::unspecified;  // "this network"
    if (in_prefix(a, v4(10, 0, 0, 0), 8)) return AddressClass::private_network;
    if (in_prefix(a, v4(100, 64, 0, 0), 10)) return AddressClass::shared_space;  // CGNAT
    if (in_prefix(a, v4(169, 254, 0, 0), 16)) return AddressClass::link_local;
    if (in_prefix(a, v4(172, 16, 0, 0), 12)) return AddressClass::private_network;
    if (in_prefix(a, v4(192, 168, 0, 0), 16)) return AddressClass::private_network;
    if (in_prefix(a, v4(224, 0, 0, 0), 4)) return AddressClass::multicast;
    if (a == v4(255, 255, 255, 255)) return AddressClass::broadcast;
    return AddressClass::global;
}

AddressClass classify_ipv6(const Ipv6Bytes& a) noexcept {
    if (auto carried = carried_v4(a)) return classify_ipv4(*carried);
    if (all_zero(a, 0, 15)) return a[15] == 1 ? AddressClass::loopback : AddressClass::unspecified;
    if ((a[0] & 0xfe) == 0xfc) return AddressClass::private_network;            // unique-local fc00::/7
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return AddressClass::link_local;  // fe80::/10
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return AddressClass::site_local;  // fec0::/10
    if (a[0] == 0xff) return AddressClass::multicast;
    return AddressClass::global;
}

bool is_metadata_ipv4(std::uint32_t a) noexcept {
    return a == v4(169, 254, 169, 254) || a == v4(100, 100, 100, 200) || a == v4(192, 0, 0, 192);
}

bool is_metadata_ipv6(const Ipv6Bytes& a) noexcept {
    if (auto carried = carried_v4(a)) return is_metadata_ipv4(*carried);
    static constexpr Ipv6Bytes aws{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
    return a == aws;
}

std::optional<std::uint32_t> parse_ipv4_any_notation(std::string_view text) noexcept {
    // inet_aton also accepts trailing blanks and text after them: only the
    // characters of a number notation may pass.
    if (text.empty() || text.size() > 64) return std::nullopt;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
                  c == 'X' || c == '.';
        if (!ok) return std::nullopt;
    }
    std::string copy(text);
    in_addr in;
    if (::inet_aton(copy.c_str(), &in) == 0) return std::nullopt;
    return ntohl(in.s_addr);
}

std::optional<Ipv6Bytes> parse_ipv6_literal(std::string_view text) noexcept {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    text = text.substr(0, text.find('%'));
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::string copy(text);
    in6_addr in6;
    if (::inet_pton(AF_INET6, copy.c_str(), &in6) != 1) return std::nullopt;
    Ipv6Bytes bytes;
    std::memcpy(bytes.data(), &in6, 16);
    return bytes;
}

bool ipv4_allowed(std::uint32_t a, bool allow_loopback) noexcept {
    if (is_metadata_ipv4(a)) return false;
    AddressClass c = classify_ipv4(a);
    return c == AddressClass::global || (c == AddressClass::loopback && allow_loopback);
}

bool ipv6_allowed(const Ipv6Bytes& a, bool allow_loopback) noexcept {
    if (is_metadata_ipv6(a)) return false;
    AddressClass c = classify_ipv6(a);
    return c == AddressClass::global || (c == AddressClass::loopback && allow_loopback);
}

bool address_text_allowed(std::string_view text, bool allow_loopback) noexcept {
    std::string t(text.substr(0, text.find('%')));  // drop an IPv6 zone id
    if (!t.empty() && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    in_addr in4;
    if (::inet_pton(AF_INET, t.c_str(), &in4) == 1) return ipv4_allowed(ntohl(in4.s_addr), allow_loopback);
    if (auto v6 = parse_ipv6_literal(t)) return ipv6_allowed(*v6, allow_loopback);
    return false;
}

}  // namespace vesko::http
