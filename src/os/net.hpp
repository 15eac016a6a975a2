// Network addresses and sockets as the system reads and makes them: the
// numeric address texts of inet_pton and inet_ntop, and the sockets the HTTP
// client's open-socket callback creates for libcurl.
//
// The system's socket layer is started inside, once, before the first call
// that needs it (Winsock's start-up on Windows); callers never do it. None of
// these functions blocks or throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/native.hpp"

// The system's socket address (the same struct name on both platforms); its
// family field says which kind follows.
struct sockaddr;

namespace vesko::os {

using Ipv4Octets = std::array<std::uint8_t, 4>;   // in network order
using Ipv6Octets = std::array<std::uint8_t, 16>;  // in network order

// Dotted-decimal IPv4 text as inet_pton reads it: exactly four decimal parts
// of 0..255 ("10.0.0.1"), nothing before or after. Text longer than 64 bytes
// or holding a NUL byte is refused.
std::optional<Ipv4Octets> parse_ipv4_text(std::string_view text) noexcept;

// IPv6 text as inet_pton reads it (RFC 4291: eight groups, one "::", a
// dotted IPv4 address as the last 32 bits), without brackets or a zone id.
// Text longer than 64 bytes or holding a NUL byte is refused.
std::optional<Ipv6Octets> parse_ipv6_text(std::string_view text) noexcept;

enum class AddressFamily : std::uint8_t { ipv4, ipv6, other };

struct SocketAddressText {
    AddressFamily family = AddressFamily::other;
    std::string text;  // the numeric host ("10.0.0.1", "::1"); empty for other families
};

// The family of the socket address `address` (`length` bytes) and, for IPv4
// and IPv6, its numeric host text as inet_ntop writes it. The text is empty
// when `length` is too short for the family.
SocketAddressText socket_address_text(const ::sockaddr* address, std::size_t length);

// Opens a socket that no child process inherits (close-on-exec on POSIX, not
// inheritable on Windows), for the open-socket callback of libcurl.
// `family`, `type` and `protocol` are numbers of the system's own, as the
// resolver and libcurl's curl_sockaddr hand them over. kInvalidSocket on
// failure.
NativeSocket open_socket(int family, int type, int protocol) noexcept;

}  // namespace vesko::os
