#include "os/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "os/win/error.hpp"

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

namespace {

// The <cerrno> number of the last Winsock failure.
int last_socket_error() noexcept { return win::errno_from_win32(static_cast<unsigned long>(::WSAGetLastError())); }

}  // namespace

int make_listener_exclusive(NativeSocket socket) noexcept {
    // No SO_REUSEADDR here: on Windows it lets another socket bind the same
    // address and port, even one of another user's process.
    const BOOL on = TRUE;
    return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                        reinterpret_cast<const char*>(&on), sizeof on) == 0
               ? 0
               : last_socket_error();
}

NativeSocket listen_on_loopback(int backlog, std::uint16_t& port) noexcept {
    const NativeSocket socket = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == kInvalidSocket) return kInvalidSocket;
    const SOCKET s = static_cast<SOCKET>(socket);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    if (make_listener_exclusive(socket) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(s);
        return kInvalidSocket;
    }
    port = ntohs(address.sin_port);
    return socket;
}

int wait_readable(NativeSocket socket, int timeout_ms) noexcept {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socket);
    p.events = POLLRDNORM;
    const int n = ::WSAPoll(&p, 1, timeout_ms);
    if (n == SOCKET_ERROR) return -last_socket_error();
    return n > 0 ? 1 : 0;
}

NativeSocket accept_connection(NativeSocket listener) noexcept {
    const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    // A socket is a handle: keep it out of the processes started later.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<NativeSocket>(s);
}

std::int64_t receive_some(NativeSocket socket, void* buffer, std::size_t size) noexcept {
    const int n = ::recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer),
                         static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
    return n == SOCKET_ERROR ? -last_socket_error() : n;
}

std::int64_t send_some(NativeSocket socket, const void* data, std::size_t size) noexcept {
    const int n = ::send(static_cast<SOCKET>(socket), static_cast<const char*>(data),
                         static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
    return n == SOCKET_ERROR ? -last_socket_error() : n;
}

void close_socket(NativeSocket socket) noexcept {
    if (socket != kInvalidSocket) ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace vesko::os
