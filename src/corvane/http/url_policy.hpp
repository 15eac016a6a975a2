// The outbound URL policy: keeps the HTTP client away from local files, the
// machine itself, link-local and private networks, the cloud metadata address
// and hosts an operator names. A CurlHttpClient holding a policy checks the URL
// text of every request before anything is sent, and checks the address of
// every connection it opens (redirect hops and names that resolve to such
// addresses included), refusing with UnsafeURLError.
//
// Host texts are compared without regard to case and without one trailing
// dot; IPv4 hosts in any notation the resolver accepts (127.1, 2130706433,
// 0x7f.0.0.1) and bracketed IPv6 literals (v4-mapped ones by the IPv4 rules)
// are classified by their numeric value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/runnable.hpp"

namespace corvane {

class UnsafeURLError : public CorvaneException {
public:
    explicit UnsafeURLError(const std::string& message) : CorvaneException(message) {}
};

struct UrlPolicy {
    bool block_loopback = false;
    bool block_link_local = false;
    bool block_private = false;
    bool block_metadata = false;
    bool block_file_scheme = false;
    std::vector<std::string> allow_hosts;  // always allowed (after the file rule)
    std::vector<std::string> deny_hosts;   // always refused (after allow_hosts)
};

// True when the URL is allowed. A refusal raises UnsafeURLError when
// `throwing`, else returns false. Message:
// "Blocked by SSRF policy (<reason>): <url>".
bool check_url_policy(const std::string& url, const UrlPolicy& policy, bool throwing);

// The refusal step: raises (throwing mode) or returns false.
bool refuse_url(const std::string& url, std::string_view reason, bool throwing);

// Host classes of a host text (any case, brackets kept for IPv6 literals).
bool is_loopback_host(std::string_view host);
bool is_link_local_host(std::string_view host);
bool is_private_host(std::string_view host);
bool is_metadata_host(std::string_view host);

// The reason a policy refuses a connection to this numeric peer address
// ("loopback", "link-local", "private network", "metadata service"), or
// empty when the policy lets it through. Used at connect time.
std::string connect_refusal(const UrlPolicy& policy, std::string_view address_text);

}  // namespace corvane

namespace corvane::detail {
// True when the URL's host is named in the policy's allow list.
bool url_host_allowed_by_name(const std::string& url, const UrlPolicy& policy);
}  // namespace corvane::detail
