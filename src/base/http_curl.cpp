#include "base/http_curl.hpp"

#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/address_policy.hpp"

namespace vesko::http {

namespace {

// The numeric text of a socket address; empty for other families.
std::string sockaddr_text(const struct sockaddr* sa, std::size_t len) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        if (::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf)) return buf;
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        if (::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf)) return buf;
    }
    return {};
}

bool admitted(AddressPolicy& policy, std::string_view address_text) {
    if (policy.judge) {
        std::string reason = policy.judge(policy, address_text);
        if (reason.empty()) return true;
        policy.refusal = std::move(reason);
        return false;
    }
    return address_text_allowed(address_text, policy.allow_loopback);
}

bool sockaddr_admitted(AddressPolicy& policy, const struct sockaddr* sa, std::size_t len) {
    if (sa == nullptr) return false;
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return true;  // unix sockets and the like
    std::string text = sockaddr_text(sa, len);
    if (text.empty()) return false;
    return admitted(policy, text);
}

curl_socket_t open_plain_socket(const curl_sockaddr* address) noexcept {
    // Close-on-exec, so that child programs never inherit a connection.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int prereq_checked(void* user, char* primary_ip, char* /*local_ip*/, int /*primary_port*/,
                   int /*local_port*/) {
    auto* policy = static_cast<AddressPolicy*>(user);
    if (policy == nullptr || !policy->enforce) return CURL_PREREQFUNC_OK;
    if (primary_ip != nullptr && admitted(*policy, primary_ip)) return CURL_PREREQFUNC_OK;
    policy->refused = true;
    return CURL_PREREQFUNC_ABORT;
}

}  // namespace

CURLcode ensure_global_init() noexcept {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_ALL); });
    return result;
}

curl_socket_t open_socket_checked(void* user, curlsocktype /*purpose*/, struct curl_sockaddr* address) {
    auto* policy = static_cast<AddressPolicy*>(user);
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
