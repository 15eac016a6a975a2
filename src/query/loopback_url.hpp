// Whether a URL points at this machine. The MCP client lets loopback servers
// skip checks meant for remote ones, and the model-request admission control
// leaves local model servers unlimited.
#pragma once

#include <string_view>

namespace vesko::mcp_client {

// True when the URL's host (scheme, user info, port and path ignored; the
// scheme is optional) is "localhost", ends in ".localhost", is the IPv6
// loopback address (also written out in full, or as an IPv4-mapped
// 127.x.y.z), or an IPv4 address in 127.0.0.0/8 in dotted decimal. Letter case
// and one trailing dot of a name are ignored. Names that merely begin with a
// loopback address ("127.0.0.1.example.com") are not loopback.
bool is_loopback_url(std::string_view url);

}  // namespace vesko::mcp_client
