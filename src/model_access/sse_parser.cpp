#include "model_access/sse_parser.hpp"

#include <cstring>

namespace vesko::http {

namespace {

// The first CR or LF in [p, end), or end. Two memchr passes beat a byte loop
// on the long data lines of model streams.
const char* find_line_end(const char* p, const char* end) noexcept {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* limit = lf ? static_cast<const char*>(lf) : end;
    const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(limit - p));
    return cr ? static_cast<const char*>(cr) : limit;
}

}  // namespace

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
            line_.append(p, end);
            return;
        }
        if (line_.empty()) {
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
        SseEvent ev{std::move(event_), std::move(data_), std::move(id_), retry_, std::move(error_)};
        event_.clear();
        error_.clear();
        data_.clear();
        id_.clear();
        retry_ = 0;
        pending_ = false;
        target(std::move(ev));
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
        event_.assign(value);
    } else if (name == "data") {
        if (!data_.empty()) data_.push_back('\n');
        data_.append(value);
    } else if (name == "error") {
        if (!error_.empty()) error_.push_back('\n');
        error_.append(value);
    } else if (name == "id") {
        if (value.find('\0') == std::string_view::npos) id_.assign(value);
    } else if (name == "retry") {
        if (value.empty()) return;
        std::uint64_t n = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            if (n > 0xFFFFFFFFull) return;
        }
        retry_ = static_cast<std::uint32_t>(n);
    }
}

void SseParser::reset() {
    line_.clear();
    event_.clear();
    data_.clear();
    id_.clear();
    retry_ = 0;
    error_.clear();
    pending_ = false;
    after_cr_ = false;
}

}  // namespace vesko::http
