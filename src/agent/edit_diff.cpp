/*
 * Turns two texts into a whole-line unified diff for an edit reply. split_lines makes line vectors
 * from both texts, unified_diff runs the dtl edit script and prints hunks only when the edit
 * distance is nonzero, and append_edit_diff fences the diff onto the reply.
 */
#include "agent/edit_diff.hpp"

#include <sstream>

#include <dtl/dtl.hpp>

#include "base/text.hpp"

namespace vesko_agent {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Example: "a\nb\n" gives {"a","b"}, because after the last line feed start equals the size
    // and the loop stops; "" gives no lines.
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        // Dropping one trailing CR makes "a\r\n" and "a\n" the same line, so line-ending changes
        // never appear as differences.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text) {
    const std::vector<std::string> a = split_lines(old_text);
    const std::vector<std::string> b = split_lines(new_text);
    dtl::Diff<std::string, std::vector<std::string>> diff(a, b);
    diff.compose();
    if (diff.getEditDistance() == 0) return {};
    diff.composeUnifiedHunks();
    std::ostringstream out;
    diff.printUnifiedFormat(out);
    return out.str();
}

std::string append_edit_diff(std::string reply, std::string_view old_text, std::string_view new_text) {
    std::string diff = unified_diff(old_text, new_text);
    if (diff.empty()) return reply;
    if (diff.size() > 12000) {
        // The cut backs off to a whole UTF-8 character at or below 12000 bytes, so the fenced text
        // never ends inside a sequence.
        diff.resize(vesko::text::utf8_prefix_length(diff, 12000));
        diff += "\n... (diff truncated)";
    }
    reply += "\n```diff\n";
    reply += diff;
    reply += "\n```";
    return reply;
}

}  // namespace vesko_agent
