/*
 * Splits text into lines, handles fence markers and ATX headings one line at a time, and wraps
 * every resulting line by display columns. markdown_to_lines cuts the text at each newline and
 * checks each line with is_fence and heading_level before passing it to wrap_line. wrap_line
 * decodes the line to code points with decode_utf8, measures them with display_width against the
 * kWide table, and re-encodes each piece with encode_utf8. No state passes between lines or
 * between calls.
 */
#include "documents/pdf_text.hpp"

#include <algorithm>

namespace vesko::pdf {
namespace {

// Code point emitted for each malformed byte.
constexpr std::uint32_t kReplacement = 0xFFFD;

struct WideRange {
    std::uint32_t first;
    std::uint32_t last;
};

// Ranges are inclusive at both ends, and display_width scans them linearly.
constexpr WideRange kWide[] = {
    {0x1100, 0x115F}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x3FFFD},
};

// Only the marker line itself is dropped; lines between two fences are kept and wrapped as
// ordinary text.
bool is_fence(std::string_view line) { return line.size() >= 3 && line.substr(0, 3) == "```"; }

// The heading level of `line`: the count of leading hashes when one blank
// follows them ("# " alone is a heading with empty text); 0 for no heading.
std::size_t heading_level(std::string_view line) {
    std::size_t h = 0;
    while (h < line.size() && line[h] == '#') ++h;
    // Examples: "## Title" gives 2, "#Title" and "##" give 0, and "# " gives 1 with an empty
    // title.
    if (h == 0 || line.size() <= h || line[h] != ' ') return 0;
    return h;
}

void append_all(std::vector<std::string>& out, std::vector<std::string>&& lines) {
    for (auto& l : lines) out.push_back(std::move(l));
}

}  // namespace

std::vector<std::uint32_t> decode_utf8(std::string_view bytes) {
    std::vector<std::uint32_t> out;
    out.reserve(bytes.size());
    // Bytes are read as unsigned so that lead bytes of 0x80 and above compare correctly.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        std::size_t len = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // Example: C3 A9 takes the two-byte branch with value 0x03, then (0x03 << 6) | 0x29 gives
        // 0xE9. A stray continuation byte from 80 to BF, or any byte from F8 to FF, matches no
        // branch and gives U+FFFD.
        if ((lead & 0xE0) == 0xC0) {
            len = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            len = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            len = 4;
            value = lead & 0x07;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // A sequence cut off by the end of the input gives one U+FFFD and decoding resumes at the
        // next byte, so each remaining byte is judged again on its own.
        if (n - i < len) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            value = (value << 6) | (p[i + k] & 0x3F);
        }
        // Advancing by one byte instead of len lets a valid lead byte that interrupted the
        // sequence start its own character.
        if (!ok) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        out.push_back(value);
        i += len;
    }
    return out;
}

std::string encode_utf8(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

std::int32_t display_width(std::uint32_t cp) {
    for (const auto& r : kWide) {
        if (cp >= r.first && cp <= r.last) return 2;
    }
    return 1;
}

std::vector<std::string> wrap_line(std::string_view line, std::int32_t width) {
    // Tabs and carriage returns are handled before decoding so that the column count matches what
    // is drawn.
    const std::int64_t w = width < 8 ? 8 : width;
    std::string prepared;
    prepared.reserve(line.size());
    for (const char c : line) {
        if (c == '\t') {
            prepared.append(4, ' ');
        } else if (c != '\r') {
            prepared.push_back(c);
        }
    }
    const std::vector<std::uint32_t> cps = decode_utf8(prepared);
    std::vector<std::string> out;
    // An empty line still yields one empty piece, so blank lines survive wrapping.
    if (cps.empty()) {
        out.emplace_back();
        return out;
    }
    const std::size_t n = cps.size();
    std::size_t i = 0;
    while (true) {
        std::int64_t sum = 0;
        std::size_t j = i;
        std::size_t after_blank = 0;  // 0: no blank taken in this walk
        bool stopped_early = false;
        for (; j < n; ++j) {
            const std::int64_t next = sum + display_width(cps[j]);
            // The j > i test puts at least one character on each piece, so a character wider than
            // the width cannot stall the loop.
            if (next > w && j > i) {
                stopped_early = true;
                break;
            }
            sum = next;
            if (cps[j] == ' ') after_blank = j + 1;
        }
        // Example with width 10 and "hello world foo": the walk stops at 'd' (11 columns) with
        // after_blank 6, giving "hello". The rest, "world foo", fits in one piece. Without a blank
        // the piece ends inside the word.
        const std::size_t k = stopped_early && after_blank != 0 ? after_blank : j;
        std::string piece;
        for (std::size_t c = i; c < k; ++c) piece += encode_utf8(cps[c]);
        // Only a single trailing blank is removed.
        if (!piece.empty() && piece.back() == ' ') piece.pop_back();
        out.push_back(std::move(piece));
        std::size_t next = k;
        while (next < n && cps[next] == ' ') ++next;
        if (next >= n) break;
        i = next;
    }
    return out;
}

std::vector<std::string> markdown_to_lines(std::string_view text, const Layout& layout) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        // Text after the last newline, even when empty, is handled as a final line, so "a\n" gives
        // "a" and an empty line.
        const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (is_fence(line)) {
            // dropped
        } else if (const std::size_t h = heading_level(line); h != 0) {
            std::string title(line.substr(h + 1));
            // Levels 1 and 2 are upper-cased, ASCII letters only; deeper levels keep their case.
            if (h <= 2) {
                for (char& c : title) {
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                }
            }
            out.emplace_back();
            append_all(out, wrap_line(title, layout.columns));
            // The underline length is the title's byte count capped by the column count, or 0 when
            // columns is negative.
            const std::size_t rule = std::min<std::size_t>(title.size(), layout.columns < 0 ? 0 : layout.columns);
            out.emplace_back(rule, '-');
        } else {
            append_all(out, wrap_line(line, layout.columns));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Reached when every line was a fence marker, as for the text "```".
    if (out.empty()) out.emplace_back();
    return out;
}

}  // namespace vesko::pdf
