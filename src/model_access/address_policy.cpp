/*
 * Decides whether a destination IP address may be connected to and wires that decision into
 * libcurl. Text, socket-address and IPv6 byte forms all end in ipv4_allowed or ipv6_allowed, and
 * IPv6 forms that carry an IPv4 address are judged again by the IPv4 rules. install_address_policy
 * makes open_socket_checked the socket opener and, when enforcing, adds prereq_checked to check
 * the connected peer before each request is sent, which also covers reused connections. Both
 * callbacks share the one AddressPolicy: they read enforce and allow_loopback and set refused when
 * they block, and libcurl keeps only its pointer, so it must outlive the transfer.
 */
#include "model_access/address_policy.hpp"

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "model_access/http_curl.hpp"

namespace vesko::http {

namespace {

// Compares only the top `bits` bits; bits 12 gives mask 0xfff00000. A prefix length of 0 is
// handled apart because shifting a 32-bit value by 32 is undefined.
constexpr bool in_prefix(std::uint32_t a, std::uint32_t net, int bits) noexcept {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

// Builds a host-order address from dotted parts, so v4(127, 0, 0, 1) is 0x7f000001, the form
// ipv4_allowed expects.
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) noexcept {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// The last four bytes of the network-order IPv6 array, read as a host-order IPv4 address.
std::uint32_t embedded_v4(const std::array<std::uint8_t, 16>& a) noexcept {
    return (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) | (std::uint32_t{a[14]} << 8) |
           std::uint32_t{a[15]};
}

bool all_zero(const std::array<std::uint8_t, 16>& a, std::size_t from, std::size_t to) noexcept {
    for (std::size_t i = from; i < to; ++i)
        if (a[i] != 0) return false;
    return true;
}

// The copies through memcpy avoid reading a possibly misaligned sockaddr in place; a length
// shorter than the family's structure is refused. Families other than IPv4 and IPv6 are not judged
// and pass.
bool sockaddr_allowed(const struct sockaddr* sa, std::size_t len, bool allow_loopback) noexcept {
    if (sa == nullptr) return false;
    if (sa->sa_family == AF_INET) {
        if (len < sizeof(sockaddr_in)) return false;
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        return ipv4_allowed(ntohl(in.sin_addr.s_addr), allow_loopback);
    }
    if (sa->sa_family == AF_INET6) {
        if (len < sizeof(sockaddr_in6)) return false;
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return ipv6_allowed(bytes, allow_loopback);
    }
    return true;
}

curl_socket_t open_plain_socket(const curl_sockaddr* address) noexcept {
    // Close-on-exec, so that child programs never inherit a connection.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Runs once the connection stands and before the request goes out, with the peer's numeric address
// as text. A missing address is refused, like a blocked one.
int prereq_checked(void* user, char* primary_ip, char* /*local_ip*/, int /*primary_port*/,
                   int /*local_port*/) {
    auto* policy = static_cast<AddressPolicy*>(user);
    if (policy == nullptr || !policy->enforce) return CURL_PREREQFUNC_OK;
    if (primary_ip != nullptr && address_text_allowed(primary_ip, policy->allow_loopback))
        return CURL_PREREQFUNC_OK;
    policy->refused = true;
    return CURL_PREREQFUNC_ABORT;
}

}  // namespace

bool ipv4_allowed(std::uint32_t a, bool allow_loopback) noexcept {
    if (in_prefix(a, v4(127, 0, 0, 0), 8)) return allow_loopback;
    if (in_prefix(a, v4(0, 0, 0, 0), 8)) return false;         // "this network", 0.0.0.0
    if (in_prefix(a, v4(10, 0, 0, 0), 8)) return false;        // private
    if (in_prefix(a, v4(100, 64, 0, 0), 10)) return false;     // shared address space (CGNAT)
    if (in_prefix(a, v4(169, 254, 0, 0), 16)) return false;    // link-local, cloud metadata
    if (in_prefix(a, v4(172, 16, 0, 0), 12)) return false;     // private
    if (in_prefix(a, v4(192, 168, 0, 0), 16)) return false;    // private
    if (in_prefix(a, v4(198, 18, 0, 0), 15)) return false;     // benchmarking networks, often routed inside sites
    if (a == v4(192, 0, 0, 192)) return false;                 // cloud metadata
    if (in_prefix(a, v4(224, 0, 0, 0), 4)) return false;       // multicast
    if (a == v4(255, 255, 255, 255)) return false;             // limited broadcast
    return true;
}

bool ipv6_allowed(const std::array<std::uint8_t, 16>& a, bool allow_loopback) noexcept {
    bool first_96_zero = all_zero(a, 0, 12);
    if (first_96_zero) {
        if (a[12] == 0 && a[13] == 0 && a[14] == 0) {
            if (a[15] == 1) return allow_loopback;  // ::1
            if (a[15] == 0) return false;           // ::
        }
        return ipv4_allowed(embedded_v4(a), allow_loopback);  // IPv4-compatible ::a.b.c.d
    }
    if (all_zero(a, 0, 10) && a[10] == 0xff && a[11] == 0xff)  // IPv4-mapped ::ffff:a.b.c.d
        return ipv4_allowed(embedded_v4(a), allow_loopback);
    if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && all_zero(a, 4, 12))
        return ipv4_allowed(embedded_v4(a), allow_loopback);  // NAT64 64:ff9b::/96
    // Masking the first byte with 0xfe matches both 0xfc and 0xfd, the whole fc00::/7 range.
    if ((a[0] & 0xfe) == 0xfc) return false;                 // unique-local fc00::/7 (fd00:ec2::254 too)
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;  // site-local fec0::/10 (deprecated)
    if (a[0] == 0xff) return false;                           // multicast
    return true;
}

// Strips a zone id and then enclosing brackets, so "[::1]" is read as "::1". inet_pton accepts
// only plain dotted-quad IPv4 and standard IPv6 text; anything else fails both parses and is
// blocked.
bool address_text_allowed(std::string_view text, bool allow_loopback) noexcept {
    std::string t(text.substr(0, text.find('%')));  // drop an IPv6 zone id
    if (!t.empty() && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    in_addr in4;
    if (::inet_pton(AF_INET, t.c_str(), &in4) == 1) return ipv4_allowed(ntohl(in4.s_addr), allow_loopback);
    in6_addr in6;
    if (::inet_pton(AF_INET6, t.c_str(), &in6) == 1) {
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &in6, 16);
        return ipv6_allowed(bytes, allow_loopback);
    }
    return false;
}

// Returning CURL_SOCKET_BAD makes libcurl fail the connection, and refused tells the caller it was
// this policy. With no policy or no enforcement the socket opens without a check.
curl_socket_t open_socket_checked(void* user, curlsocktype /*purpose*/, struct curl_sockaddr* address) {
    auto* policy = static_cast<AddressPolicy*>(user);
    if (address == nullptr) {
        if (policy != nullptr) policy->refused = true;
        return CURL_SOCKET_BAD;
    }
    if (policy != nullptr && policy->enforce &&
        !sockaddr_allowed(&address->addr, address->addrlen, policy->allow_loopback)) {
        policy->refused = true;
        return CURL_SOCKET_BAD;
    }
    return open_plain_socket(address);
}

// The socket opener is installed even when not enforcing, so every socket still gets
// close-on-exec; the pre-request check is added only when enforcing.
void install_address_policy(CURL* handle, AddressPolicy* policy) {
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket_checked);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, policy);
    if (policy != nullptr && policy->enforce) {
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &prereq_checked);
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, policy);
    }
}

}  // namespace vesko::http
