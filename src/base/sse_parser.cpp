#include "base/sse_parser.hpp"

#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace vesko::http {

namespace {

// The first CR or LF in [p, end), or end: one SSE2 pass, 64 bytes a round,
// so long data lines cost about what one memchr over them costs.
const char* find_line_end(const char* p, const char* end) noexcept {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    auto mask16 = [&](const char* q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        return _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
    };
    while (end - p >= 64) {
        const __m128i a = mask16(p), b = mask16(p + 16), c = mask16(p + 32), d = mask16(p + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
            const std::uint64_t bits = static_cast<std::uint64_t>(_mm_movemask_epi8(a) & 0xFFFF) |
                                       static_cast<std::uint64_t>(_mm_movemask_epi8(b) & 0xFFFF) << 16 |
                                       static_cast<std::uint64_t>(_mm_movemask_epi8(c) & 0xFFFF) << 32 |
                                       static_cast<std::uint64_t>(_mm_movemask_epi8(d) & 0xFFFF) << 48;
            return p + __builtin_ctzll(bits);
        }
        p += 64;
    }
    while (end - p >= 16) {
        const int m = _mm_movemask_epi8(mask16(p));
        if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
        p += 16;
    }
    while (p != end && *p != '\n' && *p != '\r') ++p;
    return p;
}

constexpr std::string_view kDataPrefix = "data:";

}  // namespace

void SseParser::append_streamed_data(const char* p, const char* end) {
    if (skip_space_ && p != end) {
        if (*p == ' ') ++p;
        skip_space_ = false;
    }
    ev_.data.append(p, end);
}

void SseParser::feed(std::string_view chunk, const Target& target) {
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    if (p == end) return;  // an empty chunk keeps a pending CR pending
    if (after_cr_ && *p == '\n') ++p;  // the LF of a CR LF split across chunks
    after_cr_ = false;
    while (p != end) {
        // Take the run up to the next line end at once.
        const char* stop = find_line_end(p, end);
        if (stop == end) {
            // A line that goes on in the next chunk. A "data" line whose
            // field name has arrived streams its value straight into the
            // pending event: long lines are copied once, not twice.
            if (streaming_data_) {
                append_streamed_data(p, end);
            } else if (line_.empty() && static_cast<std::size_t>(end - p) >= kDataPrefix.size() &&
                       std::string_view(p, kDataPrefix.size()) == kDataPrefix) {
                if (!ev_.data.empty()) ev_.data.push_back('\n');
                pending_ = true;
                streaming_data_ = true;
                skip_space_ = true;
                append_streamed_data(p + kDataPrefix.size(), end);
            } else {
                line_.append(p, end);
            }
            return;
        }
        if (streaming_data_) {
            append_streamed_data(p, stop);
            streaming_data_ = false;
            skip_space_ = false;
        } else if (line_.empty()) {
            on_line(std::string_view(p, static_cast<std::size_t>(stop - p)), target);
        } else {
            // The line buffer keeps its capacity across lines; on_line reads
            // the view before it clears the buffer.
            line_.append(p, stop);
            on_line(line_, target);
        }
        if (*stop == '\r') {
            ++stop;
            if (stop == end) {
                after_cr_ = true;
                return;
            }
            if (*stop == '\n') ++stop;
        } else {
            ++stop;
        }
        p = stop;
    }
}

void SseParser::on_line(std::string_view line, const Target& target) {
    if (line.empty()) {
        line_.clear();
        if (!pending_) return;
        pending_ = false;
        target(std::move(ev_));
        // A target that only read the event leaves its buffers for the next.
        ev_.event.clear();
        ev_.data.clear();
        ev_.id.clear();
        ev_.retry = 0;
        ev_.error.clear();
        return;
    }
    if (line.front() != ':') {
        std::string_view name = line;
        std::string_view value;
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            name = line.substr(0, colon);
            value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        }
        on_field(name, value);
        pending_ = true;
    }
    line_.clear();  // `line` may point into the buffer: cleared only now
}

void SseParser::on_field(std::string_view name, std::string_view value) {
    if (name == "event") {
        ev_.event.assign(value);
    } else if (name == "data") {
        if (!ev_.data.empty()) ev_.data.push_back('\n');
        ev_.data.append(value);
    } else if (name == "error") {
        if (!ev_.error.empty()) ev_.error.push_back('\n');
        ev_.error.append(value);
    } else if (name == "id") {
        if (value.find('\0') == std::string_view::npos) ev_.id.assign(value);
    } else if (name == "retry") {
        if (value.empty()) return;
        std::uint64_t n = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            if (n > 0xFFFFFFFFull) return;
        }
        ev_.retry = static_cast<std::uint32_t>(n);
    }
}

void SseParser::reset() {
    line_.clear();
    ev_.event.clear();
    ev_.data.clear();
    ev_.id.clear();
    ev_.retry = 0;
    ev_.error.clear();
    pending_ = false;
    after_cr_ = false;
    streaming_data_ = false;
    skip_space_ = false;
}

}  // namespace vesko::http
