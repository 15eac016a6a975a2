// libcurl's open-socket callback: the address check on the resolved address
// (the judge sees the numeric text the platform layer writes), and the
// socket it opens, which no child process inherits. No connection is made.
#include "base/http_curl.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/net.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vesko::http {
namespace {

// A curl_sockaddr with room for an IPv6 address after its struct sockaddr,
// as libcurl allocates it.
struct ResolvedAddress {
    curl_sockaddr address{};
    // The IPv6 copy in resolved() writes a whole sockaddr_in6 from address.addr onward, and these
    // bytes take the part that a plain struct sockaddr is too short to hold.
    unsigned char room[sizeof(sockaddr_in6)]{};
};

// AF_INET builds a sockaddr_in, and every other family is treated as IPv6. Text that does not
// parse fails the test but still returns an address, with all-zero bytes.
ResolvedAddress resolved(int family, const char* text) {
    ResolvedAddress r;
    r.address.family = family;
    r.address.socktype = SOCK_STREAM;
    r.address.protocol = IPPROTO_TCP;
    if (family == AF_INET) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        const auto octets = os::parse_ipv4_text(text);
        EXPECT_TRUE(octets) << text;
        if (octets) std::memcpy(&in.sin_addr, octets->data(), octets->size());
        r.address.addrlen = sizeof in;
        std::memcpy(&r.address.addr, &in, sizeof in);
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        const auto octets = os::parse_ipv6_text(text);
        EXPECT_TRUE(octets) << text;
        if (octets) std::memcpy(&in6.sin6_addr, octets->data(), octets->size());
        r.address.addrlen = sizeof in6;
        std::memcpy(&r.address.addr, &in6, sizeof in6);
    }
    return r;
}

// On POSIX a failed query returns -1, which has FD_CLOEXEC set, so it reads as not inherited after
// the failure is recorded.
bool inherited_by_children(curl_socket_t socket) {
#if defined(_WIN32)
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
    const int flags = ::fcntl(socket, F_GETFD);
    EXPECT_NE(flags, -1);
    return (flags & FD_CLOEXEC) == 0;
#endif
}

void close_socket(curl_socket_t socket) {
#if defined(_WIN32)
    ::closesocket(socket);
#else
    ::close(socket);
#endif
}

// opened is the expected outcome, and the test also expects the policy's refused flag to be its
// opposite.
struct SocketCase {
    const char* name;
    int family;
    const char* address;
    bool enforce;
    bool allow_loopback;
    const char* judge_refusal;  // when set, a judge refuses with this text
    bool opened;
};

TEST(OpenSocket, ChecksTheResolvedAddressAndOpensUninheritedSockets) {
    // A private address is refused even with loopback allowed, while enforce false lets it open.
    // The judge rows use addresses no default rule refuses, so only the judge can turn them down.
    const SocketCase cases[] = {
        {"loopback under the default rule", AF_INET, "127.0.0.1", true, false, nullptr, false},
        {"loopback allowed", AF_INET, "127.0.0.1", true, true, nullptr, true},
        {"private address under the default rule", AF_INET, "10.1.2.3", true, true, nullptr, false},
        {"no check asked for", AF_INET, "10.1.2.3", false, false, nullptr, true},
        {"a judge refuses an IPv4 address", AF_INET, "8.8.4.4", true, false, "not this one", false},
        {"a judge refuses an IPv6 address", AF_INET6, "2001:db8::7", true, false, "nor this one", false},
    };
    for (const SocketCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResolvedAddress r = resolved(c.family, c.address);
        AddressPolicy policy;
        policy.enforce = c.enforce;
        policy.allow_loopback = c.allow_loopback;
        std::string judged;
        if (c.judge_refusal != nullptr) {
            // Captures judged and the case by reference to record the exact text the judge is
            // handed.
            policy.judge = [&](const AddressPolicy&, std::string_view text) {
                judged = std::string(text);
                return std::string(c.judge_refusal);
            };
        }
        // Called as libcurl calls its open-socket callback, with the policy as the client pointer.
        const curl_socket_t socket = open_socket_checked(&policy, CURLSOCKTYPE_IPCXN, &r.address);
        EXPECT_EQ(socket != CURL_SOCKET_BAD, c.opened);
        EXPECT_EQ(policy.refused, !c.opened);
        if (c.judge_refusal != nullptr) {
            EXPECT_EQ(judged, c.address) << "the judge gets the numeric text of the address";
            EXPECT_EQ(policy.refusal, c.judge_refusal);
        }
        // Each opened socket is checked and closed inside the loop, so no row leaks one.
        if (socket != CURL_SOCKET_BAD) {
            EXPECT_FALSE(inherited_by_children(socket));
            close_socket(socket);
        }
    }
    AddressPolicy policy;
    policy.enforce = true;
    EXPECT_EQ(open_socket_checked(&policy, CURLSOCKTYPE_IPCXN, nullptr), CURL_SOCKET_BAD);
    EXPECT_TRUE(policy.refused) << "a null address is refused";
}

}  // namespace
}  // namespace vesko::http
