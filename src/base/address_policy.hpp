// Classification of network addresses for the destination checks of the HTTP
// clients: which range a numeric address belongs to, and the system's default
// rule of which resolved addresses a request with a private-address block may
// connect to.
//
// Default rule (ipv4_allowed, ipv6_allowed, address_text_allowed): blocked are
// the unspecified addresses (0.0.0.0/8, ::), loopback (127.0.0.0/8, ::1)
// unless loopback is allowed, private ranges (10/8, 172.16/12, 192.168/16),
// shared address space (100.64/10), link-local (169.254/16, fe80::/10),
// unique-local fc00::/7 and the deprecated site-local fec0::/10, multicast
// (224/4, ff00::/8), the limited broadcast address and the cloud metadata
// addresses (169.254.169.254, 100.100.100.200, 192.0.0.192, fd00:ec2::254).
// IPv4 addresses carried in IPv6 (mapped ::ffff:0:0/96, compatible ::/96,
// NAT64 64:ff9b::/96) are judged by the IPv4 rules. Allowing loopback opens
// loopback only.
//
// The checks run on the resolved address when libcurl opens a socket (and on
// the peer address when it reuses a connection), so no spelling of a host
// (decimal 2130706433, hex 0x7f000001, short 127.1, octal 0177.0.0.1) escapes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesko::http {

// The range an address belongs to; IPv4 carried in IPv6 is classified as IPv4.
enum class AddressClass : std::uint8_t {
    global,           // none of the ranges below
    unspecified,      // 0.0.0.0/8, ::
    loopback,         // 127.0.0.0/8, ::1
    private_network,  // 10/8, 172.16/12, 192.168/16, fc00::/7
    shared_space,     // 100.64/10
    link_local,       // 169.254/16, fe80::/10
    site_local,       // fec0::/10
    multicast,        // 224/4, ff00::/8
    broadcast,        // 255.255.255.255
};

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// An IPv4 address in host order (127.0.0.1 is 0x7f000001).
AddressClass classify_ipv4(std::uint32_t address) noexcept;
// An IPv6 address in network byte order.
AddressClass classify_ipv6(const Ipv6Bytes& address) noexcept;
// The cloud metadata addresses (169.254.169.254, 100.100.100.200,
// 192.0.0.192, fd00:ec2::254, and IPv4 ones carried in IPv6).
bool is_metadata_ipv4(std::uint32_t address) noexcept;
bool is_metadata_ipv6(const Ipv6Bytes& address) noexcept;

// IPv4 text in every notation the resolver accepts (inet_aton: 1 to 4 parts,
// decimal, octal with a leading 0, hex with 0x; "127.1", "2130706433").
std::optional<std::uint32_t> parse_ipv4_any_notation(std::string_view text) noexcept;
// An IPv6 literal, with or without brackets; a zone id ("%eth0") is dropped.
std::optional<Ipv6Bytes> parse_ipv6_literal(std::string_view text) noexcept;

// The default rule.
bool ipv4_allowed(std::uint32_t address, bool allow_loopback) noexcept;
bool ipv6_allowed(const Ipv6Bytes& address, bool allow_loopback) noexcept;
// A numeric address text ("10.0.0.1", "::ffff:127.0.0.1", as libcurl reports
// a peer). Text that is neither IPv4 nor IPv6 is blocked.
bool address_text_allowed(std::string_view text, bool allow_loopback) noexcept;

}  // namespace vesko::http
