// The HTTP client over libcurl: one fresh easy handle per request, never
// pooled; redirects followed (at most 50 hops, POST kept, http and https
// only); proxies from the environment; the total time limit of the request.
// With a UrlPolicy every request's URL text is checked before sending and
// every connection's address when it is opened. Immutable after
// construction: one client may serve any number of threads at once.
#pragma once

#include <optional>

#include "corvane/http/http.hpp"
#include "corvane/http/url_policy.hpp"

namespace corvane::http {

class CurlHttpClient : public HttpClient {
public:
    // Largest body `send` collects; a longer one fails the exchange.
    static constexpr std::size_t kMaxBodyBytes = 64u << 20;

    CurlHttpClient() = default;
    explicit CurlHttpClient(std::optional<UrlPolicy> policy) : policy(std::move(policy)) {}
    ~CurlHttpClient() override = default;

    HttpResponse send(const HttpRequest& request) override;
    void send_streaming(const HttpRequest& request, const DataFn& on_data) override;

    const std::optional<UrlPolicy> policy;
};

// The name under which the chat models' default client is known.
using CprHttpClient = CurlHttpClient;

}  // namespace corvane::http
