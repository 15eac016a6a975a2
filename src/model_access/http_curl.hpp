// libcurl-level helpers shared by the one-shot client (http_client.cpp) and the
// streaming worker (sse_stream.cpp). Not for other callers: they use
// http_client.hpp and sse_stream.hpp.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "base/http_curl.hpp"
#include "model_access/http_client.hpp"

namespace vesko::http {

struct HandleLease {
    CURL* handle = nullptr;
    bool overflow = false;  // destroyed on release instead of kept idle
    void release();         // gives the handle back (no-op for a null lease)
};

// Process-wide pool of idle easy handles (at most kMaxIdle) and the share
// handle (DNS cache and TLS sessions) that every handle, streams included, uses.
class HandlePool {
public:
    static constexpr std::size_t kMaxIdle = 8;
    static HandlePool& instance();
    ~HandlePool();

    HandleLease acquire();
    CURLSH* share() const noexcept { return share_; }

    // For tests and diagnostics.
    std::size_t idle_count();
    std::size_t leased_count();

private:
    friend struct HandleLease;
    HandlePool();
    void give_back(CURL* handle, bool overflow);
    friend void share_lock(CURL*, curl_lock_data, curl_lock_access, void*);
    friend void share_unlock(CURL*, curl_lock_data, void*);

    std::vector<CURL*> idle_;
    std::size_t leased_ = 0;
    CURLSH* share_ = nullptr;
    std::mutex dns_mutex_;
    std::mutex ssl_mutex_;
    std::mutex other_mutex_;
    std::mutex pool_mutex_;
};

void share_lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* user);
void share_unlock(CURL* handle, curl_lock_data data, void* user);

// Builds the request header list. Returns invalid_header for a forbidden
// character (nothing built) and curl_init_failure when the list cannot grow.
Expected<curl_slist*, Error> build_header_list(const HeaderList& headers);
bool has_user_agent(const HeaderList& headers) noexcept;

// Method and body exactly as both clients send them. libcurl reads `body` in
// place: it must outlive the transfer.
void apply_method_and_body(CURL* handle, const std::string& method, const std::string& body);
// Certificate checks, in-memory CA bundle and client certificate/key.
void apply_tls_options(CURL* handle, const Request& req);
// Proxy (or none at all: an empty proxy also ignores the proxy environment
// variables); `with_auth` adds the authentication schemes of proxy_auth.
void apply_proxy_options(CURL* handle, const Request& req, bool with_auth);
// Redirect following per max_redirects, http/https only for every hop.
void apply_redirect_options(CURL* handle, const Request& req);

// The destination address policy, ensure_global_init: base/http_curl.hpp.

// The stream result mapping (one-shot requests use their own table).
Error stream_error_from_curl(CURLcode code) noexcept;

// Default User-Agent texts, built once.
const std::string& default_user_agent();      // "vesko/0.1.0 (libcurl)"
const std::string& default_sse_user_agent();  // "vesko/0.1.0 (libcurl-sse)"

// Steady-clock nanoseconds.
std::int64_t monotonic_ns() noexcept;

}  // namespace vesko::http
