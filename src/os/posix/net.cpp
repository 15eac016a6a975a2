/*
 * Wraps socket calls and the inet text conversions in functions that never throw and report
 * failure as an errno value, a negative errno or kInvalidSocket, depending on the function.
 * Address text is copied into a NUL-terminated stack buffer before inet_pton, and a socket address
 * is turned into text only when the given length covers its family's whole structure. Sockets are
 * made close-on-exec, receive and send retry on EINTR, and send uses MSG_NOSIGNAL, so a closed
 * peer gives -EPIPE instead of a SIGPIPE.
 */
#include "os/net.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vesko::os {

namespace {

// inet_pton of `text` into `out`; false for text it refuses, for text too
// long for the buffer and for text with a NUL byte (inet_pton would stop
// reading there and accept what came before).
bool numeric_address(int family, std::string_view text, void* out) noexcept {
    char copy[65];
    // Text of 65 bytes or more is refused before the copy, which leaves room for the terminating
    // NUL.
    if (text.size() >= sizeof copy || text.find('\0') != std::string_view::npos) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return ::inet_pton(family, copy, out) == 1;
}

}  // namespace

std::optional<Ipv4Octets> parse_ipv4_text(std::string_view text) noexcept {
    in_addr address;
    if (!numeric_address(AF_INET, text, &address)) return std::nullopt;
    Ipv4Octets octets;
    std::memcpy(octets.data(), &address, octets.size());
    return octets;
}

std::optional<Ipv6Octets> parse_ipv6_text(std::string_view text) noexcept {
    in6_addr address;
    if (!numeric_address(AF_INET6, text, &address)) return std::nullopt;
    Ipv6Octets octets;
    std::memcpy(octets.data(), &address, octets.size());
    return octets;
}

SocketAddressText socket_address_text(const ::sockaddr* address, std::size_t length) {
    SocketAddressText out;
    if (address == nullptr) return out;
    char text[INET6_ADDRSTRLEN] = {};
    // The family is set before the length check, so a short structure yields the family with empty
    // text, and any other family yields the default result.
    if (address->sa_family == AF_INET) {
        out.family = AddressFamily::ipv4;
        sockaddr_in in;
        // The length check keeps memcpy from reading past the caller's buffer.
        if (length < sizeof in) return out;
        std::memcpy(&in, address, sizeof in);
        if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr) out.text = text;
    } else if (address->sa_family == AF_INET6) {
        out.family = AddressFamily::ipv6;
        sockaddr_in6 in6;
        if (length < sizeof in6) return out;
        std::memcpy(&in6, address, sizeof in6);
        if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr) out.text = text;
    }
    return out;
}

NativeSocket open_socket(int family, int type, int protocol) noexcept {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int make_listener_exclusive(NativeSocket socket) noexcept {
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

NativeSocket listen_on_loopback(int backlog, std::uint16_t& port) noexcept {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalidSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back after listen.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // If bind, listen or getsockname fails, the later calls are skipped and the socket is closed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return kInvalidSocket;
    }
    port = ntohs(address.sin_port);
    return fd;
}

int wait_readable(NativeSocket socket, int timeout_ms) noexcept {
    pollfd p{socket, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    // An interrupted poll counts as 0, like a timeout; 1 means any event, including hangup or
    // error, not only readable data.
    if (n < 0) return errno == EINTR ? 0 : -errno;
    return n > 0 ? 1 : 0;
}

NativeSocket accept_connection(NativeSocket listener) noexcept {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? kInvalidSocket : fd;
}

std::int64_t receive_some(NativeSocket socket, void* buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, size, 0);
        // 0 is returned as is: on a stream socket it means the peer shut down its side.
        if (n >= 0) return n;
        if (errno != EINTR) return -errno;
    }
}

std::int64_t send_some(NativeSocket socket, const void* data, std::size_t size) noexcept {
    for (;;) {
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno != EINTR) return -errno;
    }
}

void close_socket(NativeSocket socket) noexcept {
    // Negative values such as kInvalidSocket are ignored.
    if (socket >= 0) ::close(socket);
}

}  // namespace vesko::os
