/*
 * Turns HTML into plain text in one pass over the bytes, followed by a whitespace pass. Line ends
 * in the source become spaces and character references are decoded in place. Comments and a few
 * elements are dropped together with their whole content, tags that start a block become a
 * newline, and every other tag is dropped. collapse_whitespace then merges blanks and keeps at
 * most one empty line between blocks. Malformed input never fails: an unfinished comment, tag or
 * skipped element ends the text there.
 */
#include "tools/html_text.hpp"
#include "base/text.hpp"

#include <array>
#include <cstdint>

namespace vesko::tool {
namespace {

constexpr std::size_t kMaxReferenceBytes = 31;

// Elements whose content is dropped up to their closing tag; names compare ignoring ASCII case.
constexpr std::array<std::string_view, 6> kSkipped{"script", "style", "head", "noscript", "svg", "template"};
// An opening or closing tag with any of these names becomes a newline; every other tag leaves
// nothing.
constexpr std::array<std::string_view, 30> kBlocks{
    "p",  "div",     "br",      "li",     "ul",     "ol",  "tr",  "table", "thead",  "tbody",
    "h1", "h2",      "h3",      "h4",     "h5",     "h6",  "blockquote", "section", "article", "header",
    "footer", "pre", "hr",      "nav",    "aside",  "figure", "figcaption", "dl", "dt", "dd"};

// Folds ASCII letters only; the bytes of multi-byte UTF-8 characters pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
    for (auto entry : table)
        if (iequals(entry, name)) return true;
    return false;
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


// Returns -1 for anything that is not a digit of the chosen base, and that rejects the whole
// reference.
int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The position just past the closing tag "</name" (name ending at a blank,
// "/" or ">") at or after `from`, ending at the ">"; npos when there is none.
std::size_t skip_to_closing(std::string_view html, std::size_t from, std::string_view name) {
    // A match needs the name to end where the tag name ends, so for the name "style" a "</styles>"
    // is passed over. Example: in "a</style >b" from 0, the name ends at the blank at 8, the ">"
    // is at 9, and 10 is returned.
    std::size_t at = html.find("</", from);
    while (at != std::string_view::npos) {
        std::size_t n = at + 2;
        if (n + name.size() <= html.size() && iequals(html.substr(n, name.size()), name)) {
            std::size_t after = n + name.size();
            if (after == html.size() || is_tag_space(html[after]) || html[after] == '/' || html[after] == '>') {
                std::size_t gt = html.find('>', after);
                return gt == std::string_view::npos ? std::string_view::npos : gt + 1;
            }
        }
        at = html.find("</", at + 2);
    }
    return std::string_view::npos;
}

}  // namespace

// Reads the reference whose '&' is at pos into out and returns where reading goes on. A reference
// that cannot be used puts a literal '&' and returns pos + 1, so the caller copies the rest of it
// as text. Example: "&#x41;" gives ref "#x41" and value 65, appends "A" and returns pos + 6.
// "&AMP;" appends "&", since names ignore case.
std::size_t decode_html_entity(std::string_view input, std::size_t pos, std::string& out) {
    // Only the next 32 bytes can hold the ";" of a usable reference.
    std::string_view window = input.substr(pos + 1, kMaxReferenceBytes + 1);
    std::size_t semi = window.find(';');
    // No ';' within the window, or a bare "&;", keeps the '&' as text.
    if (semi == std::string_view::npos || semi == 0) {
        out.push_back('&');
        return pos + 1;
    }
    std::string_view ref = window.substr(0, semi);
    const std::size_t after = pos + 1 + semi + 1;
    if (ref[0] == '#') {
        bool hex = ref.size() >= 2 && (ref[1] == 'x' || ref[1] == 'X');
        std::string_view digits = ref.substr(hex ? 2 : 1);
        if (digits.empty()) {
            out.push_back('&');
            return pos + 1;
        }
        std::uint32_t value = 0;
        for (char c : digits) {
            int d = digit_value(c, hex);
            if (d < 0) {
                out.push_back('&');
                return pos + 1;
            }
            value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(d);
        }
        // Zero is kept as text, while a value above the Unicode range is consumed and gives
        // nothing.
        if (value == 0) {
            out.push_back('&');
            return pos + 1;
        }
        if (value > 0x10FFFF) return after;
        vesko::text::append_utf8(value, out);
        return after;
    }
    struct Named {
        std::string_view name;
        std::string_view text;
    };
    static constexpr std::array<Named, 6> kNamed{{
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "},
    }};
    for (const auto& named : kNamed) {
        if (iequals(ref, named.name)) {
            out.append(named.text);
            return after;
        }
    }
    out.push_back('&');
    return pos + 1;
}

// Keeps at most two newlines in a row, so at most one empty line. Runs of other blanks become one
// space, but only between two characters on the same line. newlines starts at 2 so that leading
// line breaks are dropped. Example: "\n\n a \n\n\n b " becomes "a\n\nb".
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int newlines = 2;
    bool pending_space = false;
    for (char c : text) {
        if (c == '\n') {
            if (newlines < 2) {
                out.push_back('\n');
                ++newlines;
            }
            pending_space = false;
        } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
            pending_space = true;
        } else {
            if (pending_space && newlines == 0) out.push_back(' ');
            out.push_back(c);
            pending_space = false;
            newlines = 0;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
    return out;
}

std::string html_to_text(std::string_view html) {
    std::string pass;
    pass.reserve(html.size());
    std::size_t i = 0;
    const std::size_t n = html.size();
    while (i < n) {
        char c = html[i];
        // Source line ends become spaces, so that only block tags produce line breaks.
        if (c == '\n' || c == '\r') {
            pass.push_back(' ');
            ++i;
            continue;
        }
        if (c == '&') {
            i = decode_html_entity(html, i, pass);
            continue;
        }
        if (c != '<') {
            pass.push_back(c);
            ++i;
            continue;
        }
        if (html.substr(i, 4) == "<!--") {
            std::size_t end = i + 4 + 3 <= n ? html.find("-->", i + 4) : std::string_view::npos;
            // An unclosed comment drops the rest of the input.
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        // A '<' at the very end, or one with no '>' after it, ends the text there.
        if (i + 1 >= n) break;
        std::size_t gt = html.find('>', i + 1);
        if (gt == std::string_view::npos) break;
        std::string_view tag = html.substr(i + 1, gt - i - 1);
        std::size_t k = 0;
        while (k < tag.size() && is_tag_space(tag[k])) ++k;
        // The name runs from the first non-blank after an optional '/' to the next blank or '/',
        // so "<br/>" gives "br" and "< /p>" gives "p".
        bool closing = false;
        if (k < tag.size() && tag[k] == '/') {
            closing = true;
            ++k;
        }
        std::size_t name_end = k;
        while (name_end < tag.size() && !is_tag_space(tag[name_end]) && tag[name_end] != '/') ++name_end;
        std::string_view name = tag.substr(k, name_end - k);
        i = gt + 1;
        // A closing tag of a skipped element that was never opened falls through here and is
        // dropped.
        if (!closing && in_table(kSkipped, name)) {
            std::size_t resume = skip_to_closing(html, i, name);
            // With no closing tag, everything after the opening tag is dropped.
            if (resume == std::string_view::npos) {
                i = n;
            } else {
                i = resume;
            }
            pass.push_back('\n');
            continue;
        }
        if (in_table(kBlocks, name)) pass.push_back('\n');
    }
    return collapse_whitespace(pass);
}

}  // namespace vesko::tool
