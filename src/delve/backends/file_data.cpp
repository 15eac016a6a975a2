/*
 * Serves an in-memory file map keyed by virtual path with path checks and normalization, brace and
 * glob matching, grep, line slicing and numbering, string replacement, and file records with
 * timestamps and JSON conversion. A search first normalizes its root. select_files_under then
 * takes the exact file or everything below it from the ordered map, and each candidate path is
 * made relative to the root before glob_matches tests it. glob_matches expands braces, translates
 * each alternative to an RE2 expression and tries a full match. Timestamps from utc_timestamp_now
 * have a fixed width, so string order is time order, which glob_files uses to list newest first.
 */
#include "delve/backends/file_data.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "base/text.hpp"

namespace delve::backends {

namespace {

// Empty text counts as space only, so callers treat empty and whitespace-only contents alike.
bool is_space_only(std::string_view s) {
    return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Splits "a/b" style text on '/', dropping empty parts.
std::vector<std::string> components(std::string_view text) {
    // The loop runs until i == size so the part after the last '/' is taken; "a//b/" gives "a" and
    // "b".
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find('/', i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Drops "." parts and repeated slashes and keeps a leading '/': "/a/./b//" becomes "/a/b", "./"
// becomes "." and "/" stays "/". ".." stays as text; validate_path rejects it before calling here.
std::string normalize_path(std::string_view path) {
    const std::string p = to_forward_slashes(path);
    const bool absolute = !p.empty() && p[0] == '/';
    std::string out;
    for (auto& c : components(p)) {
        if (c == ".") continue;
        if (!out.empty() || absolute) out += '/';
        out += c;
    }
    if (out.empty()) return absolute ? "/" : ".";
    return out;
}

}  // namespace

std::string to_forward_slashes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::vector<std::string> split_path(std::string_view path) { return components(to_forward_slashes(path)); }

std::string base_name(std::string_view path) {
    std::string p = to_forward_slashes(path);
    while (p.size() >= 2 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return p;
    return p.substr(slash + 1);
}

std::string validate_path(std::string_view path, const std::vector<std::string>& allowed_prefixes) {
    // The checks run on the raw text with backslashes read as '/', so "a\..\b" is refused too, and
    // each message quotes the path as given.
    for (const auto& c : split_path(path)) {
        if (c == "..") throw std::invalid_argument(fmt::format("Path traversal not allowed: {}", path));
    }
    if (!path.empty() && path[0] == '~') throw std::invalid_argument(fmt::format("Path traversal not allowed: {}", path));
    if (path.size() >= 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
        path[1] == ':') {
        throw std::invalid_argument(fmt::format(
            "Windows absolute paths are not supported: {}. Please use virtual paths starting with / (e.g., "
            "/workspace/file.txt)",
            path));
    }
    std::string out = normalize_path(path);
    // Relative input is anchored at the root: "ws/x.txt" becomes "/ws/x.txt".
    if (out.empty() || out[0] != '/') out = "/" + out;
    if (!allowed_prefixes.empty()) {
        bool ok = false;
        // A prefix matches as the plain leading text of the normalized path; an empty prefix list
        // allows every path.
        for (const auto& prefix : allowed_prefixes) ok = ok || out.starts_with(prefix);
        if (!ok) {
            std::string list;
            for (const auto& prefix : allowed_prefixes) {
                if (!list.empty()) list += ", ";
                list += "'" + prefix + "'";
            }
            throw std::invalid_argument(fmt::format("Path must start with one of [{}]: {}", list, path));
        }
    }
    return out;
}

std::string normalize_search_root(std::string_view path) {
    // "src/" becomes "/src", while "/" itself is kept.
    if (path.empty()) throw std::invalid_argument("Path cannot be empty");
    std::string out(path);
    if (out[0] != '/') out = "/" + out;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// ---- brace expansion ----

namespace {

// Index of the first unescaped `ch` at or after `from`, or npos.
std::size_t find_unescaped_open(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            continue;
        }
        if (s[i] == '{') return i;
    }
    return std::string_view::npos;
}

// Depth counts nested braces and skips escaped characters; the result is the brace that closes the
// one at open, or npos when none does.
std::size_t find_match(std::string_view s, std::size_t open) {
    int depth = 1;
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            continue;
        }
        if (s[i] == '{') ++depth;
        if (s[i] == '}' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// Appends the alternatives of `pattern` to `out`; false once the bound is passed.
bool expand_into(const std::string& pattern, std::vector<std::string>& out) {
    // Only the first brace group is split here, and each alternative is rescanned by the
    // recursion, which expands later and nested groups: "a{b,c}d{1,2}" gives "abd1", "abd2",
    // "acd1", "acd2". An unmatched '{' leaves the pattern literal, and escapes stay in the output.
    const std::size_t open = find_unescaped_open(pattern);
    const std::size_t close = open == std::string::npos ? open : find_match(pattern, open);
    if (open == std::string::npos || close == std::string::npos) {
        if (out.size() >= kMaxBraceAlternatives) return false;
        out.push_back(pattern);
        return true;
    }
    const std::string prefix = pattern.substr(0, open);
    const std::string suffix = pattern.substr(close + 1);
    const std::string_view inner = std::string_view(pattern).substr(open + 1, close - open - 1);
    std::vector<std::string_view> pieces;
    // Commas split only at depth 0, so "{a,{b,c}}" yields the pieces "a" and "{b,c}", the second
    // expanded further by recursion.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) {
            ++i;
            continue;
        }
        if (inner[i] == '{') ++depth;
        else if (inner[i] == '}') --depth;
        else if (inner[i] == ',' && depth == 0) {
            pieces.push_back(inner.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(inner.substr(start));
    for (auto piece : pieces) {
        // A false result propagates up at once and expand_braces discards what was gathered, so
        // passing kMaxBraceAlternatives yields an empty list, not a truncated one.
        if (!expand_into(prefix + std::string(piece) + suffix, out)) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> expand_braces(std::string_view pattern) {
    std::vector<std::string> out;
    if (!expand_into(std::string(pattern), out)) return {};
    return out;
}

// ---- glob translation ----

std::string glob_to_regex(std::string_view g) {
    // "**" as the whole pattern matches every relative path (the tested text
    // carries no leading "/", so the segment rule below would find nothing).
    if (g == "**") return "^.*$";
    std::string out = "^";
    // out is never empty because it starts with '^'; a segment starts at the pattern start or just
    // after a '/'.
    const auto at_segment_start = [&] { return out.back() == '^' || out.back() == '/'; };
    std::size_t i = 0;
    while (i < g.size()) {
        const char c = g[i];
        if (c == '*' && i + 1 < g.size() && g[i + 1] == '*') {
            const bool seg = at_segment_start();
            if (seg && i + 2 < g.size() && g[i + 2] == '/') {
                if (out.back() == '^') {
                    out += "(?:.*/)?";
                } else {
                    out.pop_back();
                    out += "(?:/.+)?/";
                }
                i += 3;
                continue;
            }
            if (seg && i + 2 == g.size()) {
                if (out.back() == '/') out.pop_back();
                out += "(?:/.*)?";
                i += 2;
                continue;
            }
            out += "[^/]*";
            i += 2;
            continue;
        }
        if (c == '*') {
            out += "[^/]*";
        } else if (c == '?') {
            out += "[^/]";
        } else if (c == '[') {
            // A class must hold at least one character after an optional '!' or '^'; a ']' right
            // after the opening is refused, not taken literally.
            std::size_t j = i + 1;
            if (j >= g.size()) throw std::invalid_argument("glob: empty character class");
            bool negated = false;
            if (g[j] == '!' || g[j] == '^') {
                negated = true;
                ++j;
                if (j >= g.size()) throw std::invalid_argument("glob: empty character class");
            }
            if (g[j] == ']') throw std::invalid_argument("glob: empty character class");
            out += negated ? "[^" : "[";
            bool closed = false;
            while (j < g.size()) {
                if (g[j] == '\\' && j + 1 < g.size()) {
                    out += g[j];
                    out += g[j + 1];
                    j += 2;
                    continue;
                }
                if (g[j] == ']') {
                    closed = true;
                    break;
                }
                // A '^' inside the class is escaped so it cannot become a negation in the regex,
                // and escaped pairs are copied unchanged.
                if (g[j] == '^') out += "\\^";
                else out += g[j];
                ++j;
            }
            if (!closed) throw std::invalid_argument("glob: unterminated character class");
            out += ']';
            i = j + 1;
            continue;
        } else if (c == '\\' || c == '.' || c == '+' || c == '(' || c == ')' || c == '|' || c == '^' || c == '$') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
        ++i;
    }
    out += '$';
    return out;
}

bool glob_matches(std::string_view pattern, std::string_view path) {
    RE2::Options options;
    // With Latin-1, RE2 matches bytes, so '?' consumes one byte of a multi-byte UTF-8 character.
    // Alternatives that fail to translate or compile are skipped, and each call compiles its
    // expressions anew.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    options.set_max_mem(1 << 20);
    for (const auto& alternative : expand_braces(pattern)) {
        std::string expression;
        try {
            expression = glob_to_regex(alternative);
        } catch (const std::exception&) {
            continue;
        }
        RE2 re(expression, options);
        if (!re.ok()) continue;
        if (RE2::FullMatch(re2::StringPiece(path.data(), path.size()), re)) return true;
    }
    return false;
}

FileMap select_files_under(const FileMap& files, std::string_view path) {
    FileMap out;
    // An exact key names a single file, which is returned alone. Otherwise the appended '/' keeps
    // "/ab" out of a search under "/a", and the map's order lets the scan start at lower_bound and
    // stop at the first key outside the prefix.
    if (auto it = files.find(std::string(path)); it != files.end()) {
        out.insert(*it);
        return out;
    }
    const std::string prefix = path == "/" ? std::string("/") : std::string(path) + "/";
    for (auto it = files.lower_bound(prefix); it != files.end() && std::string_view(it->first).starts_with(prefix); ++it) out.insert(*it);
    return out;
}

std::vector<std::pair<std::string, std::string>> glob_files(const FileMap& files, std::string_view pattern,
                                                            std::string_view root_in) {
    std::string root;
    try {
        root = normalize_search_root(root_in);
    } catch (const std::exception&) {
        return {};
    }
    while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [path, file] : select_files_under(files, root)) {
        std::string tested;
        // Under "/src", "/src/a/b.c" is tested as "a/b.c"; a root that is itself a file is tested
        // by its base name.
        if (root == "/") tested = !path.empty() && path[0] == '/' ? path.substr(1) : path;
        else if (path == root) tested = base_name(path);
        else tested = path.substr(root.size() + 1);
        if (glob_matches(pattern, tested)) out.emplace_back(path, file.modified_at.value_or(""));
    }
    // Newest first by modified_at text. A file without that field sorts as "" after all dated
    // files, and the stable sort keeps path order among equal times.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

std::vector<GrepMatch> grep_files(const FileMap& files, std::string_view text, std::optional<std::string_view> root_in,
                                  std::optional<std::string_view> glob) {
    std::string root = "/";
    if (root_in) {
        try {
            root = normalize_search_root(*root_in);
        } catch (const std::exception&) {
            return {};
        }
    }
    std::vector<GrepMatch> out;
    for (const auto& [path, file] : select_files_under(files, root)) {
        // Here the glob tests only the base name, not the path relative to the root as in
        // glob_files.
        if (glob && !glob_matches(*glob, base_name(path))) continue;
        const auto lines = split_lines_keep_last(file.content);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Line numbers start at 1 and include the final empty piece left by a trailing
            // newline; an empty search text matches every line.
            if (lines[i].size() >= text.size() && lines[i].find(text) != std::string::npos) {
                out.push_back({path, static_cast<std::int32_t>(i + 1), lines[i]});
            }
        }
    }
    return out;
}

// ---- text ----

std::vector<std::string> split_lines_keep_last(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        // "a\nb\n" yields "a", "b" and "", and empty text yields one empty line.
        const std::size_t j = text.find('\n', i);
        if (j == std::string_view::npos) {
            out.emplace_back(text.substr(i));
            return out;
        }
        out.emplace_back(text.substr(i, j - i));
        i = j + 1;
    }
}

std::vector<std::string> split_lines(std::string_view text) {
    auto out = split_lines_keep_last(text);
    // Only the one empty element that a final newline leaves is dropped: "a\n\n" yields "a" and
    // "".
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

SliceResult slice_lines(std::string_view content, std::int32_t offset, std::int32_t limit) {
    // Whitespace-only content is returned whole whatever the offset, so an empty file never
    // reports an offset error.
    if (is_space_only(content)) return {std::string(content), std::nullopt};
    const auto lines = split_lines(content);
    const std::int64_t start = offset < 0 ? 0 : offset;
    const auto count = static_cast<std::int64_t>(lines.size());
    if (start >= count) {
        return {std::nullopt, fmt::format("Line offset {} exceeds file length ({} lines)", offset, count)};
    }
    if (limit <= 0) return {std::string(), std::nullopt};
    const std::int64_t end = std::min<std::int64_t>(start + limit, count);
    std::string out;
    for (std::int64_t i = start; i < end; ++i) {
        if (i > start) out += '\n';
        out += lines[static_cast<std::size_t>(i)];
    }
    return {std::move(out), std::nullopt};
}

std::string format_content_with_line_numbers(std::string_view content, std::int32_t first) {
    constexpr std::size_t kPiece = 5000;
    const auto lines = split_lines(content);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::int64_t number = static_cast<std::int64_t>(first) + static_cast<std::int64_t>(i);
        const std::string& line = lines[i];
        if (i > 0) out += '\n';
        if (line.size() <= kPiece) {
            // Each row is the number right-aligned in 6 columns, a tab, then the text.
            out += fmt::format("{:>{}d}\t{}", number, 6, line);
            continue;
        }
        // Pieces end on a UTF-8 character boundary, so no row carries half a
        // character into the JSON that is sent to the model.
        std::string_view rest = line;
        for (std::size_t j = 0; !rest.empty(); ++j) {
            std::size_t n = vesko::text::utf8_prefix_length(rest, kPiece);
            // A plain byte cut is used when the helper reports no prefix, so the loop always
            // advances. With 5000-byte pieces, a 12000-byte line numbered 7 becomes rows labelled
            // "7", "7.1" and "7.2".
            if (n == 0) n = std::min(kPiece, rest.size());
            const std::string_view piece = rest.substr(0, n);
            rest.remove_prefix(n);
            if (j == 0) out += fmt::format("{:>{}d}\t{}", number, 6, piece);
            else out += fmt::format("\n{:>{}}\t{}", fmt::format("{}.{}", number, j), 6, piece);
        }
    }
    return out;
}

std::optional<std::string> empty_content_reminder(std::string_view content) {
    // This uses the same whitespace test as slice_lines, so a file that slices to its raw contents
    // also gets this reminder.
    if (is_space_only(content)) return std::string("System reminder: File exists but has empty contents");
    return std::nullopt;
}

ReplaceResult perform_string_replacement(std::string_view content, std::string_view old_text,
                                         std::string_view new_text, bool replace_all) {
    std::int32_t count = 0;
    // Occurrences are counted without overlap, so "aa" occurs once in "aaa". An empty old_text
    // counts none and gets the not-found error.
    if (!old_text.empty() && old_text.size() <= content.size()) {
        for (std::size_t p = content.find(old_text); p != std::string_view::npos;
             p = content.find(old_text, p + old_text.size())) {
            ++count;
        }
    }
    if (count == 0) return {std::nullopt, 0, fmt::format("Error: String not found in file: '{}'", old_text)};
    if (count > 1 && !replace_all) {
        return {std::nullopt, 0,
                fmt::format("Error: String '{}' appears {} times in file. Use replace_all=True to replace all "
                            "instances, or provide a more specific string with surrounding context.",
                            old_text, count)};
    }
    std::string out;
    std::size_t from = 0;
    // Without replace_all this stops after the first match, which is the only one, since more than
    // one was refused above.
    for (std::size_t p = content.find(old_text); p != std::string_view::npos;
         p = content.find(old_text, p + old_text.size())) {
        out.append(content.substr(from, p - from));
        out.append(new_text);
        from = p + old_text.size();
        if (!replace_all) break;
    }
    out.append(content.substr(from));
    return {std::move(out), count, std::nullopt};
}

std::string format_grep_matches(const std::vector<GrepMatch>& matches, GrepOutputMode mode) {
    if (matches.empty()) return "No matches found";
    // std::map orders the groups by path, and matches within a path keep their input order.
    std::map<std::string, std::vector<const GrepMatch*>> groups;
    for (const auto& m : matches) groups[m.path].push_back(&m);
    std::string out;
    for (const auto& [path, group] : groups) {
        if (!out.empty()) out += '\n';
        if (mode == GrepOutputMode::files_with_matches) {
            out += path;
        } else if (mode == GrepOutputMode::count) {
            out += fmt::format("{}: {}", path, group.size());
        } else {
            out += path + ":";
            for (const auto* m : group) out += fmt::format("\n  {}: {}", m->line, m->text);
        }
    }
    return out;
}

// ---- files ----

std::string utc_timestamp_now() {
    using namespace std::chrono;
    // The clock is read in 100-ns ticks. Whole seconds go to gmtime_r for the calendar fields, and
    // the remainder divided by 10 gives microseconds; zero padding gives the fixed width that
    // keeps string and time order the same.
    const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10000000>>>(
                           system_clock::now().time_since_epoch())
                           .count();
    const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
    const auto micros = static_cast<int>((ticks % 10000000) / 10);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

FileData make_file_data(std::string content, std::optional<std::string> created_at, std::string encoding) {
    const std::string now = utc_timestamp_now();
    FileData f;
    f.content = std::move(content);
    f.encoding = std::move(encoding);
    // Without a given creation time, created_at and modified_at get the same instant.
    f.created_at = created_at ? std::move(created_at) : std::optional<std::string>(now);
    f.modified_at = now;
    return f;
}

FileData update_file_data(const FileData& existing, std::string content) {
    FileData f;
    f.content = std::move(content);
    // An update keeps created_at and encoding, with "utf-8" in place of an empty encoding; only
    // content and modified_at change.
    f.encoding = existing.encoding.empty() ? "utf-8" : existing.encoding;
    f.created_at = existing.created_at;
    f.modified_at = utc_timestamp_now();
    return f;
}

FileData file_data_from_json(const nlohmann::json& value) {
    FileData f;
    // A non-object input or a field of the wrong type leaves defaults rather than throwing. Array
    // content is joined with '\n', and each non-string element adds an empty line.
    if (!value.is_object()) return f;
    if (auto it = value.find("content"); it != value.end()) {
        if (it->is_string()) {
            f.content = it->get<std::string>();
        } else if (it->is_array()) {
            bool first = true;
            for (const auto& element : *it) {
                if (!first) f.content += '\n';
                first = false;
                if (element.is_string()) f.content += element.get<std::string>();
            }
        }
    }
    if (auto it = value.find("encoding"); it != value.end() && it->is_string()) f.encoding = it->get<std::string>();
    if (auto it = value.find("created_at"); it != value.end() && it->is_string()) f.created_at = it->get<std::string>();
    if (auto it = value.find("modified_at"); it != value.end() && it->is_string()) {
        f.modified_at = it->get<std::string>();
    }
    return f;
}

nlohmann::json file_data_to_json(const FileData& file) {
    nlohmann::json j = {{"content", file.content}, {"encoding", file.encoding}};
    // Absent timestamps are left out rather than written as null, and file_data_from_json reads a
    // missing key back as absent.
    if (file.created_at) j["created_at"] = *file.created_at;
    if (file.modified_at) j["modified_at"] = *file.modified_at;
    return j;
}

}  // namespace delve::backends

namespace delve {

// Rounds up to one token per four bytes: 5 bytes give 2, and empty text gives 0.
std::uint64_t estimate_tokens(std::string_view text) { return (static_cast<std::uint64_t>(text.size()) + 3) / 4; }

void log_warning_once(std::string_view key, std::string_view message) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> warned;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The key is recorded under the lock and the log is written after the lock is released.
        // Only the first call for a key is logged for the life of the process, even when later
        // messages differ.
        if (!warned.insert(std::string(key)).second) return;
    }
    spdlog::warn("[delve][{}] {}", key, message);
}

}  // namespace delve
