/*
 * Performs one-shot HTTP exchanges through libcurl and keeps the process-wide pool of reusable
 * easy handles they run on. request leases a handle from HandlePool, checks and builds the header
 * list, and applies method, body, redirect, TLS and proxy settings through the shared helpers. It
 * then runs the transfer with callbacks that gather a size-capped body and the final response's
 * headers, and maps libcurl codes to Error. Pooled handles share DNS and TLS session caches
 * through one share object guarded by three mutexes. give_back resets each handle, so every lease
 * sets all its options anew.
 */
#include "model_access/http_client.hpp"

#include <cctype>

#include <chrono>
#include <mutex>

#include "model_access/user_agent.hpp"
#include "diagnostics/trace.hpp"
#include "base/text.hpp"
#include "model_access/http_curl.hpp"

namespace vesko::http {

namespace {

using vesko::trace::kWarn;
using vesko::trace::kError;

// Checks the level first, so no text is built when that level is off.
void trace_failure(int level, std::string_view area, std::string_view what) {
    if (!trace::enabled(level)) return;
    std::string msg = "error=";
    msg += what;
    trace::log(level, area, msg);
}

// Folds only ASCII A-Z, so "Content-Type" equals "content-type", while non-ASCII bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One-shot result code mapping.
Error request_error_from_curl(CURLcode code) noexcept {
    // Every code not listed, including the write error that collect_body causes, ends as
    // send_failure. request checks its own overflow and address-policy flags before falling back
    // to this mapping.
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return Error::invalid_url;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return Error::dns_failure;
    case CURLE_COULDNT_CONNECT: return Error::connect_failure;
    case CURLE_OPERATION_TIMEDOUT: return Error::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return Error::tls_failure;
    case CURLE_ABORTED_BY_CALLBACK: return Error::aborted_by_caller;
    case CURLE_TOO_MANY_REDIRECTS: return Error::too_many_redirects;
    case CURLE_RECV_ERROR: return Error::recv_failure;
    default: return Error::send_failure;
    }
}

struct BodyCollector {
    std::string body;
    // Zero means no limit on the body.
    std::uint64_t cap = 0;
    bool overflow = false;
};

// Progress callback: a non-zero return ends the transfer (the caller's cancel).
int stop_when_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // The user pointer is the request's cancel flag; returning 1 makes libcurl end the transfer
    // with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* c = static_cast<BodyCollector*>(user);
    std::size_t n = size * count;
    // Returning less than n makes libcurl end the transfer with a write error; the overflow flag
    // lets request report body_too_large instead. Example: cap 10 with 8 bytes kept, a 4-byte
    // chunk makes 12 and stops the transfer.
    if (c->cap != 0 && c->body.size() + n > c->cap) {
        c->overflow = true;
        return 0;
    }
    try {
        c->body.append(data, n);
    } catch (...) {
        // An allocation failure also stops the transfer, but without setting overflow.
        return 0;
    }
    return n;
}

std::size_t collect_header(char* line, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<HeaderList*>(user);
    std::size_t n = size * count;
    std::string_view s(line, n);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    try {
        // Each status line starts a new response, so after a redirect or an interim reply only the
        // last response's headers are kept.
        if (s.size() >= 5 && s.substr(0, 5) == "HTTP/") {
            headers->clear();
        } else if (auto colon = s.find(':'); colon != std::string_view::npos) {
            headers->emplace_back(std::string(trim_blanks(s.substr(0, colon))),
                                  std::string(trim_blanks(s.substr(colon + 1))));
        }
    } catch (...) {
        // A header we cannot keep is dropped; the exchange goes on.
    }
    // Always accepts the whole line, so a header never aborts the transfer.
    return n;
}

}  // namespace

// ---- names ----------------------------------------------------------------

std::string_view error_name(Error e) noexcept {
    switch (e) {
    case Error::ok: return "ok";
    case Error::invalid_url: return "invalid_url";
    case Error::dns_failure: return "dns_failure";
    case Error::connect_failure: return "connect_failure";
    case Error::tls_failure: return "tls_failure";
    case Error::send_failure: return "send_failure";
    case Error::recv_failure: return "recv_failure";
    case Error::timeout: return "timeout";
    case Error::too_many_redirects: return "too_many_redirects";
    case Error::body_too_large: return "body_too_large";
    case Error::aborted_by_caller: return "aborted_by_caller";
    case Error::curl_init_failure: return "curl_init_failure";
    case Error::invalid_header: return "invalid_header";
    case Error::serialize_error: return "serialize_error";
    case Error::event_too_large: return "event_too_large";
    }
    // For values outside the enumerators.
    return "unknown";
}

std::string Response::header(std::string_view name) const {
    // The first match by case-insensitive name wins. An absent header and an empty one both give
    // an empty string.
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

// A write callback that accepts and drops every byte.
std::size_t discard_body(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) noexcept {
    return size * count;
}

// ---- shared libcurl helpers -------------------------------------------------

std::int64_t monotonic_ns() noexcept {
    // Steady clock, so readings only make sense as differences.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const std::string& default_user_agent() {
    // Built once, on first use.
    static const std::string ua = vesko_agent::user_agent_string("libcurl");
    return ua;
}

const std::string& default_sse_user_agent() {
    static const std::string ua = vesko_agent::user_agent_string("libcurl-sse");
    return ua;
}

void share_lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    auto* pool = static_cast<HandlePool*>(user);
    // DNS and TLS session data have their own mutexes, so users of one cache do not wait on the
    // other; all other shared data use the third. Shared and exclusive access are locked alike.
    if (data == CURL_LOCK_DATA_DNS) pool->dns_mutex_.lock();
    else if (data == CURL_LOCK_DATA_SSL_SESSION) pool->ssl_mutex_.lock();
    else pool->other_mutex_.lock();
}

void share_unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
    auto* pool = static_cast<HandlePool*>(user);
    if (data == CURL_LOCK_DATA_DNS) pool->dns_mutex_.unlock();
    else if (data == CURL_LOCK_DATA_SSL_SESSION) pool->ssl_mutex_.unlock();
    else pool->other_mutex_.unlock();
}

HandlePool::HandlePool() {
    if (ensure_global_init() != CURLE_OK) return;
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    // USERDATA is this pool, so the lock callbacks can reach its mutexes.
    bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &share_lock) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &share_unlock) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    // If any setting fails, the share is dropped and handles run without shared caches.
    if (!ok) {
        curl_share_cleanup(share_);
        share_ = nullptr;
    }
}

HandlePool::~HandlePool() {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    // Only idle handles are owned here; leased ones come back through give_back.
    for (CURL* h : idle_) curl_easy_cleanup(h);
    idle_.clear();
    if (share_ != nullptr) curl_share_cleanup(share_);
    share_ = nullptr;
}

HandlePool& HandlePool::instance() {
    // Constructed on first use, once, even when several threads ask at the same time.
    static HandlePool pool;
    return pool;
}

HandleLease HandlePool::acquire() {
    if (ensure_global_init() != CURLE_OK) return {};
    HandleLease lease;
    {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        // Takes the most recently returned handle first.
        if (!idle_.empty()) {
            lease.handle = idle_.back();
            idle_.pop_back();
            ++leased_;
        }
    }
    if (lease.handle == nullptr) {
        // Created outside the lock; if creation fails, the lease comes back empty.
        CURL* h = curl_easy_init();
        if (h == nullptr) return {};
        std::lock_guard<std::mutex> lock(pool_mutex_);
        lease.handle = h;
        // A new handle is marked overflow when leased plus idle already reaches kMaxIdle, so
        // give_back destroys it instead of pooling it.
        lease.overflow = leased_ + idle_.size() >= kMaxIdle;
        ++leased_;
    }
    // Set on every lease, because give_back's reset returned the handle to default options.
    if (share_ != nullptr) curl_easy_setopt(lease.handle, CURLOPT_SHARE, share_);
    return lease;
}

void HandlePool::give_back(CURL* handle, bool overflow) {
    // Resets options so the next lease starts from defaults.
    curl_easy_reset(handle);
    bool destroy;
    {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        if (leased_ > 0) --leased_;
        // An overflow lease or a full idle list means the handle is destroyed; the cleanup runs
        // outside the lock.
        destroy = overflow || idle_.size() >= kMaxIdle;
        if (!destroy) idle_.push_back(handle);
    }
    if (destroy) curl_easy_cleanup(handle);
}

std::size_t HandlePool::idle_count() {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    return idle_.size();
}

std::size_t HandlePool::leased_count() {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    return leased_;
}

void HandleLease::release() {
    // Safe to call twice, because the first call clears handle.
    if (handle == nullptr) return;
    HandlePool::instance().give_back(handle, overflow);
    handle = nullptr;
}

bool header_forbidden(std::string_view name, std::string_view value) noexcept {
    // A name must be non-empty and free of ':', CR, LF and NUL. A value may not hold CR, LF or
    // NUL, which would end the line early and start another. The explicit lengths make the NUL
    // part of each set.
    if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string_view::npos)
        return true;
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Expected<curl_slist*, Error> build_header_list(const HeaderList& headers) {
    // Every header is checked before any allocation, so a rejected list needs no cleanup.
    for (const auto& [name, value] : headers)
        if (header_forbidden(name, value)) return unexpected(Error::invalid_header);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        std::string line;
        line.reserve(name.size() + 2 + value.size());
        line += name;
        line += ": ";
        line += value;
        curl_slist* grown = curl_slist_append(list, line.c_str());
        // On allocation failure the partial list is freed. An empty header list returns a null
        // list, which request skips.
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return unexpected(Error::curl_init_failure);
        }
        list = grown;
    }
    return list;
}

bool has_user_agent(const HeaderList& headers) noexcept {
    for (const auto& h : headers)
        if (iequals(h.first, "user-agent")) return true;
    return false;
}

void apply_method_and_body(CURL* h, const std::string& method, const std::string& body) {
    // An empty method leaves the handle's default request method.
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (method == "HEAD") {
        // A HEAD reply has no body; as a custom method libcurl would wait for one.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!method.empty()) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // POSTFIELDS points into body without copying it, so body must outlive the transfer; request
    // holds the Request for the whole transfer.
    if (!body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
}

void apply_tls_options(CURL* h, const Request& req) {
    // VERIFYHOST 2 checks that the certificate names the host; both checks are off when verify_tls
    // is false.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.verify_tls ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.verify_tls ? 2L : 0L);
    if (!req.ca_pem.empty()) {
        // CURL_BLOB_COPY makes libcurl copy the bytes, so the local blob may go out of scope.
        curl_blob blob{const_cast<char*>(req.ca_pem.data()), req.ca_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!req.client_cert_pem.empty()) {
        curl_blob blob{const_cast<char*>(req.client_cert_pem.data()), req.client_cert_pem.size(),
                       CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &blob);
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!req.client_key_pem.empty()) {
        curl_blob blob{const_cast<char*>(req.client_key_pem.data()), req.client_key_pem.size(),
                       CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &blob);
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!req.client_key_password.empty())
        curl_easy_setopt(h, CURLOPT_KEYPASSWD, req.client_key_password.c_str());
}

void apply_proxy_options(CURL* h, const Request& req, bool with_auth) {
    if (req.proxy.empty()) {
        // An empty string turns proxy use off, including proxies named by environment variables.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        return;
    }
    curl_easy_setopt(h, CURLOPT_PROXY, req.proxy.c_str());
    if (!req.proxy_username.empty()) curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, req.proxy_username.c_str());
    if (!req.proxy_password.empty()) curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, req.proxy_password.c_str());
    if (!with_auth) return;
    // proxy_auth bits: 1 Basic, 2 Digest, 4 NTLM, 8 Negotiate. Example: 3 allows Basic and Digest;
    // 0 leaves libcurl's default scheme.
    unsigned long schemes = 0;
    if (req.proxy_auth & 1u) schemes |= CURLAUTH_BASIC;
    if (req.proxy_auth & 2u) schemes |= CURLAUTH_DIGEST;
    if (req.proxy_auth & 4u) schemes |= CURLAUTH_NTLM;
    if (req.proxy_auth & 8u) schemes |= CURLAUTH_NEGOTIATE;
    if (schemes != 0) curl_easy_setopt(h, CURLOPT_PROXYAUTH, schemes);
}

// libcurl forwards custom headers to whatever host a redirect names (it strips
// only Authorization and Cookie), so a request that carries a credential in a
// header never follows redirects: the 3xx comes back to the caller instead.
static bool carries_credential_header(const Request& req) {
    for (const auto& [name, value] : req.headers) {
        // Matched by substring after lowering, so names such as "X-Api-Key" or "X-Auth-Token"
        // count as credentials.
        const std::string lower = vesko::text::ascii_lower(name);
        if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
            lower.find("api-key") != std::string::npos || lower.find("apikey") != std::string::npos ||
            lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
            lower.find("x-amz-security") != std::string::npos) {
            return true;
        }
    }
    return false;
}

void apply_redirect_options(CURL* h, const Request& req) {
    // Both the first URL and any redirect target are limited to http and https.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A max_redirects of zero, or a credential header, means a 3xx response is returned as it is.
    if (req.max_redirects > 0 && !carries_credential_header(req)) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
}

// ---- one-shot exchange -------------------------------------------------------

Expected<Response, Error> request(const Request& req) {
    if (ensure_global_init() != CURLE_OK) {
        trace_failure(kError, "http.request.failed", "curl_init_failure");
        return unexpected(Error::curl_init_failure);
    }
    HandleLease lease = HandlePool::instance().acquire();
    if (lease.handle == nullptr) {
        trace_failure(kError, "http.request.failed", "handle_unavailable");
        return unexpected(Error::curl_init_failure);
    }
    // Declared before the list guard, so on exit the header list is freed first and the handle is
    // returned after.
    struct LeaseGuard {
        HandleLease& lease;
        ~LeaseGuard() { lease.release(); }
    } lease_guard{lease};

    auto list = build_header_list(req.headers);
    if (!list) {
        if (list.error() == Error::invalid_header) trace_failure(kWarn, "http.request.rejected", "invalid_header");
        return unexpected(list.error());
    }
    // Holds the list until after curl_easy_perform, which reads it.
    struct ListGuard {
        curl_slist* list;
        ~ListGuard() { curl_slist_free_all(list); }
    } list_guard{*list};

    CURL* h = lease.handle;
    // policy lives on this frame for the whole transfer; its refused flag records that it turned
    // an address away.
    AddressPolicy policy;
    policy.enforce = req.block_private_addresses;
    policy.allow_loopback = req.allow_loopback;
    BodyCollector body{{}, req.max_response_bytes, false};
    HeaderList headers;

    // Keeps libcurl from using signals, so transfers on several threads do not depend on them for
    // timeouts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    install_address_policy(h, &policy);
    apply_method_and_body(h, req.method, req.body);
    if (list_guard.list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list_guard.list);
    if (!has_user_agent(req.headers)) curl_easy_setopt(h, CURLOPT_USERAGENT, default_user_agent().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
    if (req.connect_timeout_ms != 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout_ms));
    if (req.timeout_ms != 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout_ms));
    apply_redirect_options(h, req);
    apply_tls_options(h, req);
    // HTTP/2 is offered only over TLS; plain http stays HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // Names resolve to IPv4 addresses only.
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    apply_proxy_options(h, req, true);
    // An empty string accepts every encoding libcurl supports and hands the body over decoded.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (req.cancel) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stop_when_cancelled);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, req.cancel.get());
        // libcurl calls progress callbacks only while NOPROGRESS is off.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // Overflow is tested first, because the body cap shows up as a write error. An abort while
        // the address policy had refused counts as a connect failure, told apart from the caller's
        // cancel, which gives aborted_by_caller.
        Error e = body.overflow ? Error::body_too_large
                  : policy.refused && rc == CURLE_ABORTED_BY_CALLBACK ? Error::connect_failure
                                                                      : request_error_from_curl(rc);
        trace_failure(kWarn, "http.request.failed", error_name(e));
        return unexpected(e);
    }
    // A completed exchange is returned whatever its HTTP status, so 4xx and 5xx replies also
    // arrive as a Response.
    Response resp;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<std::int32_t>(code);
    resp.headers = std::move(headers);
    resp.body = std::move(body.body);
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    resp.redirect_count = static_cast<std::int32_t>(redirects);
    char* url = nullptr;
    // The URL text belongs to the handle, so it is copied before the lease is released and the
    // handle reset.
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) resp.effective_url = url;
    return resp;
}

}  // namespace vesko::http
