/*
 * Frames a binary event stream into checked messages and turns them into JSON event text. feed
 * appends bytes to buffer_, validates each prelude at the front, waits until the whole message has
 * arrived, verifies its trailing checksum, parses its headers and slices its payload; consumed
 * bytes are erased once per call. decode_payload and decode_exception take a finished message: one
 * extracts the Base64 "bytes" field, the other maps an exception message to an error event. crc32
 * uses a table built at compile time.
 */
#include "model_access/bedrock_eventstream.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace vesko::providers::bedrock {

namespace {

// Each entry is the CRC of one byte value, from eight shift-and-xor steps with the reflected
// polynomial.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr auto kCrcTable = make_crc_table();

// Big-endian; callers make sure four bytes are there.
std::uint32_t read_u32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

std::uint16_t read_u16(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// Walks one message's headers section; false when its layout is broken.
bool parse_headers(std::string_view section, std::map<std::string, std::string>& headers) {
    // Each header is a one-byte name length, the name, a type byte and a value whose size the type
    // fixes; types 6 and 7 carry a two-byte length first. Only type 7 values are kept, and an
    // unknown type is an error.
    std::size_t pos = 0;
    const std::size_t end = section.size();
    while (pos < end) {
        const std::size_t name_length = static_cast<unsigned char>(section[pos]);
        ++pos;
        // The name and the type byte must both lie inside the section.
        if (name_length + 1 > end - pos) return false;
        std::string_view name = section.substr(pos, name_length);
        pos += name_length;
        const unsigned type = static_cast<unsigned char>(section[pos]);
        ++pos;
        std::size_t fixed = 0;
        switch (type) {
            case 0: case 1: fixed = 0; break;
            case 2: fixed = 1; break;
            case 3: fixed = 2; break;
            case 4: fixed = 4; break;
            case 5: case 8: fixed = 8; break;
            case 9: fixed = 16; break;
            case 6:
            case 7: {
                if (end - pos < 2) return false;
                const std::size_t length = read_u16(section.data() + pos);
                pos += 2;
                if (length > end - pos) return false;
                if (type == 7) headers[std::string(name)] = std::string(section.substr(pos, length));
                pos += length;
                // Skips the fixed-size step below, which the length-prefixed value has already
                // taken.
                continue;
            }
            default: return false;
        }
        if (fixed > end - pos) return false;
        pos += fixed;
    }
    return true;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// The inversions at entry and exit let results chain: crc32(b, crc32(a)) equals crc32 of a
// followed by b.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) noexcept {
    crc = ~crc;
    for (char ch : bytes) crc = kCrcTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::vector<EventStreamMessage> EventStreamDecoder::feed(std::string_view bytes) {
    std::vector<EventStreamMessage> messages;
    if (failed_) return messages;
    buffer_.append(bytes);
    std::size_t p = 0;
    while (buffer_.size() - p >= kPreludeBytes) {
        const char* at = buffer_.data() + p;
        // total counts the whole message, prelude and trailing checksum included, so total 100
        // with headers 20 leaves a payload of 64. The check below tests total against the minimum
        // first, so the subtractions after it cannot wrap.
        const std::size_t total = read_u32(at);
        const std::size_t headers_length = read_u32(at + 4);
        // The prelude is checked as soon as it is complete: a corrupted length
        // is refused before any bytes are buffered for it.
        if (total < kMinMessageBytes || headers_length > total - kMinMessageBytes ||
            headers_length > kMaxHeadersBytes ||
            total - kMinMessageBytes - headers_length > kMaxPayloadBytes ||
            crc32(std::string_view(at, 8)) != read_u32(at + 8)) {
            failed_ = true;
            return messages;
        }
        // An incomplete message waits for the next feed; its prelude is checked again then.
        if (buffer_.size() - p < total) break;
        if (crc32(std::string_view(at, total - 4)) != read_u32(at + total - 4)) {
            failed_ = true;
            return messages;
        }
        EventStreamMessage message;
        if (!parse_headers(std::string_view(at + kPreludeBytes, headers_length), message.headers)) {
            failed_ = true;
            return messages;
        }
        message.payload.assign(at + kPreludeBytes + headers_length,
                               total - kMinMessageBytes - headers_length);
        messages.push_back(std::move(message));
        p += total;
    }
    // Erased once after the loop, so the offset p stays valid while messages are sliced; a partial
    // message stays at the front.
    buffer_.erase(0, p);
    return messages;
}

// Parsed without exceptions; invalid JSON is discarded and fails the object test.
std::optional<std::string> decode_payload(const EventStreamMessage& message) {
    nlohmann::json parsed = nlohmann::json::parse(message.payload, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;
    auto it = parsed.find("bytes");
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    return base64_decode(it->get_ref<const std::string&>());
}

// The exception type comes from ":exception-type", else ":error-code"; the text comes from the
// payload's message field, then the ":error-message" header, then the type, then a fixed phrase.
std::optional<std::string> decode_exception(const EventStreamMessage& message) {
    auto kind = message.headers.find(":message-type");
    if (kind == message.headers.end() || (kind->second != "exception" && kind->second != "error")) {
        return std::nullopt;
    }
    std::string exception_type;
    for (const char* key : {":exception-type", ":error-code"}) {
        auto it = message.headers.find(key);
        if (it != message.headers.end() && !it->second.empty()) {
            exception_type = it->second;
            break;
        }
    }
    std::string text;
    nlohmann::json parsed = text::parse_json_lenient(message.payload);
    for (const char* key : {"message", "Message"}) {
        if (parsed.is_object() && parsed.contains(key) && parsed[key].is_string()) {
            text = parsed[key].get<std::string>();
            break;
        }
    }
    if (text.empty()) {
        auto it = message.headers.find(":error-message");
        if (it != message.headers.end()) text = it->second;
    }
    if (text.empty()) text = exception_type.empty() ? "bedrock stream exception" : exception_type;

    std::string type = "api_error";
    if (exception_type == "throttlingException") type = "rate_limit_error";
    else if (exception_type == "serviceUnavailableException") type = "overloaded_error";
    else if (exception_type == "validationException") type = "invalid_request_error";

    nlohmann::json event = {{"type", "error"}, {"error", {{"type", type}, {"message", text}}}};
    return text::safe_json_dump(event);
}

// Every character adds six bits and each full eight bits emit a byte. "TQ==" gives 12 bits, one
// byte 0x4D ("M"), and the four left over are dropped.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t accumulator = 0;
    int bits = 0;
    int pads = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pads;
            continue;
        }
        const int value = base64_value(c);
        // A data character after any "=" is refused, so pads can only end the text.
        if (value < 0 || pads > 0) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    if (pads > 2) return std::nullopt;
    return out;
}

}  // namespace vesko::providers::bedrock
