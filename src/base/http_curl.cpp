/*
 * Checks the destination of each connection a libcurl transfer makes against an AddressPolicy.
 * install_address_policy gives the policy to the open-socket callback and, when enforced, to the
 * pre-request callback. Both pass the peer's numeric address to admitted, which asks the policy's
 * judge when one is set and otherwise address_text_allowed. A refusal sets policy->refused, so
 * libcurl fails the connect or aborts the request. ensure_global_init runs curl_global_init once
 * per process.
 */
#include "base/http_curl.hpp"

#include <mutex>
#include <type_traits>

#include "base/address_policy.hpp"
#include "os/net.hpp"

namespace vesko::http {

namespace {

static_assert(std::is_same_v<curl_socket_t, os::NativeSocket>, "libcurl's socket is the platform layer's");

bool admitted(AddressPolicy& policy, std::string_view address_text) {
    if (policy.judge) {
        std::string reason = policy.judge(policy, address_text);
        if (reason.empty()) return true;
        // Only a non-empty reason refuses, and it is kept in refusal for the caller to read after
        // the transfer.
        policy.refusal = std::move(reason);
        return false;
    }
    return address_text_allowed(address_text, policy.allow_loopback);
}

bool sockaddr_admitted(AddressPolicy& policy, const struct sockaddr* sa, std::size_t len) {
    if (sa == nullptr) return false;
    const os::SocketAddressText address = os::socket_address_text(sa, len);
    // Families with no IP address (unix sockets) are admitted unchecked, while an IP address whose
    // text could not be formed is refused.
    if (address.family == os::AddressFamily::other) return true;  // unix sockets and the like
    if (address.text.empty()) return false;
    return admitted(policy, address.text);
}

curl_socket_t open_plain_socket(const curl_sockaddr* address) noexcept {
    // Never inherited, so that child programs never hold a connection.
    return os::open_socket(address->family, address->socktype, address->protocol);
}

int prereq_checked(void* user, char* primary_ip, char* /*local_ip*/, int /*primary_port*/,
                   int /*local_port*/) {
    auto* policy = static_cast<AddressPolicy*>(user);
    // A missing or unenforced policy lets the request through; a null primary_ip counts as a
    // refusal.
    if (policy == nullptr || !policy->enforce) return CURL_PREREQFUNC_OK;
    if (primary_ip != nullptr && admitted(*policy, primary_ip)) return CURL_PREREQFUNC_OK;
    policy->refused = true;
    return CURL_PREREQFUNC_ABORT;
}

}  // namespace

CURLcode ensure_global_init() noexcept {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    // Concurrent first callers block until the single call finishes, then all read the stored
    // result.
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_ALL); });
    return result;
}

curl_socket_t open_socket_checked(void* user, curlsocktype /*purpose*/, struct curl_sockaddr* address) {
    auto* policy = static_cast<AddressPolicy*>(user);
    // A null address is refused even when the policy is not enforced.
    if (address == nullptr) {
        if (policy != nullptr) policy->refused = true;
        return CURL_SOCKET_BAD;
    }
    if (policy != nullptr && policy->enforce && !sockaddr_admitted(*policy, &address->addr, address->addrlen)) {
        policy->refused = true;
        return CURL_SOCKET_BAD;
    }
    return open_plain_socket(address);
}

void install_address_policy(CURL* handle, AddressPolicy* policy) {
    if (policy != nullptr) policy->handle = handle;
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket_checked);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, policy);
    if (policy != nullptr && policy->enforce) {
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &prereq_checked);
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, policy);
    }
}

}  // namespace vesko::http
