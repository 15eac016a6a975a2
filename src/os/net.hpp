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

// ---- A listener on this machine ----

// Gives a listening socket the address sharing a server that must be the
// only one on its port needs, before it binds: on POSIX the usual reuse of
// an address in TIME_WAIT (SO_REUSEADDR); on Windows SO_EXCLUSIVEADDRUSE,
// because address reuse there lets another local process bind the same port
// and take the connections. Returns 0 or the error number.
int make_listener_exclusive(NativeSocket socket) noexcept;

// A TCP socket listening on 127.0.0.1 at a port the system chose, which no
// other socket may share (SO_EXCLUSIVEADDRUSE on Windows), not inherited by
// children. Fills `port`;
// kInvalidSocket on failure.
NativeSocket listen_on_loopback(int backlog, std::uint16_t& port) noexcept;

// Waits up to `timeout_ms` (negative: without limit) for `socket` to have a
// connection to accept or data (or its end) to read: 1 ready, 0 time-out,
// or -error.
int wait_readable(NativeSocket socket, int timeout_ms) noexcept;

// The next connection of a listening socket, not inherited by children;
// kInvalidSocket when there is none or on failure.
NativeSocket accept_connection(NativeSocket listener) noexcept;

// recv: bytes received (> 0), 0 when the peer closed, or -error.
std::int64_t receive_some(NativeSocket socket, void* buffer, std::size_t size) noexcept;

// send, never raising SIGPIPE in this process: bytes sent or -error.
std::int64_t send_some(NativeSocket socket, const void* data, std::size_t size) noexcept;

void close_socket(NativeSocket socket) noexcept;

}  // namespace vesko::os
