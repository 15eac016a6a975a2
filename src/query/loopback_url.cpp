/*
 * Decides whether a URL points at this machine by peeling it in three steps: url_authority cuts
 * out the authority, authority_host takes its host, and is_loopback_url lower-cases that host,
 * drops one trailing dot and compares it with the loopback names and addresses. Only dotted
 * decimal counts for IPv4, so "127.1" or a hex-mapped "::ffff:7f00:1" is not loopback.
 */
#include "query/loopback_url.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"

namespace vesko::mcp_client {
namespace {

bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    int first = -1;
    std::size_t i = 0;
    while (true) {
        if (i >= host.size() || host[i] < '0' || host[i] > '9') return false;
        int value = 0;
        std::size_t digits = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9') {
            value = value * 10 + (host[i] - '0');
            if (++digits > 3 || value > 255) return false;
            ++i;
        }
        if (first < 0) first = value;
        ++parts;
        if (i == host.size()) break;
        if (host[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4 && first == 127;
}

// The authority of a URL: after "://" when present, up to the first "/", "?"
// or "#".
std::string_view url_authority(std::string_view url) {
    const auto scheme = url.find("://");
    // Without "://" the whole URL is taken as the authority, so a bare "localhost:8080" also
    // works.
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    const auto end = rest.find_first_of("/?#");
    return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// The host of an authority ("user@host:port", "[v6]:port", a bare v6 address).
std::string_view authority_host(std::string_view authority) {
    const auto at = authority.rfind('@');
    // The last '@' ends the user info, so an '@' inside a password does not end it early.
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
    }
    // More than one colon without brackets is read as a bare IPv6 address, which has no port to
    // strip.
    if (std::count(authority.begin(), authority.end(), ':') > 1) return authority;
    return authority.substr(0, authority.find(':'));
}

}  // namespace

bool is_loopback_url(std::string_view url) {
    std::string host = vesko::text::ascii_lower(authority_host(url_authority(url)));
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return false;
    if (host == "localhost") return true;
    if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
    if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
    if (host.rfind("::ffff:", 0) == 0) return is_ipv4_loopback(std::string_view(host).substr(7));
    return is_ipv4_loopback(host);
}

}  // namespace vesko::mcp_client
