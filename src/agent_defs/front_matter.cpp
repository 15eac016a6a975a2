/*
 * Reads the front matter of agent, skill and command files. split_front_matter finds the block
 * with the output-styles scanner, and parse_front_matter turns it into a key map, folding "- item"
 * lists into comma-joined values. parse_list_value and parse_positive_int then read single values
 * from that map. List values go through a depth-first brace expansion, and one ExpansionBudget is
 * shared by every piece of a value, so the item and byte bounds apply to the value as a whole.
 */
#include "agent_defs/front_matter.hpp"

#include "settings/output_styles.hpp"

namespace vesko::agent_defs {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// What one value's expansion has used: every text it builds (results and the
// texts still to be expanded) is counted, so time and memory stay within the
// bounds however the groups are arranged.
struct ExpansionBudget {
    // Finished results across all pieces of one value; parse_list_value reads this after a failure
    // to tell which bound was passed.
    std::size_t results = 0;
    std::size_t bytes = 0;
    // Adds the bytes of a text about to be built and reports whether the running total is still
    // within kMaxListExpansionBytes; the total never goes down, so texts already consumed still
    // count.
    bool charge(std::size_t text_bytes) {
        bytes += text_bytes;
        return bytes <= kMaxListExpansionBytes;
    }
};

// The expansion of one piece, in order, appended to `out`; false as soon as
// the budget is exceeded. Depth-first over an explicit stack (a piece of
// thousands of groups must not recurse thousands deep): the first group of a
// text is cut out and the text is expanded again once per alternative.
bool expand_braces(const std::string& piece, std::vector<std::string>& out, ExpansionBudget& budget) {
    std::vector<std::string> pending;
    if (!budget.charge(piece.size())) return false;
    pending.push_back(piece);
    while (!pending.empty()) {
        std::string text = std::move(pending.back());
        pending.pop_back();
        const std::size_t open = text.find('{');
        const std::size_t close = open == std::string::npos ? open : text.find('}', open + 1);
        // The group is the first '{' and the first '}' after it, with no nesting. A text with no
        // such pair is a finished result. So is a text whose first group is an empty "{}", which
        // is kept as it stands with any later groups.
        if (close == std::string::npos || close == open + 1) {
            if (++budget.results > kMaxListItems) return false;
            out.push_back(std::move(text));
            continue;
        }
        const std::string_view view(text);
        const std::string_view prefix = view.substr(0, open);
        const std::string_view suffix = view.substr(close + 1);
        const std::string_view inner = view.substr(open + 1, close - open - 1);
        std::vector<std::string> alternatives;
        for (std::size_t start = 0;;) {
            const std::size_t comma = inner.find(',', start);
            const std::string alt = trim(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                              : comma - start));
            std::string joined;
            // Charged before the text is built, so an alternative past the bound is refused
            // without allocating it.
            if (!budget.charge(prefix.size() + alt.size() + suffix.size())) return false;
            joined.reserve(prefix.size() + alt.size() + suffix.size());
            joined.append(prefix).append(alt).append(suffix);
            alternatives.push_back(std::move(joined));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        // Pushed in reverse so the first alternative is popped first and results keep their
        // written order: "x{a,b}y" gives "xay" then "xby".
        for (auto it = alternatives.rbegin(); it != alternatives.rend(); ++it) pending.push_back(std::move(*it));
    }
    return true;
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
        // A "- " line is an item only while a key with an empty value is pending. It is tested
        // before the colon, so "- a: b" becomes the item "a: b".
        if (line.starts_with("- ") && !list_key.empty()) {
            items.push_back(unquote(std::string_view(line).substr(2)));
            continue;
        }
        const std::size_t colon = line.find(':');
        // A line without a colon is skipped and leaves any pending list open.
        if (colon == std::string::npos) continue;
        flush();
        const std::string key = trim(std::string_view(line).substr(0, colon));
        std::string value = trim(std::string_view(line).substr(colon + 1));
        // An empty value opens a block list for this key; flush stores it even with no items, as
        // an empty string.
        if (value.empty()) { list_key = key; continue; }
        // An inline "[Read, Grep]" keeps only "Read, Grep", the same comma form that block lists
        // are joined into.
        if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = trim(value.substr(1, value.size() - 2));
        map[key] = unquote(value);
    }
    flush();
    return map;
}

// Example: "Read, Bash({git,npm} *)" is cut into "Read" and "Bash({git,npm} *)", and the second
// piece expands to "Bash(git *)" and "Bash(npm *)".
Expected<std::vector<std::string>, std::string> parse_list_value(std::string_view value) {
    std::vector<std::string> pieces;
    int depth = 0;
    std::size_t start = 0;
    // The loop runs one step past the end so the last piece is cut without a trailing comma; a
    // comma cuts only while depth is zero.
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
    ExpansionBudget budget;
    for (const std::string& piece : pieces) {
        std::vector<std::string> expanded;
        if (!expand_braces(piece, expanded, budget)) {
            // Any failure refuses the whole value; results above kMaxListItems marks an item
            // overrun, anything else a byte overrun.
            return unexpected(budget.results > kMaxListItems
                                  ? "brace expansion gives more than " + std::to_string(kMaxListItems) + " items"
                                  : "brace expansion builds more than " + std::to_string(kMaxListExpansionBytes) +
                                        " bytes");
        }
        for (std::string& e : expanded) {
            // expand_braces trims alternatives but not the prefix or suffix, so results are
            // trimmed again; "{a,}" gives "a" and an empty result that is dropped.
            std::string t = trim(e);
            if (!t.empty()) out.push_back(std::move(t));
        }
    }
    return out;
}

std::optional<std::int32_t> parse_positive_int(std::string_view value) {
    const std::string t = trim(value);
    // A leading '0' rejects "0" and zero-padded numbers. More than 10 characters cannot fit in the
    // range, and the cap keeps n far from overflowing int64.
    if (t.empty() || t[0] == '0' || t.size() > 10) return std::nullopt;
    std::int64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    // Ten digits can still be out of range: "2147483648" is rejected here, "2147483647" is kept.
    if (n > 2147483647) return std::nullopt;
    return static_cast<std::int32_t>(n);
}

}  // namespace vesko::agent_defs
