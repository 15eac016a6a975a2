// The destination address policy of the HTTP client: which resolved socket
// addresses a request with Request::block_private_addresses may connect to.
//
// Blocked: the unspecified addresses (0.0.0.0/8, ::), loopback (127.0.0.0/8,
// ::1) unless loopback is allowed, private ranges (10/8, 172.16/12,
// 192.168/16), shared address space (100.64/10), the benchmarking range
// (198.18/15), link-local (169.254/16, fe80::/10), unique-local fc00::/7
// and the deprecated site-local fec0::/10, multicast (224/4, ff00::/8), the
// limited broadcast address and the cloud metadata addresses
// (169.254.169.254, 100.100.100.200, 192.0.0.192, fd00:ec2::254). IPv4
// addresses carried in IPv6 (mapped ::ffff:0:0/96, compatible ::/96, NAT64
// 64:ff9b::/96) are judged by the IPv4 rules.
// Allowing loopback opens loopback only.
//
// The check runs on the resolved address when libcurl opens a socket (and on
// the peer address when it reuses a connection), so no spelling of a host
// (decimal 2130706433, hex 0x7f000001, short 127.1, octal 0177.0.0.1) escapes it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vesko::http {

// An IPv4 address in host order (127.0.0.1 is 0x7f000001).
bool ipv4_allowed(std::uint32_t address, bool allow_loopback) noexcept;
// An IPv6 address in network byte order.
bool ipv6_allowed(const std::array<std::uint8_t, 16>& address, bool allow_loopback) noexcept;
// A numeric address text ("10.0.0.1", "::ffff:127.0.0.1", as libcurl reports
// a peer). Text that is neither IPv4 nor IPv6 is blocked.
bool address_text_allowed(std::string_view text, bool allow_loopback) noexcept;

}  // namespace vesko::http
