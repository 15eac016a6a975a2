// The destination guard of the web fetch tool: refuses URLs that point at the
// machine itself, the local network or a cloud metadata service, judged from
// the URL text before any connection is made. Numeric hosts are read in every
// spelling the system resolver accepts (dotted, short, hex, octal, integer
// IPv4; IPv6 with embedded IPv4) and judged by the HTTP client's address
// policy, the one definition of what is private. Host names that merely
// resolve to a private address are caught when the connection is made: the
// fetch handler must set Request::block_private_addresses, so the connected
// address is checked again by the same policy, and must not follow redirects.
#pragma once

#include <string_view>

namespace vesko_agent {

// True when the destination must not be fetched. Pure, never fails.
bool is_blocked_destination(std::string_view url);

}  // namespace vesko_agent
