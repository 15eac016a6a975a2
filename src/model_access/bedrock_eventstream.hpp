// Decoding of the AWS event stream that Bedrock's streaming invocation
// answers with: length-prefixed binary messages with CRC-32 checksums, whose
// JSON payload carries one Messages event, Base64-encoded, in "bytes".
//
// The provider stream adapter receives the body in pieces of any size (the
// stream's raw delivery mode), feeds each to EventStreamDecoder::feed and
// turns every complete message into an event text with decode_payload.
//
// Message layout (big-endian): total length (4), headers length (4), CRC-32
// of the first 8 bytes (4), headers, payload, CRC-32 of everything before it
// (4). The decoder checks the lengths, both checksums and the header layout.
// The first error of any kind makes the decoder fail for good: it returns the
// messages completed before the error and nothing afterwards. A message may
// announce at most kMaxHeadersBytes of headers and kMaxPayloadBytes of
// payload (the limits of the protocol); a larger announcement is an error, so
// a broken or hostile peer cannot make the decoder buffer without bound.
//
// No lock, no I/O, never throws except for allocation failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::providers::bedrock {

inline constexpr std::size_t kPreludeBytes = 12;  // total length, headers length, prelude CRC
inline constexpr std::size_t kMinMessageBytes = 16;
inline constexpr std::size_t kMaxHeadersBytes = 128 * 1024;
inline constexpr std::size_t kMaxPayloadBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxMessageBytes = kMinMessageBytes + kMaxHeadersBytes + kMaxPayloadBytes;

struct EventStreamMessage {
    // String-valued headers only (type 7); a repeated name keeps the later value.
    std::map<std::string, std::string> headers;
    std::string payload;
};

class EventStreamDecoder {
public:
    // Appends `bytes` and returns the messages they complete, in stream order.
    // Returns nothing once the decoder has failed.
    std::vector<EventStreamMessage> feed(std::string_view bytes);

    bool failed() const { return failed_; }
    // Received bytes of the message not yet complete.
    std::size_t buffered_bytes() const { return buffer_.size(); }

private:
    std::string buffer_;
    bool failed_ = false;
};

// Standard CRC-32 (reflected 0xEDB88320, as zlib computes it).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) noexcept;

// The Messages event text that a message's payload carries in "bytes", or
// nothing (payload not a JSON object, no string "bytes", bad Base64). An
// exception message of the protocol has no "bytes" and yields nothing.
std::optional<std::string> decode_payload(const EventStreamMessage& message);

// For an exception message of the protocol (header ":message-type"
// "exception" or "error"): a Messages "error" event's JSON text,
// {"error":{"message":M,"type":T},"type":"error"}, so the adapter can end the
// stream as failed instead of as a reply cut short. T is "rate_limit_error"
// for throttlingException, "overloaded_error" for
// serviceUnavailableException, "invalid_request_error" for
// validationException, else "api_error"; M is the payload's "message" (or
// "Message"), else the exception type. Nothing for any other message.
std::optional<std::string> decode_exception(const EventStreamMessage& message);

// Standard-alphabet Base64: white space skipped anywhere, up to two "="
// pads at the end, length need not be a multiple of four, leftover bits
// dropped. Nothing for a character outside the alphabet, a data character
// after a pad, or more than two pads.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vesko::providers::bedrock
