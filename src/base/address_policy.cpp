#include "base/address_policy.hpp"

#include "os/net.hpp"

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
    // Benchmarking networks (198.18/15): not routed on the internet, often
    // routed inside sites and test labs.
    if (in_prefix(a, v4(198, 18, 0, 0), 15)) return AddressClass::private_network;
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

// inet_aton's reading, as the C library of Linux (and so its resolver and
// libcurl) does it, in code of our own so that every platform gives the
// same answer: 1 to 4 parts between dots, each a C integer that starts with
// a digit (0x or 0X and hex digits, a leading 0 and octal digits, else
// decimal). Each part before the last is one byte; the last fills the bytes
// left (a.b: 24 bits, a.b.c: 16 bits, a lone part: all 32). A part takes the
// digits of its base that follow, so "08" is 0 with a stray "8" and "0x" is
// 0 with a stray "x": both refused. inet_aton would also take blanks and any
// text after them; this reader takes nothing past the number.
std::optional<std::uint32_t> parse_ipv4_any_notation(std::string_view text) noexcept {
    if (text.empty() || text.size() > 64) return std::nullopt;
    const auto digit_value = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        return 16;
    };
    constexpr std::uint64_t kLastPartMax[4] = {0xffffffff, 0xffffff, 0xffff, 0xff};
    std::uint32_t leading = 0;  // the byte parts before the last, in place
    std::size_t parts = 0;      // of them
    std::size_t at = 0;
    for (;;) {
        if (at == text.size() || digit_value(text[at]) > 9) return std::nullopt;
        unsigned base = 10;
        if (text[at] == '0') {
            base = 8;
            ++at;
            if (at + 1 < text.size() && (text[at] == 'x' || text[at] == 'X') && digit_value(text[at + 1]) < 16) {
                base = 16;
                ++at;
            }
        }
        std::uint64_t value = 0;
        for (; at < text.size() && digit_value(text[at]) < base; ++at) {
            value = value * base + digit_value(text[at]);
            if (value > 0xffffffff) return std::nullopt;
        }
        if (at == text.size()) {
            if (value > kLastPartMax[parts]) return std::nullopt;
            return leading | static_cast<std::uint32_t>(value);
        }
        if (text[at] != '.' || parts == 3 || value > 0xff) return std::nullopt;
        leading |= static_cast<std::uint32_t>(value) << (24 - 8 * parts);
        ++parts;
        ++at;
    }
}

std::optional<Ipv6Bytes> parse_ipv6_literal(std::string_view text) noexcept {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    text = text.substr(0, text.find('%'));
    if (text.empty() || text.size() > 64) return std::nullopt;
    return os::parse_ipv6_text(text);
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
    std::string_view t = text.substr(0, text.find('%'));  // drop an IPv6 zone id
    if (!t.empty() && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    if (const auto v4 = os::parse_ipv4_text(t)) {
        const std::uint32_t address = (std::uint32_t{(*v4)[0]} << 24) | (std::uint32_t{(*v4)[1]} << 16) |
                                      (std::uint32_t{(*v4)[2]} << 8) | std::uint32_t{(*v4)[3]};
        return ipv4_allowed(address, allow_loopback);
    }
    if (auto v6 = parse_ipv6_literal(t)) return ipv6_allowed(*v6, allow_loopback);
    return false;
}

}  // namespace vesko::http
