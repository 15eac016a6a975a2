// SseParser: an incremental parser of text/event-stream bodies. Chunks of any
// size go in through feed(); every completed event (a group of field lines
// closed by a blank line) comes out through the dispatch target, the same
// events however the body is split into chunks.
//
// Line ends are CR, LF or CR LF, also when a CR ends one chunk and its LF
// begins the next. Fields: "event" and "id" keep their last value (an id with
// a NUL byte is ignored), "data" lines are joined by LF, "retry" accepts only
// decimal digits up to 4294967295; lines beginning with ':' are comments.
// "error" lines are kept apart (joined by LF): some local model servers send
// their failure as an "error:" field instead of a data line, and a reader
// that dropped it would take the cut reply for a whole one. Any other field
// name is ignored but still makes the event pending. Nothing
// carries over from one event to the next (no last-event-id memory), and a
// byte-order mark is not stripped (it becomes part of the first field name).
//
// Cost: each byte is read once by a vector scan for CR and LF (AVX2 where the
// CPU has it, see base/sse_line_scan.hpp), and a data value is stored into
// the pending event in the same pass, also when its line spans chunks
// (after a data value of 16 KiB or more, the next one is copied 64 bytes a
// vector where AVX-512 runs well); a target that only reads the event leaves
// its buffers for the next one.
//
// Bound: one event may hold at most kMaxEventBytes (its data, event, id and
// error values and the partial line being read). Past that the parser stops:
// too_large() turns true, the event is dropped and later chunks are ignored
// until reset(), so a peer that never ends its event costs at most the bound
// plus one chunk. Every reader of a stream says the failure in its own terms.
//
// One thread at a time; no lock. Never throws except for allocation failure
// or an exception thrown by the dispatch target (which propagates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vesko::http {

namespace line_scan {
struct Kernels;
}

struct SseEvent {
    std::string event;       // last "event" field; empty when none
    std::string data;        // "data" values joined by LF (raw mode: one body chunk)
    std::string id;          // last accepted "id" field; empty when none
    std::uint32_t retry = 0; // last accepted "retry" value in ms; 0 when none
    std::string error;       // "error" values joined by LF; empty when none

    bool operator==(const SseEvent&) const = default;
};

class SseParser {
public:
    using Target = std::function<void(SseEvent&&)>;

    // The most bytes one event may hold while it is read (16 MiB).
    static constexpr std::size_t kMaxEventBytes = std::size_t{16} << 20;

    // Parses `chunk`, calling `target` once per completed event, in order.
    void feed(std::string_view chunk, const Target& target);
    // Handles one complete line (without its line end).
    void on_line(std::string_view line, const Target& target);
    // Applies one field to the pending event.
    void on_field(std::string_view name, std::string_view value);
    // Back to the initial state: a partial line, a pending event without its
    // blank line and a CR that ended the last chunk are all forgotten, and
    // too_large() is false again.
    void reset();

    // True once an event grew past kMaxEventBytes; feed ignores every chunk
    // from then on.
    bool too_large() const noexcept { return too_large_; }
    // Bytes the event being read holds so far.
    std::size_t pending_bytes() const noexcept;

private:
    // feed without the bound.
    void feed_lines(std::string_view chunk, const Target& target);
    // Hands the pending event, if any, to the target and starts the next.
    void dispatch(const Target& target);
    // Handles a complete line other than a "data" one that lies wholly in
    // the chunk being fed.
    void take_line(const char* p, const char* stop, const Target& target);
    // Before each data value: the LF that joins it to an earlier one.
    void start_data_value();
    // Appends the bytes up to the next line end (or end) to the pending
    // event's data; returns where it stopped. `streamed`: the line began in
    // an earlier chunk.
    const char* put_data_to_line_end(const char* p, const char* end, const line_scan::Kernels& scan,
                                     bool streamed);
    // Grows the data buffer of a line that spans chunks to hold `need` bytes.
    void reserve_streamed_data(std::size_t need);
    // The next part of a "data" line begun in an earlier chunk.
    const char* stream_data(const char* p, const char* end, const line_scan::Kernels& scan);
    // The first byte after the line end at `stop`.
    const char* past_line_end(const char* stop, const char* end) noexcept;

    std::string line_;  // a partial line of any other field, across chunks
    SseEvent ev_;       // the pending event; its buffers are reused when the
                        // target does not take them
    std::size_t last_data_len_ = 0;  // data bytes of the last event dispatched: the
                                     // expected size of the next long value
    bool pending_ = false;
    bool after_cr_ = false;       // the last byte fed was a CR ending a line
    bool streaming_data_ = false; // a partial "data" line goes straight to ev_.data
    bool skip_space_ = false;     // streaming: the space after "data:" may still come
    bool too_large_ = false;      // an event passed kMaxEventBytes
};

}  // namespace vesko::http
