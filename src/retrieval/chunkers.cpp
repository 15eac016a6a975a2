/*
 * Implements the three chunkers over shared helpers. piece_length, emit_pieces and emit_overflow
 * cut over-long text at a character boundary, for_each_line hands out lines with their newline,
 * and brace_balance scores the braces of one line. chunk_lines and chunk_code_braces gather lines
 * in a buffer that is flushed at a size or block boundary and trimmed after every line.
 * chunk_code_c follows the byte ranges of the C outline and falls back to the brace chunker when
 * they yield nothing.
 */
#include "retrieval/chunkers.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "tools/c_outline.hpp"

namespace vesko::rag {

namespace {

bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool has_non_blank(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return !is_blank_byte(c); });
}

// The length of the next piece of at most `limit` bytes: backs off to a
// character boundary, but never to nothing (bytes that are no UTF-8 at all
// are cut at the limit).
std::size_t piece_length(std::string_view text, std::uint64_t limit) {
    const std::size_t cut = text::utf8_prefix_length(text, limit);
    // A zero-length cut would make the callers' loops spin forever, so when no boundary fits, the
    // cut is taken at min(size, limit).
    return cut > 0 ? cut : std::min<std::size_t>(text.size(), limit);
}

// Emits the buffer's leading pieces while it is longer than `limit`.
void emit_overflow(std::string& buffer, std::uint64_t limit, std::vector<std::string>& out) {
    while (buffer.size() > limit) {
        const std::size_t len = piece_length(buffer, limit);
        out.emplace_back(buffer, 0, len);
        buffer.erase(0, len);
    }
}

// Emits all of `text` as pieces of at most `limit` bytes.
void emit_pieces(std::string_view text, std::uint64_t limit, std::vector<std::string>& out) {
    while (text.size() > limit) {
        const std::size_t len = piece_length(text, limit);
        out.emplace_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    if (!text.empty()) out.emplace_back(text);
}

// Calls fn(line) for each line of `text`, its "\n" included.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        fn(text.substr(0, len));
        text.remove_prefix(len);
    }
}

// Opening minus closing braces of one line, outside strings, character
// literals and // comments.
int brace_balance(std::string_view line) {
    // The state starts at code on every call, so a quote left open at the end of a line does not
    // carry over to the next one. A backslash inside a quote skips the following byte, so an
    // escaped quote does not end it.
    enum class State { code, string, character } state = State::code;
    int balance = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        switch (state) {
        case State::code:
            if (c == '"') state = State::string;
            else if (c == '\'') state = State::character;
            else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') return balance;
            else if (c == '{') ++balance;
            else if (c == '}') --balance;
            break;
        case State::string:
            if (c == '\\') ++i;
            else if (c == '"') state = State::code;
            break;
        case State::character:
            if (c == '\\') ++i;
            else if (c == '\'') state = State::code;
            break;
        }
    }
    return balance;
}

}  // namespace

std::vector<std::string> chunk_lines(std::string_view text, std::uint64_t limit) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    if (limit == 0) limit = 1200;
    std::string buffer;
    for_each_line(text, [&](std::string_view line) {
        // Flushes before a line that would push the buffer past the limit. With limit 10, lines of
        // 4 and 6 bytes share a chunk of exactly 10 bytes, and a following 3-byte line starts a
        // new one.
        if (!buffer.empty() && buffer.size() + line.size() > limit) {
            out.push_back(std::move(buffer));
            buffer.clear();
        }
        buffer.append(line);
        emit_overflow(buffer, limit, out);
    });
    if (!buffer.empty()) out.push_back(std::move(buffer));
    return out;
}

std::vector<std::string> chunk_code_braces(std::string_view text, std::uint64_t limit) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    if (limit == 0) limit = 1600;
    std::string buffer;
    long depth = 0;
    for_each_line(text, [&](std::string_view line) {
        const int n = brace_balance(line);
        // A line that opens a top-level block flushes the text gathered before it. If that text is
        // only blank, it is kept instead and becomes the head of the block's chunk.
        if (depth == 0 && n > 0 && has_non_blank(buffer)) {
            out.push_back(std::move(buffer));
            buffer.clear();
        }
        buffer.append(line);
        const bool closes = depth > 0 && depth + n <= 0;
        // Closing is judged before clamping: a block ends when the depth comes back to 0 or below,
        // and extra closing braces at top level never take the depth below 0. For "int f() {"
        // followed by "}", the depth goes 0, 1, 0, and the second line flushes the block.
        depth = std::max(0L, depth + n);
        if (closes && !buffer.empty()) {
            out.push_back(std::move(buffer));
            buffer.clear();
        }
        emit_overflow(buffer, limit, out);
    });
    if (!buffer.empty()) out.push_back(std::move(buffer));
    return out;
}

std::vector<std::string> chunk_code_c(std::string_view text, std::uint64_t limit) {
    if (limit == 0) limit = 1600;
    const auto outline = tool::c_outline(text);
    if (outline.empty()) return chunk_code_braces(text, limit);
    std::vector<std::string> out;
    const std::size_t size = text.size();
    std::size_t cursor = 0;
    for (const tool::OutlineSymbol& symbol : outline) {
        const std::size_t s = std::min<std::size_t>(size, symbol.start_byte);
        const std::size_t e = std::min<std::size_t>(size, symbol.end_byte);
        // Ranges that start before the end of the previous one, or that run backwards, are
        // skipped. Blank gaps between ranges are dropped rather than attached to the next chunk.
        if (s < cursor || e < s) continue;
        if (cursor < s && has_non_blank(text.substr(cursor, s - cursor))) {
            emit_pieces(text.substr(cursor, s - cursor), limit, out);
        }
        emit_pieces(text.substr(s, e - s), limit, out);
        cursor = e;
    }
    if (cursor < size && has_non_blank(text.substr(cursor))) emit_pieces(text.substr(cursor), limit, out);
    // Falls back when every range was skipped or empty and no gap was non-blank.
    if (out.empty()) return chunk_code_braces(text, limit);
    return out;
}

}  // namespace vesko::rag
