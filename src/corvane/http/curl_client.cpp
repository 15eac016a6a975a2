/*
 * Performs HTTP requests through libcurl for CurlHttpClient. perform sets up one easy handle per
 * request: folded headers, the method, the time limit, redirect rules and, under a UrlPolicy, an
 * address judge for each connection. libcurl then calls on_header, on_body and on_progress with a
 * Transfer record, which gathers headers and body or forwards the pieces, and carries the stop
 * token. send returns the collected response whatever its status, while send_streaming hands the
 * pieces to the caller and raises HttpError for a status above 399.
 */
#include "corvane/http/curl_client.hpp"

#include <memory>
#include <stop_token>

#include <curl/curl.h>

#include "base/http_curl.hpp"
#include "corvane/http/transfer_stop.hpp"

namespace corvane::http {

namespace {

// Owns one easy handle and frees it once; copying is deleted so that no two owners clean up the
// same handle. A failed init leaves handle null, which perform checks.
struct CurlEasy {
    CURL* handle = curl_easy_init();
    ~CurlEasy() {
        if (handle) curl_easy_cleanup(handle);
    }
    CurlEasy() = default;
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
};

struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
    // On failure libcurl returns null and leaves the old list intact, so list still owns every
    // earlier line.
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

enum class Method { get, post, put, del };

// Only all-upper or all-lower names match: "Post" gives nullopt, and perform raises
// HttpTransportError.
std::optional<Method> method_of(const std::string& text) {
    if (text == "GET" || text == "get") return Method::get;
    if (text == "POST" || text == "post") return Method::post;
    if (text == "PUT" || text == "put") return Method::put;
    if (text == "DELETE" || text == "delete") return Method::del;
    return std::nullopt;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Trailing CR and LF are cut because each header line libcurl reports ends in CR LF:
// "Content-Type: text/event-stream\r\n" yields the value "text/event-stream".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct Transfer {
    // Borrowed from send_streaming for the length of perform; while it is set, body pieces go to
    // it and never into body.
    const HttpClient::DataFn* on_data = nullptr;  // streamed GET/POST only
    std::string body;
    bool body_too_large = false;
    std::map<std::string, std::string> headers;
    const std::stop_token* stop = nullptr;
};

std::size_t on_header(char* line, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view text(line, size * count);
    // A status line starts each response, so only the last response's headers remain. Lines
    // without a colon, such as the closing blank line, are ignored, and a repeated name keeps its
    // last value.
    if (text.substr(0, 5) == "HTTP/") {
        t->headers.clear();  // a new response (after a redirect or an interim reply)
    } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
        t->headers[std::string(trim(text.substr(0, colon)))] = std::string(trim(text.substr(colon + 1)));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Any return other than n makes libcurl stop with a write error, so a false from on_data or an
    // oversized body makes curl_easy_perform fail.
    if (t->on_data) return (*t->on_data)(std::string_view(data, n)) ? n : 0;
    // With 10 bytes short of kMaxBodyBytes already collected, a 20-byte piece sets body_too_large,
    // and the failure text then names the limit.
    if (t->body.size() + n > CurlHttpClient::kMaxBodyBytes) {
        t->body_too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A non-zero return aborts the transfer, so a stop request ends it at libcurl's next progress
    // call.
    return t->stop && t->stop->stop_requested() ? 1 : 0;
}

struct Outcome {
    CURLcode code = CURLE_OK;
    std::string error_text;
    long status = 0;
};

Outcome perform(const HttpRequest& req, const std::optional<UrlPolicy>& policy, Transfer& t, bool streaming) {
    // The URL text is judged before any handle or connection exists.
    if (policy) check_url_policy(req.url, *policy, true);
    const auto method = method_of(req.method);
    if (!method) throw HttpTransportError("Unsupported HTTP method: " + req.method);
    if (vesko::http::ensure_global_init() != CURLE_OK)
        throw HttpTransportError(std::string(streaming ? "cpr stream transport error: " : "cpr transport error: ") +
                                 "libcurl initialisation failed");
    CurlEasy easy;
    if (!easy.handle) throw HttpTransportError("cpr transport error: cannot create a request handle");
    CURL* h = easy.handle;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for its timeouts, which a process with several threads
    // running transfers needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());

    // Header names match without regard to case: of two names that differ
    // only in case, the one sorting later in byte order wins.
    std::map<std::string, std::pair<std::string, std::string>> folded;
    // "Authorization" sorts before "authorization", so when both are given, the value under
    // "authorization" is sent, with that spelling.
    for (const auto& [name, value] : req.headers) folded[lower_ascii(name)] = {name, value};
    CurlSlist headers;
    for (const auto& [key, entry] : folded)
        headers.append(entry.second.empty() ? entry.first + ";" : entry.first + ": " + entry.second);
    headers.append("Expect:");  // large POST bodies never wait for 100-continue
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    switch (*method) {
        case Method::get: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
        case Method::post:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            break;
        case Method::put:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            break;
        case Method::del:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
            break;
    }
    // libcurl reads zero as no time limit, so a zero or negative timeout lets the exchange run
    // without end.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout > 0 ? req.timeout : 0));

    // Redirects as the library's usual session defaults: followed, at most 50
    // hops, a POST stays a POST, and only to http or https.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 50L);
    curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

    vesko::http::AddressPolicy address_policy;
    if (policy) {
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        address_policy.enforce = true;
        // Every connection and every redirect hop: the hop's URL text, then
        // the address actually reached (names resolving to private
        // addresses, any notation of an address).
        address_policy.judge = [&policy](const vesko::http::AddressPolicy& p, std::string_view address) {
            char* hop = nullptr;
            curl_easy_getinfo(p.handle, CURLINFO_EFFECTIVE_URL, &hop);
            const std::string hop_url = hop ? hop : "";
            if (corvane::detail::url_host_allowed_by_name(hop_url, *policy)) return std::string();
            try {
                check_url_policy(hop_url, *policy, true);
            } catch (const UnsafeURLError& e) {
                return std::string(e.what());
            }
            std::string reason = connect_refusal(*policy, address);
            if (reason.empty()) return reason;
            return "Blocked by SSRF policy (" + reason + "): " + hop_url;
        };
    }
    // address_policy is a local, so the pointer libcurl receives stays valid through
    // curl_easy_perform below.
    vesko::http::install_address_policy(h, &address_policy);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (t.stop) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    // The streaming callback serves streamed GET and POST; PUT and DELETE
    // bodies are collected.
    if (!(*method == Method::get || *method == Method::post)) t.on_data = nullptr;

    Outcome out;
    out.code = curl_easy_perform(h);
    // A refusal takes precedence over libcurl's own error code, so a blocked connection surfaces
    // as UnsafeURLError rather than as a transport error.
    if (address_policy.refused) {
        throw UnsafeURLError(address_policy.refusal.empty()
                                 ? "Blocked by SSRF policy (address): " + req.url
                                 : address_policy.refusal);
    }
    if (out.code != CURLE_OK) {
        // The size limit is named first, because libcurl reports it only as a failed write.
        out.error_text = t.body_too_large ? "response body larger than the limit"
                         : error_buffer[0] ? std::string(error_buffer)
                                           : std::string(curl_easy_strerror(out.code));
    }
    // Read even after a failure; the status stays 0 when no response line arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

}  // namespace

HttpError::HttpError(int status, std::string body)
    : std::runtime_error("HTTP error: status=" + std::to_string(status)), status(status), body(std::move(body)) {}

HttpResponse CurlHttpClient::send(const HttpRequest& request) {
    Transfer t;
    Outcome out = perform(request, policy, t, false);
    if (out.code != CURLE_OK) throw HttpTransportError("cpr transport error: " + out.error_text);
    HttpResponse response;
    response.status = static_cast<int>(out.status);
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    return response;
}

void CurlHttpClient::send_streaming(const HttpRequest& request, const DataFn& on_data) {
    Transfer t;
    t.on_data = &on_data;
    // When non-null, this stop token lets a stop request abort the transfer through on_progress.
    t.stop = detail::current_transfer_stop();
    Outcome out = perform(request, policy, t, true);
    if (out.code != CURLE_OK) throw HttpTransportError("cpr stream transport error: " + out.error_text);
    // For a streamed GET or POST the body's pieces already went to on_data, so t.body holds a body
    // only for PUT and DELETE.
    if (out.status > 399) throw HttpError(static_cast<int>(out.status), std::move(t.body));
}

}  // namespace corvane::http
