/*
 * Checks is_loopback_url against a table. These count as loopback: localhost names (any case,
 * trailing dot, subdomains), any 127.x.y.z address, user info before a loopback host, IPv6
 * loopback in long, short and IPv4-mapped forms, and a bare host:port without a scheme. These do
 * not: look-alike hosts, loopback text only in the query or fragment, out-of-range or shortened
 * IPv4, other addresses, empty input and an empty host.
 */
#include "query/loopback_url.hpp"

#include <gtest/gtest.h>

namespace vesko::mcp_client {
namespace {

TEST(LoopbackUrl, Table) {
    const struct {
        const char* url;
        bool loopback;
    } rows[] = {
        {"http://localhost:8080/mcp", true},
        {"https://LOCALHOST./x", true},
        {"http://api.localhost", true},
        {"http://127.0.0.1:1234", true},
        {"http://127.255.3.9/", true},
        {"http://user:pw@127.0.0.1:9/", true},
        {"http://[::1]:3000/sse", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"127.0.0.1:11434", true},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://evil.com/?u=http://localhost", false},
        {"http://evil.com#@localhost", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.256/", false},
        {"http://127.1/", false},
        {"http://10.0.0.1/", false},
        {"http://[::2]/", false},
        {"http://0.0.0.0/", false},
        {"", false},
        {"http:///path", false},
    };
    for (const auto& r : rows) EXPECT_EQ(is_loopback_url(r.url), r.loopback) << r.url;
}

}  // namespace
}  // namespace vesko::mcp_client
