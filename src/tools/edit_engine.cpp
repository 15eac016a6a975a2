/*
 * Applies an ordered list of find/replace edits to one file's text in memory, and writes the file
 * back atomically only when every edit succeeded and at least one replacement was made. edit_apply
 * reads the file and then handles each edit in turn, against the text left by the edits before it.
 * When an edit's find does not occur literally, tolerant_match offers a substitute pair. It first
 * tries the expansion table, applied to find and replace together. It then tries a
 * quote-normalised search, whose replacement adapt_quotes rewrites into the file's curly quote
 * style. normalize_quotes, find_quote_normalized, split_utf8_chars and is_opening_context are the
 * pieces that the search and the adaptation are built on.
 */
#include "tools/edit_engine.hpp"

#include <array>

#include "platform/fs.hpp"

namespace vesko::tool {
namespace {

struct Expansion {
    std::string_view abbreviated;
    std::string_view full;
};

// tolerant_match applies every row in table order. A row that changes find is also applied to
// replace, and the expanded pair is used only if some row changed find and the expanded find then
// occurs in the text.
constexpr std::array<Expansion, 18> kExpansions{{
    {"<fnr>", "<function_results>"},
    {"<n>", "<name>"},
    {"</n>", "</name>"},
    {"<o>", "<output>"},
    {"</o>", "</output>"},
    {"<e>", "<error>"},
    {"</e>", "</error>"},
    {"<s>", "<system>"},
    {"</s>", "</system>"},
    {"<r>", "<result>"},
    {"</r>", "</result>"},
    {"< META_START >", "<META_START>"},
    {"< META_END >", "<META_END>"},
    {"< EOT >", "<EOT>"},
    {"< META >", "<META>"},
    {"< SOS >", "<SOS>"},
    {"\n\nH:", "\n\nHuman:"},
    {"\n\nA:", "\n\nAssistant:"},
}};

// These constants are compared as three-byte units by curly_quote_at, and as single
// split_utf8_chars elements by is_opening_context and adapt_quotes.
constexpr std::string_view kLeftSingle = "\xE2\x80\x98";
constexpr std::string_view kRightSingle = "\xE2\x80\x99";
constexpr std::string_view kLeftDouble = "\xE2\x80\x9C";
constexpr std::string_view kRightDouble = "\xE2\x80\x9D";
constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kEnDash = "\xE2\x80\x93";

// The ASCII quote a curly quote at text[i] stands for, or 0.
char curly_quote_at(std::string_view text, std::size_t i) {
    // With fewer than three bytes left there can be no curly quote, and this check keeps the
    // substr below from running short.
    if (i + 3 > text.size()) return 0;
    std::string_view three = text.substr(i, 3);
    if (three == kLeftSingle || three == kRightSingle) return '\'';
    if (three == kLeftDouble || three == kRightDouble) return '"';
    return 0;
}

// Any multi-byte UTF-8 character counts as a letter, so an apostrophe between two non-ASCII
// letters is still treated as being inside a word.
bool letter_like(const std::string& ch) {
    if (ch.size() > 1) return true;
    if (ch.empty()) return false;
    char c = ch[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// Every fs error other than the three named here becomes io_error.
EditError map_read_error(fs::Error e) {
    if (e == fs::Error::not_found) return EditError::not_found;
    if (e == fs::Error::permission_denied) return EditError::permission_denied;
    if (e == fs::Error::invalid_path) return EditError::empty_path;
    return EditError::io_error;
}

}  // namespace

std::int32_t replace_all(std::string& text, std::string_view find, std::string_view replace) {
    if (find.empty()) return 0;
    std::size_t pos = text.find(find);
    // Returns before allocating when nothing matches, which leaves text untouched.
    if (pos == std::string::npos) return 0;
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    std::int32_t count = 0;
    // Searching resumes in the original text after each match, so inserted text is never
    // rescanned: find "a" and replace "aa" on "aa" gives "aaaa" with a count of 2.
    while (pos != std::string::npos) {
        out.append(text, last, pos - last);
        out.append(replace);
        last = pos + find.size();
        ++count;
        pos = text.find(find, last);
    }
    out.append(text, last, std::string::npos);
    text = std::move(out);
    return count;
}

// Each curly quote shrinks from three bytes to one, so offsets records where each output byte
// started in the input. For "a", then a curly double quote, then "b" (5 bytes), the output is 3
// bytes and the offsets are 0, 1, 4 and a final 5.
std::string normalize_quotes(std::string_view text, std::vector<std::size_t>* offsets) {
    std::string out;
    out.reserve(text.size());
    if (offsets) {
        offsets->clear();
        offsets->reserve(text.size() + 1);
    }
    std::size_t i = 0;
    while (i < text.size()) {
        if (char q = curly_quote_at(text, i)) {
            out.push_back(q);
            if (offsets) offsets->push_back(i);
            i += 3;
        } else {
            out.push_back(text[i]);
            if (offsets) offsets->push_back(i);
            ++i;
        }
    }
    // The final entry lets a match that ends at the last output byte map to the input's length.
    if (offsets) offsets->push_back(text.size());
    return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_quote_normalized(std::string_view text, std::string_view find) {
    if (find.empty()) return std::nullopt;
    std::vector<std::size_t> map;
    std::string norm_text = normalize_quotes(text, &map);
    // find is normalised too, so a find holding curly quotes also matches straight quotes in the
    // text.
    std::string norm_find = normalize_quotes(find);
    if (norm_text.size() < norm_find.size()) return std::nullopt;
    std::size_t at = norm_text.find(norm_find);
    if (at == std::string::npos) return std::nullopt;
    // map[at] is the input offset of the first matched byte, and map[at + size] is the offset just
    // past the last one. Because a successful find keeps at + size within the output length, that
    // index is always in the map.
    std::size_t begin = map[at];
    std::size_t end = map[at + norm_find.size()];
    return std::make_pair(begin, end - begin);
}

std::vector<std::string> split_utf8_chars(std::string_view text) {
    std::vector<std::string> chars;
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The length comes from the lead byte alone; continuation bytes are not checked, and a
        // sequence cut short at the end keeps only the bytes that remain.
        std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + len > text.size()) len = text.size() - i;
        chars.emplace_back(text.substr(i, len));
        i += len;
    }
    return chars;
}

// A quote counts as opening at the very start, after whitespace or an opening bracket, or after an
// em or en dash; any other preceding character makes it closing.
bool is_opening_context(const std::vector<std::string>& chars, std::size_t index) {
    if (index == 0) return true;
    const std::string& prev = chars[index - 1];
    if (prev.size() == 1) {
        switch (prev[0]) {
            case ' ': case '\t': case '\n': case '\r': case '(': case '[': case '{': return true;
            default: return false;
        }
    }
    return prev == kEmDash || prev == kEnDash;
}

std::string adapt_quotes(std::string_view model_find, std::string_view span, std::string_view replace) {
    // When the file's span equals the model's find byte for byte, or the span holds no curly
    // quote, replace is returned unchanged.
    if (model_find == span) return std::string(replace);
    const bool curly_double = span.size() > 2 && (contains(span, kLeftDouble) || contains(span, kRightDouble));
    const bool curly_single = span.size() >= 3 && (contains(span, kLeftSingle) || contains(span, kRightSingle));
    if (!curly_double && !curly_single) return std::string(replace);

    std::vector<std::string> chars = split_utf8_chars(replace);
    if (curly_double) {
        for (std::size_t i = 0; i < chars.size(); ++i)
            if (chars[i] == "\"") chars[i] = std::string(is_opening_context(chars, i) ? kLeftDouble : kRightDouble);
    }
    if (curly_single) {
        for (std::size_t i = 0; i < chars.size(); ++i) {
            if (chars[i] != "'") continue;
            // An apostrophe between two letter-like characters, as in a contraction, always
            // becomes the right single quote; any other apostrophe opens or closes by context.
            bool prev_letter = i > 0 && letter_like(chars[i - 1]);
            bool next_letter = i + 1 < chars.size() && letter_like(chars[i + 1]);
            if (prev_letter && next_letter)
                chars[i] = std::string(kRightSingle);
            else
                chars[i] = std::string(is_opening_context(chars, i) ? kLeftSingle : kRightSingle);
        }
    }
    std::string out;
    for (const auto& c : chars) out += c;
    return out;
}

std::optional<std::pair<std::string, std::string>> tolerant_match(std::string_view text, std::string_view find,
                                                                  std::string_view replace) {
    std::string expanded_find(find);
    std::string expanded_replace(replace);
    bool changed = false;
    for (const auto& row : kExpansions) {
        if (replace_all(expanded_find, row.abbreviated, row.full) > 0) {
            // Rows that match only in replace leave it alone, so replace is expanded only where
            // find was.
            replace_all(expanded_replace, row.abbreviated, row.full);
            changed = true;
        }
    }
    if (changed && contains(text, expanded_find)) return std::make_pair(expanded_find, expanded_replace);

    // The quote fallback searches with the original find, not the expanded one.
    if (auto span = find_quote_normalized(text, find)) {
        std::string_view span_text = text.substr(span->first, span->second);
        // The returned find is the file's own bytes, so edit_apply's exact search afterwards is
        // sure to locate it.
        return std::make_pair(std::string(span_text), adapt_quotes(find, span_text, replace));
    }
    return std::nullopt;
}

Expected<EditOutcome, EditError> edit_apply(const EditRequest& request) {
    if (request.path.empty()) return unexpected(EditError::empty_path);
    auto read = fs::read_file(request.path);
    if (!read) return unexpected(map_read_error(read.error()));

    EditOutcome outcome;
    std::string text = std::move(*read);
    for (std::size_t i = 0; i < request.edits.size(); ++i) {
        const Edit& edit = request.edits[i];
        // An edit whose find equals its replace is skipped without being counted, even when find
        // does not occur in the text.
        if (edit.find == edit.replace) continue;
        std::string find = edit.find;
        std::string replace = edit.replace;
        // The tolerant fallback is tried only for a non-empty find that misses literally. If it
        // also fails, the original pair is kept and fails below as not found.
        if (!find.empty() && text.find(find) == std::string::npos) {
            if (auto pair = tolerant_match(text, find, replace)) {
                find = std::move(pair->first);
                replace = std::move(pair->second);
            }
        }
        // On failure, content holds the text with the earlier edits already applied, but nothing
        // is written to the file.
        auto fail = [&](const char* error) {
            outcome.content = std::move(text);
            outcome.failed_index = static_cast<std::int32_t>(i);
            outcome.error = error;
            return outcome;
        };
        if (edit.replace_all) {
            std::int32_t count = replace_all(text, find, replace);
            if (count == 0) return fail("edit_match_not_found");
            outcome.applied += count;
            continue;
        }
        // An empty find never matches a single edit, so such an edit fails as not found.
        std::size_t at = find.empty() ? std::string::npos : text.find(find);
        if (at == std::string::npos) return fail("edit_match_not_found");
        // Searching again from at + 1 also finds overlapping occurrences, so "aa" in "aaa" is not
        // unique.
        if (text.find(find, at + 1) != std::string::npos) return fail("edit_match_not_unique");
        text.replace(at, find.size(), replace);
        outcome.applied += 1;
    }
    // When nothing was applied, the file is neither checked nor written, and only the text that
    // was read is returned.
    if (outcome.applied > 0) {
        if (!fs::check_writable(request.path)) return unexpected(EditError::permission_denied);
        if (!fs::write_atomic(request.path, text)) return unexpected(EditError::io_error);
    }
    outcome.content = std::move(text);
    return outcome;
}

}  // namespace vesko::tool
