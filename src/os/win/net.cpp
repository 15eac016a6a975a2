#include "os/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace vesko::os {

namespace {

// Winsock serves a process only after WSAStartup. It is started once, at the
// first call of this file that needs it, and never cleaned up: libcurl may
// still close sockets while the process ends.
bool winsock_ready() noexcept {
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// inet_pton of `text` into `out`; false for text it refuses, for text too
// long for the buffer and for text with a NUL byte (inet_pton would stop
// reading there and accept what came before).
bool numeric_address(int family, std::string_view text, void* out) noexcept {
    char copy[65];
    if (text.size() >= sizeof copy || text.find('\0') != std::string_view::npos) return false;
    if (!winsock_ready()) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return ::inet_pton(family, copy, out) == 1;
}

}  // namespace

std::optional<Ipv4Octets> parse_ipv4_text(std::string_view text) noexcept {
    IN_ADDR address;
    if (!numeric_address(AF_INET, text, &address)) return std::nullopt;
    Ipv4Octets octets;
    std::memcpy(octets.data(), &address, octets.size());
    return octets;
}

std::optional<Ipv6Octets> parse_ipv6_text(std::string_view text) noexcept {
    IN6_ADDR address;
    if (!numeric_address(AF_INET6, text, &address)) return std::nullopt;
    // Windows takes a dotted IPv4 tail with leading zeros ("::ffff:01.2.3.4"),
    // which it refuses as IPv4 text and the C library of Linux refuses in
    // both places: the tail must be IPv4 text of its own.
    if (const std::size_t colon = text.rfind(':'); text.find('.') != std::string_view::npos) {
        IN_ADDR tail;
        if (colon == std::string_view::npos || !numeric_address(AF_INET, text.substr(colon + 1), &tail))
            return std::nullopt;
    }
    Ipv6Octets octets;
    std::memcpy(octets.data(), &address, octets.size());
    return octets;
}

SocketAddressText socket_address_text(const ::sockaddr* address, std::size_t length) {
    SocketAddressText out;
    if (address == nullptr) return out;
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        out.family = AddressFamily::ipv4;
        sockaddr_in in;
        if (length < sizeof in || !winsock_ready()) return out;
        std::memcpy(&in, address, sizeof in);
        if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr) out.text = text;
    } else if (address->sa_family == AF_INET6) {
        out.family = AddressFamily::ipv6;
        sockaddr_in6 in6;
        if (length < sizeof in6 || !winsock_ready()) return out;
        std::memcpy(&in6, address, sizeof in6);
        if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr) out.text = text;
    }
    return out;
}

NativeSocket open_socket(int family, int type, int protocol) noexcept {
    if (!winsock_ready()) return kInvalidSocket;
    // Overlapped, as socket() makes them (libcurl waits on them with select
    // and WSAPoll); never inherited by a process started later.
    const SOCKET socket = ::WSASocketW(family, type, protocol, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    static_assert(sizeof(SOCKET) == sizeof(NativeSocket) && static_cast<NativeSocket>(INVALID_SOCKET) == kInvalidSocket);
    return static_cast<NativeSocket>(socket);
}

}  // namespace vesko::os
