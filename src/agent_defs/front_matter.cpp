#include "agent_defs/front_matter.hpp"

#include "settings/output_styles.hpp"

namespace vesko::agent_defs {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void expand_braces(const std::string& piece, std::vector<std::string>& out) {
    if (out.size() >= kMaxListItems) return;
    const std::size_t open = piece.find('{');
    if (open == std::string::npos || open + 1 >= piece.size()) { out.push_back(piece); return; }
    const std::size_t close = piece.find('}', open + 1);
    if (close == std::string::npos || close == open + 1) { out.push_back(piece); return; }
    const std::string prefix = piece.substr(0, open);
    const std::string suffix = piece.substr(close + 1);
    const std::string inner = piece.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = inner.find(',', start);
        const std::string alt = trim(std::string_view(inner).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        expand_braces(prefix + alt + suffix, out);
        if (out.size() >= kMaxListItems || comma == std::string::npos) break;
        start = comma + 1;
    }
}

}  // namespace

std::string trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_ws(text[b])) ++b;
    while (e > b && is_ws(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string unquote(std::string_view text) {
    std::string t = trim(text);
    if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\'')))
        return t.substr(1, t.size() - 2);
    return t;
}

bool split_front_matter(std::string_view text, std::string& front, std::string& body) {
    const output_styles::FrontMatter parts = output_styles::split_front_matter(text);
    // A found block always consumes at least its two "---" lines, so the
    // body is the whole text exactly when there was none.
    const bool found = parts.body.size() != text.size();
    body = parts.body;
    if (found) front = parts.front_matter;
    return found;
}

FrontMatter parse_front_matter(std::string_view block) {
    FrontMatter map;
    std::string list_key;
    std::vector<std::string> items;
    auto flush = [&] {
        if (list_key.empty()) return;
        std::string joined;
        for (std::size_t i = 0; i < items.size(); ++i) joined += (i ? "," : "") + items[i];
        map[list_key] = joined;
        list_key.clear();
        items.clear();
    };
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        if (end == std::string_view::npos) end = block.size();
        std::string_view raw = block.substr(start, end - start);
        start = end + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line.starts_with("- ") && !list_key.empty()) {
            items.push_back(unquote(std::string_view(line).substr(2)));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        flush();
        const std::string key = trim(std::string_view(line).substr(0, colon));
        std::string value = trim(std::string_view(line).substr(colon + 1));
        if (value.empty()) { list_key = key; continue; }
        if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = trim(value.substr(1, value.size() - 2));
        map[key] = unquote(value);
    }
    flush();
    return map;
}

std::vector<std::string> parse_list_value(std::string_view value) {
    std::vector<std::string> pieces;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size()) {
            if (value[i] == '{') ++depth;
            else if (value[i] == '}') --depth;
            if (value[i] != ',' || depth != 0) continue;
        }
        std::string piece = trim(value.substr(start, i - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        start = i + 1;
    }
    std::vector<std::string> out;
    for (const std::string& piece : pieces) {
        std::vector<std::string> expanded;
        expand_braces(piece, expanded);
        for (std::string& e : expanded) {
            if (out.size() >= kMaxListItems) return out;
            std::string t = trim(e);
            if (!t.empty()) out.push_back(std::move(t));
        }
    }
    return out;
}

std::optional<std::int32_t> parse_positive_int(std::string_view value) {
    const std::string t = trim(value);
    if (t.empty() || t[0] == '0' || t.size() > 10) return std::nullopt;
    std::int64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > 2147483647) return std::nullopt;
    return static_cast<std::int32_t>(n);
}

}  // namespace vesko::agent_defs
