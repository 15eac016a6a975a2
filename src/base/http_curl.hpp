// libcurl pieces every HTTP client of the system shares: the one global
// initialisation, and the destination address check installed on an easy
// handle (address_policy.hpp has the rules).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace vesko::http {

// libcurl's global initialisation, performed exactly once; returns its result
// (CURLE_OK when the client is usable).
CURLcode ensure_global_init() noexcept;

// The destination address policy of one transfer. The user data of the
// callbacks points to an AddressPolicy that lives as long as the transfer.
struct AddressPolicy {
    bool enforce = false;         // check every connection
    bool allow_loopback = false;  // the default rule's loopback exception
    bool refused = false;         // set when a connection was refused
    // When set, judges in place of the default rule: gets the policy (its
    // `handle` is the transfer's) and the numeric address text of the peer,
    // and returns the refusal reason, or an empty text to admit.
    std::function<std::string(const AddressPolicy&, std::string_view address)> judge;
    std::string refusal;    // the judge's reason of the last refusal
    CURL* handle = nullptr;  // set by install_address_policy
};

// Installs the open-socket callback on `handle` (no child process inherits a
// socket it opens); when the policy is enforced it checks every new connection's
// resolved address and, through the pre-request callback, the peer of every
// request (redirect hops and reused connections included), so a kept-alive
// connection opened without the policy is never used by a request that asks
// for it.
void install_address_policy(CURL* handle, AddressPolicy* policy);

// libcurl's open-socket callback: creates the socket when the address passes
// the policy, else returns CURL_SOCKET_BAD (a failed connect). A null
// address is refused.
curl_socket_t open_socket_checked(void* user, curlsocktype purpose, struct curl_sockaddr* address);

}  // namespace vesko::http
