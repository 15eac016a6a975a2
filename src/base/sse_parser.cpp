#include "base/sse_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/sse_line_scan.hpp"

namespace vesko::http {

namespace {

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kEventPrefix = "event:";
constexpr std::size_t kDataSlack = 64;        // over the last length, for values that vary a little
constexpr std::size_t kStreamStep = 65536;    // four of libcurl's 16 KiB writes
constexpr std::size_t kMinWindow = 64;        // less room than this is not worth a fused pass
constexpr std::size_t kLongValue = 16384;     // a value that spans one of libcurl's writes

bool starts_with(const char* p, const char* end, std::string_view prefix) noexcept {
    return static_cast<std::size_t>(end - p) >= prefix.size() && std::memcmp(p, prefix.data(), prefix.size()) == 0;
}

// The same as out.assign(p, stop - p) for a source that never lies in
// `out`, without the general replace: within the capacity the event name of
// every event costs one small copy.
inline void assign_value(std::string& out, const char* p, const char* stop) {
    const std::size_t n = static_cast<std::size_t>(stop - p);
    if (n > out.capacity()) {
        out.assign(p, n);
        return;
    }
    out.resize_and_overwrite(n, [&](char* buf, std::size_t) {
        std::memcpy(buf, p, n);
        return n;
    });
}

}  // namespace

const char* SseParser::past_line_end(const char* stop, const char* end) noexcept {
    if (*stop++ == '\r') {
        if (stop == end)
            after_cr_ = true;  // its LF, if any, opens the next chunk
        else if (*stop == '\n')
            ++stop;
    }
    return stop;
}

// A data value is found and stored in one pass where the data buffer has
// the room: resize_and_overwrite hands over its spare capacity without
// zero-filling it, and the copying scan writes straight into it. The buffer
// keeps its capacity across events whose target only reads them.

inline void SseParser::start_data_value() {
    if (!ev_.data.empty()) ev_.data.push_back('\n');
    pending_ = true;
}

void SseParser::reserve_streamed_data(std::size_t need) {
    std::string& d = ev_.data;
    if (d.capacity() >= need) return;
    // A data line that goes on in the next chunk is a long one. Growing its
    // buffer by doubling from its first bytes would copy it several times
    // over, and the allocator would hand the freed blocks back to the system
    // only to map them again for the next line: expect the last event's
    // length while the value is shorter, else grow by kStreamStep or double.
    if (last_data_len_ >= d.size() + kMinWindow)
        d.reserve(last_data_len_ + kDataSlack);
    else
        d.reserve(std::max(d.size() + kStreamStep, 2 * d.capacity()));
}

const char* SseParser::put_data_to_line_end(const char* p, const char* end, const line_scan::Kernels& scan,
                                            bool streamed) {
    std::string& d = ev_.data;
    const std::size_t rest = static_cast<std::size_t>(end - p);
    if (streamed) reserve_streamed_data(d.size() + rest);
    if (const std::size_t room = d.capacity() - d.size(); room >= rest || room >= kMinWindow) {
        const std::size_t window = std::min(rest, room);
        const std::size_t len = d.size();
        const char* stop = p;
        // After a long value, expect another: the copy for long lines.
        const auto copy = last_data_len_ >= kLongValue ? scan.copy_long : scan.copy;
        // Within the capacity: no reallocation. The size given to the
        // callback is not used: this library version may pass the capacity
        // instead of the size asked for.
        d.resize_and_overwrite(len + window, [&](char* buf, std::size_t) {
            stop = copy(p, p + window, buf + len);
            return len + static_cast<std::size_t>(stop - p);
        });
        if (stop != p + window || stop == end) return stop;
        // The room ran out exactly at the line end, as it does when the
        // value is as long as the last one: no second scan for it.
        if (*stop == '\n' || *stop == '\r') return stop;
        p = stop;
    }
    // Too little room: find the end first, then append once.
    const char* stop = scan.find(p, end);
    const std::size_t n = static_cast<std::size_t>(stop - p);
    if (stop == end) reserve_streamed_data(d.size() + n);
    d.append(p, n);
    return stop;
}

const char* SseParser::stream_data(const char* p, const char* end, const line_scan::Kernels& scan) {
    if (skip_space_) {
        if (*p == ' ') ++p;  // p != end: feed never passes an empty rest
        skip_space_ = false;
    }
    return put_data_to_line_end(p, end, scan, true);
}

inline void SseParser::take_line(const char* p, const char* stop, const Target& target) {
    // The other lines of a model stream are nearly all "event" and blank
    // ones: those skip the general field split.
    if (p == stop) {
        dispatch(target);
    } else if (starts_with(p, stop, kEventPrefix)) {
        p += kEventPrefix.size();
        if (p != stop && *p == ' ') ++p;
        assign_value(ev_.event, p, stop);
        pending_ = true;
    } else if (*p != ':') {
        on_line(std::string_view(p, static_cast<std::size_t>(stop - p)), target);
    }
}

void SseParser::dispatch(const Target& target) {
    if (!pending_) return;
    pending_ = false;
    last_data_len_ = ev_.data.size();
    target(std::move(ev_));
    // A target that only read the event leaves its buffers for the next.
    ev_.event.clear();
    ev_.data.clear();
    ev_.id.clear();
    ev_.retry = 0;
    ev_.error.clear();
}

std::size_t SseParser::pending_bytes() const noexcept {
    return line_.size() + ev_.data.size() + ev_.event.size() + ev_.id.size() + ev_.error.size();
}

void SseParser::feed(std::string_view chunk, const Target& target) {
    if (too_large_) return;
    feed_lines(chunk, target);
    if (pending_bytes() > kMaxEventBytes) {
        // The event is dropped at once; its buffers are given back.
        reset();
        too_large_ = true;
    }
}

void SseParser::feed_lines(std::string_view chunk, const Target& target) {
    const line_scan::Kernels& scan = line_scan::active();
    const char* p = chunk.data();
    const char* const end = p + chunk.size();
    if (p == end) return;  // an empty chunk keeps a pending CR pending
    if (after_cr_) {
        after_cr_ = false;
        if (*p == '\n' && ++p == end) return;  // the LF of a CR LF split across chunks
    }
    if (streaming_data_) {
        const char* stop = stream_data(p, end, scan);
        if (stop == end) return;
        streaming_data_ = false;
        p = past_line_end(stop, end);
    } else if (!line_.empty()) {
        // The line buffer keeps its capacity across lines; on_line reads the
        // view before it clears the buffer.
        const char* stop = scan.find(p, end);
        line_.append(p, static_cast<std::size_t>(stop - p));
        if (stop == end) return;
        on_line(line_, target);
        p = past_line_end(stop, end);
    }
    while (p != end) {
        if (*p == '\n' || *p == '\r') {
            // The blank line that ends an event: no scan needed.
            dispatch(target);
            p = past_line_end(p, end);
            continue;
        }
        if (starts_with(p, end, kDataPrefix)) {
            // A "data" line goes straight to the pending event, also when
            // it goes on in the next chunk: long lines are copied once.
            start_data_value();
            p += kDataPrefix.size();
            if (p == end) {
                streaming_data_ = true;
                skip_space_ = true;  // the space after the colon may still come
                return;
            }
            if (*p == ' ') ++p;
            const char* stop = put_data_to_line_end(p, end, scan, false);
            if (stop == end) {
                streaming_data_ = true;
                return;
            }
            p = past_line_end(stop, end);
            continue;
        }
        const char* stop = scan.find(p, end);
        if (stop == end) {
            line_.assign(p, static_cast<std::size_t>(end - p));  // it goes on in the next chunk
            return;
        }
        take_line(p, stop, target);
        p = past_line_end(stop, end);
    }
}

void SseParser::on_line(std::string_view line, const Target& target) {
    if (line.empty()) {
        line_.clear();
        dispatch(target);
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
        start_data_value();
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
    last_data_len_ = 0;
    ev_.id.clear();
    ev_.retry = 0;
    ev_.error.clear();
    pending_ = false;
    after_cr_ = false;
    streaming_data_ = false;
    skip_space_ = false;
    too_large_ = false;
    std::string().swap(line_);
    std::string().swap(ev_.data);
}

}  // namespace vesko::http
