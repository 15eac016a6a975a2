// SseStream: one streaming HTTP request whose response body is parsed as
// Server-Sent Events (or, with Request::raw_stream, handed over chunk by chunk)
// and queued for the caller, who pulls events with a time limit.
//
// Every stream of the process runs on the one HTTP worker thread
// ("http.worker"), which drives a libcurl multi handle (HTTP/2 multiplexed
// where the server offers it). The caller's thread only opens, reads and
// closes. Back-pressure: when the queued data reaches VESKO_SSE_QUEUE_HIGH_BYTES
// (default 16 MiB, 4096..1 GiB) the transfer pauses; it resumes once the reader
// has brought the queue down to half of that. The first-byte and idle limits of
// the request end a stalled transfer as failed/timeout; neither runs while the
// transfer is paused for the reader.
//
// An HTTP error status (neither 0 nor 2xx) is not a stream failure: the stream
// ends finished, http_status() holds the code, error_body() the first 8192
// bytes of the body, and no parsed events are queued (raw mode still queues
// the chunks).
//
// Calling order: open; next_event until it returns nothing and status() is no
// longer streaming; then http_status/error/error_body; then destruction.
// Events queued before the end stay readable after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model_access/http_client.hpp"
#include "base/sse_parser.hpp"

namespace vesko::http {

enum class StreamStatus : std::uint8_t {
    streaming = 0,
    finished = 1,  // the transfer ended normally (whatever the HTTP status)
    aborted = 2,   // closed by the caller
    failed = 3,    // a transfer error, first-byte and idle time-outs included
};

// Back-pressure counters of one stream, for diagnostics and tests.
struct StreamStats {
    std::uint64_t queued_bytes = 0;  // data bytes of the events not yet read
    std::uint64_t queued_events = 0;
    std::uint64_t pauses = 0;        // times the transfer was paused for the reader
    std::uint64_t resumes = 0;       // times a paused transfer was resumed
    std::uint64_t resumed_at_bytes = 0;  // queued bytes when the last resume was decided
};

struct StreamState;

class SseStream {
public:
    // Starts the request on the worker thread. Never returns null: when the
    // start fails the stream comes back already failed with error() set.
    static std::unique_ptr<SseStream> open(const Request& req);

    ~SseStream();  // close(), then frees the state
    SseStream(const SseStream&) = delete;
    SseStream& operator=(const SseStream&) = delete;

    // Waits at most `timeout_ms` (0: never blocks) for an event; returns the
    // oldest queued one, or nothing when the limit passed or the stream has
    // ended with an empty queue.
    std::optional<SseEvent> next_event(std::int64_t timeout_ms);

    StreamStatus status() const;
    Error error() const;
    // The status of the latest final (non-1xx) status line while streaming, the
    // transfer's response code once it has ended; 0 before any.
    std::int32_t http_status() const;
    // The first 8192 bytes of the body of a reply whose status is neither 0
    // nor 2xx (cut on a UTF-8 boundary); empty otherwise.
    std::string error_body() const;
    std::string error_message() const { return error_body(); }
    HeaderList response_headers() const;  // headers of the latest status line
    StreamStats stats() const;

    // Called (on the worker thread, or here) whenever events arrive or the
    // stream ends, never under the stream's lock. Called at once when events
    // are already queued or the stream has ended. An empty function removes it.
    // A notifier may call next_event, but must not close or destroy a stream:
    // that waits for the worker thread it runs on. A notifier that throws on
    // the worker ends its stream failed (aborted_by_caller), traced as
    // "http.stream.failed"; the worker and every other stream go on.
    void set_notifier(std::function<void()> notifier);

    // Cancels a running transfer and waits until the worker has released it.
    // A stream that already ended returns at once. Queued events stay.
    void close();

private:
    SseStream();
    std::unique_ptr<StreamState> state_;
};

std::string_view stream_status_name(StreamStatus s) noexcept;  // "streaming", ...

}  // namespace vesko::http
