// The address check of the remote MCP clients, made on the URL text before any
// connection is opened: cloud instance-metadata services, multicast-DNS names,
// loopback and private networks. Each caller says whether loopback and
// private hosts are allowed; the MCP clients allow loopback only.
//
// Host names are judged by their text; numeric hosts (IPv4 in any notation
// the resolver accepts, IPv6 literals, IPv4 carried in IPv6) by the address
// ranges of base/address_policy.hpp, the same rules the socket check of the
// request layer applies to the resolved address. The metadata addresses are
// refused whatever the policy. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesko::mcp_client {

struct UrlPolicy {
    bool allow_loopback = false;
    bool allow_private = false;
};

// The policy of the remote MCP clients.
inline constexpr UrlPolicy kRemoteServerPolicy{true, false};

// True when the URL must be refused (a URL without a host included).
bool is_blocked_url(std::string_view url, UrlPolicy policy);

// "scheme://host:port" of an absolute URL with the scheme and host lowered and
// the default port written out; empty when the URL has no host.
std::string url_origin(std::string_view url);

}  // namespace vesko::mcp_client
