#include "os/net.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vesko::os {

namespace {

// inet_pton of `text` into `out`; false for text it refuses, for text too
// long for the buffer and for text with a NUL byte (inet_pton would stop
// reading there and accept what came before).
bool numeric_address(int family, std::string_view text, void* out) noexcept {
    char copy[65];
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
    if (address->sa_family == AF_INET) {
        out.family = AddressFamily::ipv4;
        sockaddr_in in;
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

}  // namespace vesko::os
