// The framework's own HTTP layer: request and response records, the abstract
// transport HttpClient (blocking send and send_streaming; awaitable
// send_async and send_streaming_async built on them), and the incremental
// Server-Sent Events parser the streaming chat models feed.
//
// The awaitable defaults never run a transfer on the awaiting coroutine's
// thread: send_async runs send on the blocking pool; send_streaming_async runs
// send_streaming on a worker thread of its own, joined before the await ends,
// and hands the pieces through a bounded channel of 64 to on_data in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/sse_parser.hpp"
#include "corvane/runnable.hpp"

namespace corvane::http {

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PUT, DELETE, upper or lower case
    std::string url;
    std::map<std::string, std::string> headers;
    std::string body;  // sent with POST and PUT only
    std::int32_t timeout = 60000;  // ms, the whole exchange
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// An error status of a streamed exchange (or of a reply a model judged).
class HttpError : public std::runtime_error {
public:
    HttpError(int status, std::string body);
    int status;
    std::string body;
};

class HttpTransportError : public std::runtime_error {
public:
    explicit HttpTransportError(const std::string& message) : std::runtime_error(message) {}
};

class HttpClient {
public:
    using DataFn = std::function<bool(std::string_view)>;
    using AsyncDataFn = std::function<Awaitable<bool>(std::string)>;

    virtual ~HttpClient() = default;
    // Any status is returned; transport failures raise HttpTransportError.
    virtual HttpResponse send(const HttpRequest& request) = 0;
    // Each body piece goes to on_data (false stops the transfer, which then
    // raises HttpTransportError); a status above 399 raises HttpError.
    virtual void send_streaming(const HttpRequest& request, const DataFn& on_data) = 0;
    virtual Awaitable<HttpResponse> send_async(HttpRequest request);
    virtual Awaitable<void> send_streaming_async(HttpRequest request, AsyncDataFn on_data);
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

struct SseEvent {
    std::string event;
    std::string data;
    std::string id;
    std::optional<std::int32_t> retry;
};

// One stream's event parser. Lines are split by the system's shared parser
// (LF, CR LF and lone CR end a line); blocks with data or an event name are
// dispatched, an id or retry of a block that dispatches nothing carries over
// to the next event. An event larger than kMaxEventBytes raises
// HttpTransportError instead of growing without bound.
class SseParser {
public:
    static constexpr std::size_t kMaxEventBytes = vesko::http::SseParser::kMaxEventBytes;
    using OnEvent = std::function<void(const SseEvent&)>;

    explicit SseParser(OnEvent on_event);
    ~SseParser();
    SseParser(SseParser&&) noexcept;
    SseParser& operator=(SseParser&&) noexcept;

    // Consumes one piece; calls on_event for every block it completes.
    void feed(std::string_view piece);

private:
    OnEvent on_event_;
    std::unique_ptr<vesko::http::SseParser> lines_;
    SseEvent current_;
    std::string carried_id_;
    std::optional<std::int32_t> carried_retry_;
};

}  // namespace corvane::http
