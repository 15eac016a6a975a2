/*
 * Names node status numbers and cuts over-long context text to a byte limit. The cut keeps the
 * start and end of the text around a marker that counts the bytes removed.
 */
#include "dag/records.hpp"

#include "base/text.hpp"

namespace vesko::dag {

const char* status_name(std::int32_t status) noexcept {
    switch (status) {
        case 0: return "pending";
        case 1: return "running";
        case 2: return "ok";
        case 3: return "error";
        case 4: return "skipped";
        default: return "?";
    }
}

namespace {

// The position at or after `pos` where a UTF-8 character starts (skips
// continuation bytes), so a tail taken from there is whole.
std::size_t next_char_start(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

}  // namespace

std::string elide_context(std::string_view text, std::size_t limit) {
    if (limit == 0 || text.size() <= limit) return std::string(text);
    const std::string marker =
        "\n\n\xE2\x80\xA6[context elided: " + std::to_string(text.size() - limit) + " chars]\xE2\x80\xA6\n\n";
    // The marker is used only when more than 32 bytes of text fit beside it. For example, a
    // 40-byte marker and a limit of 200 give keep 160, head 96 and tail 64.
    if (marker.size() + 32 < limit) {
        const std::size_t keep = limit - marker.size();
        const std::size_t head = keep * 3 / 5;
        const std::size_t tail = keep - head;
        std::string out(text::utf8_prefix(text, head));
        out += marker;
        // Here tail is below text.size(), so the subtraction cannot wrap. Moving forward to a
        // character start can only shorten the tail.
        out.append(text.substr(next_char_start(text, text.size() - tail)));
        return out;
    }
    return std::string(text::utf8_prefix(text, limit));
}

}  // namespace vesko::dag
