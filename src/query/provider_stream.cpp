#include "query/provider_stream.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "diagnostics/redaction.hpp"
#include "diagnostics/trace.hpp"
#include "base/text.hpp"

namespace vesko::query {
namespace {

using nlohmann::json;

http::SseEvent make_event(std::string name, std::string data) {
    http::SseEvent ev;
    ev.event = std::move(name);
    ev.data = std::move(data);
    return ev;
}

bool non_empty_string(const json& v) {
    return v.is_string() && !v.get_ref<const std::string&>().empty();
}

}  // namespace

std::unique_ptr<ProviderStream> ProviderStream::open(const http::Request& request, Kind kind,
                                                     std::string model) {
    auto stream = http::SseStream::open(request);
    if (!stream) return nullptr;
    return std::make_unique<ProviderStream>(std::move(stream), kind, std::move(model));
}

ProviderStream::ProviderStream(std::unique_ptr<http::SseStream> s, Kind k, std::string model)
    : stream(std::move(s)), kind(k) {
    if (kind == Kind::openai) translator = providers::openai::StreamTranslator::create(std::move(model));
}

std::optional<http::SseEvent> ProviderStream::take_pending() {
    if (pending.empty()) return std::nullopt;
    http::SseEvent ev = std::move(pending.front());
    pending.pop_front();
    if (ev.event == "message_stop") message_stop_seen = true;
    return ev;
}

void ProviderStream::queue_blocks(const std::vector<std::string>& blocks) {
    for (const std::string& block : blocks) {
        if (auto ev = parse_sse_block(block)) pending.push_back(std::move(*ev));
    }
}

void ProviderStream::finish_openai() {
    if (translator) queue_blocks(translator->finish());
}

// The transfer ended without "[DONE]". A body whose chunks never named a
// finish reason was cut off, however cleanly the connection closed: no
// closing events are made, so the reply ends without message_stop and the
// turn treats it as a transport break (resume or retry), as it does for a
// Messages stream without message_stop.
void ProviderStream::finish_openai_at_end() {
    if (!fed || !translator) return;
    if (translator->finish_reason().empty()) {
        if (trace::enabled(3)) {
            trace::log(3, "engine", "openai stream ended without finish_reason or [DONE]: reply cut off");
        }
        return;
    }
    finish_openai();
}

void ProviderStream::on_openai_event(const http::SseEvent& raw) {
    // An error sent as an SSE "error" field or as an "event: error" block
    // ends the reply as an error, also after text: the provider's message
    // must reach the turn, which retries or gives up as for any error.
    if (!raw.error.empty()) {
        pending.push_back(openai_stream_error_event(raw.error));
        return;
    }
    if (raw.event == "error") {
        pending.push_back(openai_stream_error_event(raw.data));
        return;
    }
    on_openai_chunk(raw.data);
}

void ProviderStream::on_openai_chunk(const std::string& data) {
    if (data == "[DONE]") {
        done_marker_seen = true;
        if (!done) {
            done = true;
            if (fed) finish_openai();
        }
        return;
    }
    if (auto error = openai_error_event(data)) {
        // The translator never sees an error chunk, so text already streamed
        // stays as it was.
        pending.push_back(std::move(*error));
        return;
    }
    if (data.empty()) return;
    fed = true;
    if (!translator) return;
    auto events = translator->translate_chunk(data);
    // A chunk the translator cannot use is dropped; later chunks go on.
    if (events) queue_blocks(*events);
}

void ProviderStream::on_bedrock_bytes(std::string_view bytes) {
    for (const providers::bedrock::EventStreamMessage& message : decoder.feed(bytes)) {
        std::optional<std::string> text = providers::bedrock::decode_payload(message);
        if (!text) {
            // An exception message of the protocol (throttling, service
            // unavailable, ...) ends the reply as an error instead of
            // leaving it looking complete.
            if (auto error = providers::bedrock::decode_exception(message)) {
                pending.push_back(make_event("error", std::move(*error)));
            }
            continue;
        }
        auto repaired = text::sanitize_utf8(*text);
        if (repaired.replaced > 0) *text = std::move(repaired.text);
        json value = json::parse(*text, nullptr, false);
        if (!value.is_object()) continue;
        std::string name;
        auto type = value.find("type");
        if (type != value.end()) {
            // A "type" that is not a string names no Messages event.
            if (!type->is_string()) continue;
            name = type->get<std::string>();
        }
        pending.push_back(make_event(std::move(name), std::move(*text)));
    }
}

std::optional<http::SseEvent> ProviderStream::next(std::uint32_t wait_ms) {
    if (!stream) return std::nullopt;
    if (kind == Kind::messages) {
        auto ev = stream->next_event(wait_ms);
        if (ev && ev->event == "message_stop") message_stop_seen = true;
        return ev;
    }
    if (auto ev = take_pending()) return ev;

    while (true) {
        // The status is read before the queue: the transfer queues its last
        // pieces before it reports finished, so an empty queue after a
        // finished status means everything was read. Read the other way
        // round, the last chunks (finish reason, usage) could arrive between
        // the two reads and be cut off by the closing events.
        const bool finished = stream->status() == http::StreamStatus::finished;
        auto raw = stream->next_event(finished ? 0 : wait_ms);
        if (!raw) {
            if (finished && !done) {
                done = true;
                if (kind == Kind::openai) finish_openai_at_end();
                return take_pending();
            }
            return std::nullopt;
        }
        if (kind == Kind::openai) {
            on_openai_event(*raw);
        } else {
            on_bedrock_bytes(raw->data);
            if (decoder.failed()) {
                // Framing is lost: nothing after this point can be trusted.
                // Events decoded before the failure come out on later calls.
                done = true;
                return std::nullopt;
            }
        }
        if (auto ev = take_pending()) return ev;
    }
}

// ---- StreamWaiter ---------------------------------------------------------

struct StreamWaiter::Pending {
    virtual ~Pending() = default;
    virtual void resume() = 0;  // posts the continuation to its own executor
};

namespace {

template <typename Handler>
struct PendingHandler final : StreamWaiter::Pending {
    explicit PendingHandler(Handler&& h) : handler(std::move(h)) {}
    void resume() override {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(executor, std::move(handler));
    }
    Handler handler;
};

}  // namespace

StreamWaiter::StreamWaiter(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

StreamWaiter::~StreamWaiter() = default;

void StreamWaiter::notify() {
    std::unique_ptr<Pending> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_) {
            signalled_ = true;
            return;
        }
        waiting = std::move(pending_);
    }
    waiting->resume();
}

std::function<void()> StreamWaiter::notifier() {
    std::weak_ptr<StreamWaiter> weak = weak_from_this();
    return [weak]() {
        if (auto waiter = weak.lock()) waiter->notify();
    };
}

boost::asio::awaitable<void> StreamWaiter::wait_until(std::chrono::steady_clock::time_point deadline) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, deadline](auto handler) {
            start_wait(std::make_unique<PendingHandler<decltype(handler)>>(std::move(handler)), deadline);
        },
        boost::asio::use_awaitable);
}

// Runs on the coroutine's executor as the coroutine suspends.
void StreamWaiter::start_wait(std::unique_ptr<Pending> pending,
                              std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (signalled_ || std::chrono::steady_clock::now() >= deadline) {
            signalled_ = false;
            lock.unlock();
            pending->resume();
            return;
        }
        pending_ = std::move(pending);
    }
    if (armed_ && armed_until_ <= deadline) return;  // an earlier limit is already set
    armed_ = true;
    armed_until_ = deadline;
    const std::uint64_t arming = ++arming_;
    timer_.expires_at(deadline);  // a limit set before ends as cancelled and is ignored
    std::weak_ptr<StreamWaiter> weak = weak_from_this();
    timer_.async_wait([weak, arming](const boost::system::error_code&) {
        if (auto waiter = weak.lock()) waiter->time_out(arming);
    });
}

void StreamWaiter::time_out(std::uint64_t arming) {
    if (arming != arming_) return;  // a later wait set another limit
    armed_ = false;
    std::unique_ptr<Pending> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting = std::move(pending_);
    }
    if (waiting) waiting->resume();
}

boost::asio::awaitable<std::optional<http::SseEvent>> await_stream_event(
    ProviderStream& stream, StreamWaiter& waiter, std::uint32_t poll_ms) {
    std::optional<http::SseEvent> first = stream.next(0);
    if (first) co_return first;
    if (!stream.stream || stream.stream->status() != http::StreamStatus::streaming) {
        co_return std::nullopt;
    }
    co_await waiter.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(poll_ms));
    co_return stream.next(0);
}

std::optional<std::string> openai_finish_reason(const json& chunk) {
    if (!chunk.is_object()) return std::nullopt;
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const json& first = choices->front();
    if (!first.is_object()) return std::nullopt;
    auto reason = first.find("finish_reason");
    if (reason == first.end() || !reason->is_string()) return std::nullopt;
    return reason->get<std::string>();
}

std::optional<http::SseEvent> openai_error_event(std::string_view data) {
    if (data.size() < 7 || data.find("\"error\"") == std::string_view::npos) return std::nullopt;
    json chunk = text::parse_json_lenient(data);
    if (!chunk.is_object()) return std::nullopt;

    json error;
    auto member = chunk.find("error");
    if (member != chunk.end() && member->is_object()) {
        error = *member;
    } else if (member != chunk.end() && non_empty_string(*member)) {
        error = json::object();
        error["message"] = *member;
    } else if (openai_finish_reason(chunk) == "error") {
        error = json::object();
        error["type"] = "stream_error";
        error["code"] = "finish_reason_error";
        error["message"] = "provider reported finish_reason=error";
    } else {
        return std::nullopt;
    }

    auto message = error.find("message");
    if (message == error.end() || !non_empty_string(*message)) {
        std::string text = "provider reported an error in the stream";
        for (const char* key : {"code", "type"}) {
            auto it = error.find(key);
            if (it == error.end()) continue;
            if (non_empty_string(*it)) {
                text = "provider error: " + it->get<std::string>();
                break;
            }
            if (it->is_number_integer()) {
                text = "provider error: " + it->dump();
                break;
            }
        }
        error["message"] = text;
    }

    if (chunk.contains("choices") && trace::enabled(3)) {
        trace::log(3, "engine", "openai error chunk: delta dropped, not fed (K21 R-A3)");
    }

    json event = json::object();
    event["type"] = "error";
    event["error"] = std::move(error);
    return make_event("error", text::safe_json_dump(event, -1));
}

http::SseEvent openai_stream_error_event(std::string_view text) {
    if (auto chunk = openai_error_event(text)) return std::move(*chunk);
    json error = json::object();
    json parsed = text::parse_json_lenient(text);
    if (parsed.is_object()) {
        for (const char* key : {"type", "code"}) {
            auto it = parsed.find(key);
            if (it != parsed.end() && (it->is_string() || it->is_number_integer())) error[key] = *it;
        }
        auto message = parsed.find("message");
        if (message != parsed.end() && non_empty_string(*message)) error["message"] = *message;
    }
    if (!error.contains("message")) {
        // Plain text (or JSON without a message): the text is the message.
        std::string message = clean_error_text(text::sanitize_utf8(text).text, 2000);
        if (message.empty()) message = "provider reported an error in the stream";
        error["message"] = std::move(message);
    }
    json event = json::object();
    event["type"] = "error";
    event["error"] = std::move(error);
    return make_event("error", text::safe_json_dump(event, -1));
}

std::optional<http::SseEvent> parse_sse_block(std::string_view text) {
    std::string name, data;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.substr(0, 7) == "event: ") name = std::string(line.substr(7));
        else if (line.substr(0, 6) == "data: ") data = std::string(line.substr(6));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (name.empty() && data.empty()) return std::nullopt;
    return make_event(std::move(name), std::move(data));
}

std::string clean_error_text(std::string_view input, std::size_t max_bytes) {
    std::string out(input);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = ' ';
    }
    const std::size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const std::size_t last = out.find_last_not_of(' ');
    out = out.substr(first, last - first + 1);
    if (out.size() > max_bytes) out.resize(text::utf8_prefix_length(out, max_bytes));
    return out;
}

std::string describe_provider_error(std::string_view body, std::int32_t status) {
    constexpr std::size_t kLimit = 300;
    json parsed = text::parse_json_lenient(body);
    std::string candidate;
    if (parsed.is_object()) {
        auto error = parsed.find("error");
        auto message = parsed.find("message");
        if (error != parsed.end() && error->is_object() && error->contains("message") &&
            (*error)["message"].is_string()) {
            candidate = (*error)["message"].get<std::string>();
        } else if (message != parsed.end() && message->is_string()) {
            candidate = message->get<std::string>();
        } else if (error != parsed.end() && error->is_string()) {
            candidate = error->get<std::string>();
        }
    }
    std::string out = clean_error_text(candidate, kLimit);
    if (out.empty()) {
        // The reply body is outside text: repaired before it can reach JSON.
        auto head = text::sanitize_utf8(text::utf8_prefix(body, 200));
        out = clean_error_text(head.text, kLimit);
    }
    if (out.empty()) out = "provider returned http " + std::to_string(status);
    // Gateways quote the request's key back in their error text: the text is
    // redacted before anything logs, traces or shows it.
    return redaction::redact(out);
}

}  // namespace vesko::query
