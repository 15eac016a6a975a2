// The provider stream adapter: one model reply read as the Messages event
// stream, whatever the transport delivers. Anthropic Messages SSE (direct or
// through Vertex AI) passes through unchanged; OpenAI-compatible chunks go
// through the chunk translator; Bedrock's event-stream bytes go through the
// frame decoder.
//
// One adapter per model request, owned by the model turn and used by one
// coroutine at a time; no lock of its own. next() with a wait of 0 never
// blocks; await_stream_event waits only on the caller's timer, so an io
// thread is never held. When next() returns nothing, the caller reads
// stream->status() itself (streaming: try later; finished, aborted, failed).
// The first-byte and idle limits are the stream's own (set on the request).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model_access/bedrock_eventstream.hpp"
#include "model_access/openai_stream.hpp"
#include "model_access/sse_stream.hpp"

namespace vesko::query {

class ProviderStream {
public:
    enum class Kind : std::int32_t {
        messages = 0,  // already the Messages event stream
        openai = 1,    // OpenAI-compatible chat-completion chunks
        bedrock = 2,   // AWS event-stream bytes (raw delivery); any other value too
    };

    // Starts the streaming request; null when no stream could be set up. For
    // Kind::openai a translator is made for `model`.
    static std::unique_ptr<ProviderStream> open(const http::Request& request, Kind kind,
                                                std::string model);

    // Wraps a stream that is already open (same set-up as open).
    ProviderStream(std::unique_ptr<http::SseStream> stream, Kind kind, std::string model);

    // The next Messages event, or nothing when none is ready. `wait_ms` is
    // handed to every read of the stream (0: never blocks).
    std::optional<http::SseEvent> next(std::uint32_t wait_ms);

    // True once a "message_stop" event has been handed out: a reply that
    // ends without it was cut off, whatever the transfer's status says.
    bool saw_message_stop() const noexcept { return message_stop_seen; }

    std::unique_ptr<http::SseStream> stream;
    std::unique_ptr<providers::openai::StreamTranslator> translator;  // Kind::openai only
    providers::bedrock::EventStreamDecoder decoder;                   // Kind::bedrock only
    std::deque<http::SseEvent> pending;  // events made from one raw event, not yet handed out
    Kind kind = Kind::messages;
    bool done = false;  // end of reply seen: "[DONE]", end of stream, or Bedrock framing failure
    bool done_marker_seen = false;  // Kind::openai: the "[DONE]" line arrived
    bool fed = false;   // a chunk has been given to the translator
    bool message_stop_seen = false;

private:
    std::optional<http::SseEvent> take_pending();
    void queue_blocks(const std::vector<std::string>& blocks);
    void finish_openai();
    void on_openai_event(const http::SseEvent& raw);
    void on_openai_chunk(const std::string& data);
    void finish_openai_at_end();
    void on_bedrock_bytes(std::string_view bytes);
};

// Wakes the model turn's coroutine when its stream has news. The stream's
// notifier (called on the HTTP worker when events are queued or the transfer
// ends) calls notify(); the coroutine awaits wait_until(). A notify that finds
// nobody waiting is kept for the next wait, so news that comes between a look
// at the stream and the wait is never lost. The wake is a single post of the
// coroutine's own continuation to its executor.
//
// One coroutine waits at a time, on the waiter's executor; notify() may come
// from any thread. Made with std::make_shared: notifier() refers to the
// waiter weakly, so a late call from the worker finds it gone, never freed.
class StreamWaiter : public std::enable_shared_from_this<StreamWaiter> {
public:
    explicit StreamWaiter(boost::asio::any_io_executor executor);
    ~StreamWaiter();
    StreamWaiter(const StreamWaiter&) = delete;
    StreamWaiter& operator=(const StreamWaiter&) = delete;

    void notify();

    // A notifier for http::SseStream::set_notifier that calls notify() while
    // the waiter lives.
    std::function<void()> notifier();

    // Resumes on the next notify() (at once for one already given) or once
    // `deadline` has passed. It may also resume earlier without news (the
    // time limit of an earlier, shorter wait): callers look again and wait
    // again. The time limit is one timer, set again only when a wait asks for
    // an earlier one.
    boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

    struct Pending;  // the awaiting coroutine's continuation (defined where the waits start)

private:
    void start_wait(std::unique_ptr<Pending> pending, std::chrono::steady_clock::time_point deadline);
    void time_out(std::uint64_t arming);

    boost::asio::steady_timer timer_;  // the coroutine's executor only
    bool armed_ = false;
    std::chrono::steady_clock::time_point armed_until_{};
    std::uint64_t arming_ = 0;

    std::mutex mutex_;
    bool signalled_ = false;
    std::unique_ptr<Pending> pending_;
};

// One read for the model turn: next(0); when nothing is ready and the stream
// is still streaming, waits up to `poll_ms` on `waiter` (the stream's
// notifier ends the wait early) and asks once more. Returns at once on a
// stream that has ended. Exceptions reach the awaiting caller.
boost::asio::awaitable<std::optional<http::SseEvent>> await_stream_event(
    ProviderStream& stream, StreamWaiter& waiter, std::uint32_t poll_ms);

// The "error" event of an OpenAI-compatible error chunk, or nothing when the
// chunk is not one. The data is {"error": {...}, "type": "error"} (compact,
// keys sorted).
std::optional<http::SseEvent> openai_error_event(std::string_view data);

// The "error" event of an error a server sends outside the chunk format: the
// text of an SSE "error" field or the data of an "event: error" block. An
// error chunk is read as openai_error_event reads it; another JSON object
// with a "message" (or "error" string) is the error itself; any other text
// is the message. Always an event, with a non-empty message.
http::SseEvent openai_stream_error_event(std::string_view text);

// The "finish_reason" string of the chunk's first choice, if any.
std::optional<std::string> openai_finish_reason(const nlohmann::json& chunk);

// "event: <name>\ndata: <json>\n\n" -> the event (empty id, retry 0);
// nothing when both name and data are empty.
std::optional<http::SseEvent> parse_sse_block(std::string_view text);

// A short one-line error text for a failed reply or an error event: the
// provider's message when the body carries one, else the start of the body,
// else "provider returned http <status>". Redacted (redaction::redact):
// credential-bearing pieces and registered secrets are masked.
std::string describe_provider_error(std::string_view body, std::int32_t status);

// Control bytes become spaces, both ends are trimmed, and the text is cut to
// at most `max_bytes` bytes without splitting a UTF-8 character.
std::string clean_error_text(std::string_view text, std::size_t max_bytes);

}  // namespace vesko::query
