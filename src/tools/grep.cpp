#include "tools/grep.hpp"

#include <re2/re2.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/fs.hpp"
#include "tools/glob.hpp"
#include "tools/tree_walk.hpp"

namespace vesko::tool {
namespace {

constexpr std::size_t kBinaryProbeBytes = 8192;

std::size_t char_bytes(unsigned char lead, std::size_t& units) {
    if (lead < 0xC0) { units = 1; return 1; }
    if (lead < 0xE0) { units = 1; return 2; }
    if (lead < 0xF0) { units = 1; return 3; }
    units = 2;
    return 4;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A whole-buffer search with (?m) finds every line a per-line search would
// find (and perhaps more, which the per-line check then drops), unless the
// expression can tell a line end from the end of the subject: \A, \z, or a
// flag group that turns multi-line mode off.
bool buffer_prefilter_safe(std::string_view pattern) {
    if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos)
        return false;
    for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
        for (std::size_t k = at + 2; k < pattern.size() && pattern[k] != ')' && pattern[k] != ':'; ++k)
            if (pattern[k] == 'm' || pattern[k] == '-') return false;
    }
    return true;
}

// One line of a file: [begin, end) without its line end.
struct Line {
    std::size_t begin;
    std::size_t end;  // before "\n", and before one "\r" right ahead of it
    std::size_t next; // where the following line starts
};

Line line_at(std::string_view text, std::size_t pos) {
    std::size_t begin = 0;
    if (pos > 0) {
        const void* nl = memrchr(text.data(), '\n', pos);
        begin = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
    }
    const void* e = std::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t end = e ? static_cast<std::size_t>(static_cast<const char*>(e) - text.data()) : text.size();
    std::size_t next = e ? end + 1 : text.size();
    if (end > begin && text[end - 1] == '\r') --end;
    return {begin, end, next};
}

class FileSearcher {
public:
    explicit FileSearcher(const GrepOptions& options) : options_(options) {}

    bool prepare() {
        if (options_.is_regex) {
            RE2::Options re_options;
            re_options.set_encoding(RE2::Options::EncodingUTF8);
            re_options.set_max_mem(8388608);
            re_options.set_log_errors(false);
            re_options.set_case_sensitive(!options_.ignore_case);
            line_re_ = std::make_unique<RE2>(options_.pattern, re_options);
            if (!line_re_->ok()) return false;
            if (buffer_prefilter_safe(options_.pattern)) {
                buffer_re_ = std::make_unique<RE2>("(?m:" + options_.pattern + ")", re_options);
                if (!buffer_re_->ok()) buffer_re_.reset();
            }
        } else if (options_.ignore_case) {
            folded_pattern_ = options_.pattern;
            for (char& c : folded_pattern_) c = fold(c);
        }
        return true;
    }

    // Calls `on_line` (line number, line text) for each matching line in
    // order until it returns false.
    template <typename OnLine>
    void search(std::string_view text, OnLine&& on_line) {
        if (options_.is_regex) {
            search_regex(text, on_line);
        } else if (options_.ignore_case) {
            folded_.assign(text.data(), text.size());
            for (char& c : folded_) c = fold(c);
            search_literal(text, folded_, folded_pattern_, on_line);
        } else {
            search_literal(text, text, options_.pattern, on_line);
        }
    }

private:
    // Line numbers are counted incrementally from the last reported line.
    struct Counter {
        std::string_view text;
        std::size_t pos = 0;
        std::int32_t line = 1;
        std::int32_t at(std::size_t begin) {
            const char* p = text.data() + pos;
            const char* e = text.data() + begin;
            while (p < e) {
                const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(e - p));
                if (!nl) break;
                ++line;
                p = static_cast<const char*>(nl) + 1;
            }
            pos = begin;
            return line;
        }
    };

    template <typename OnLine>
    void search_literal(std::string_view text, std::string_view haystack, std::string_view needle, OnLine& on_line) {
        if (needle.find('\n') != std::string_view::npos) return;  // no line holds a line feed
        Counter counter{text};
        std::size_t pos = 0;
        while (pos < haystack.size()) {
            const void* hit = memmem(haystack.data() + pos, haystack.size() - pos, needle.data(), needle.size());
            if (!hit) return;
            std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
            Line line = line_at(text, at);
            if (at + needle.size() <= line.end) {
                if (!on_line(counter.at(line.begin), text.substr(line.begin, line.end - line.begin))) return;
                pos = line.next;
            } else {
                pos = at + 1;
            }
        }
    }

    template <typename OnLine>
    void search_regex(std::string_view text, OnLine& on_line) {
        const bool whole_buffer = buffer_re_ && text.find('\r') == std::string_view::npos;
        Counter counter{text};
        if (!whole_buffer) {
            std::size_t pos = 0;
            while (pos < text.size()) {
                Line line = line_at(text, pos);
                std::string_view body = text.substr(line.begin, line.end - line.begin);
                if (RE2::PartialMatch(body, *line_re_)) {
                    if (!on_line(counter.at(line.begin), body)) return;
                }
                pos = line.next;
            }
            return;
        }
        std::size_t pos = 0;
        re2::StringPiece match;
        while (pos < text.size()) {
            if (!buffer_re_->Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) return;
            std::size_t at = static_cast<std::size_t>(match.data() - text.data());
            if (at >= text.size()) return;  // an empty match after the final line end
            Line line = line_at(text, at);
            std::string_view body = text.substr(line.begin, line.end - line.begin);
            if (RE2::PartialMatch(body, *line_re_)) {
                if (!on_line(counter.at(line.begin), body)) return;
            }
            pos = line.next;
        }
    }

    const GrepOptions& options_;
    std::unique_ptr<RE2> line_re_;
    std::unique_ptr<RE2> buffer_re_;
    std::string folded_pattern_;
    std::string folded_;
};

}  // namespace

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t u = 0;
        i += char_bytes(static_cast<unsigned char>(text[i]), u);
        units += u;
    }
    return units;
}

std::string_view utf16_prefix(std::string_view text, std::size_t limit) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t u = 0;
        std::size_t len = char_bytes(static_cast<unsigned char>(text[i]), u);
        if (units + u > limit) break;
        if (i + len > text.size()) len = text.size() - i;
        units += u;
        i += len;
    }
    return text.substr(0, i);
}

Expected<GrepResult, std::uint8_t> grep(const GrepOptions& options) {
    if (options.root.empty() || options.pattern.empty()) return unexpected(std::uint8_t{3});
    if (!fs::exists(options.root)) return unexpected(std::uint8_t{1});
    FileSearcher searcher(options);
    if (!searcher.prepare()) return unexpected(std::uint8_t{3});

    std::optional<GitignoreMatcher> rules;
    if (!options.gitignore.empty()) rules.emplace(parse_gitignore(options.gitignore));
    std::vector<CompiledGlob> includes(options.include_patterns.begin(), options.include_patterns.end());
    std::vector<CompiledGlob> excludes(options.exclude_patterns.begin(), options.exclude_patterns.end());
    TreeWalkFilter filter;
    filter.skip_hidden = options.skip_hidden;
    filter.gitignore = rules ? &*rules : nullptr;
    filter.excludes = &excludes;

    const auto cap = static_cast<std::size_t>(options.max_results > 0 ? options.max_results : 0);
    const auto max_chars = static_cast<std::size_t>(options.max_chars_per_line > 0 ? options.max_chars_per_line : 0);
    GrepResult result;
    // Searches one regular file of `size` bytes at `path`, reported as `rel`;
    // false once the result cap is reached.
    auto scan = [&](const std::string& rel, const std::string& path, std::uint64_t size) {
        if (options.max_file_bytes > 0 && size > static_cast<std::uint64_t>(options.max_file_bytes)) return true;
        auto content = fs::read_file(path);
        if (!content) return true;
        const std::string_view text = *content;
        if (options.max_file_bytes > 0 && text.size() > static_cast<std::uint64_t>(options.max_file_bytes))
            return true;  // it grew after the size check
        if (std::memchr(text.data(), 0, std::min(text.size(), kBinaryProbeBytes))) return true;
        ++result.files_scanned;

        bool matched = false;
        searcher.search(text, [&](std::int32_t number, std::string_view line) {
            matched = true;
            if (options.files_only) return false;
            std::string_view shown = line;
            if (max_chars > 0 && utf16_length(line) > max_chars) shown = utf16_prefix(line, max_chars);
            result.matches.push_back(GrepMatch{rel, number, std::string(shown)});
            if (cap > 0 && result.matches.size() >= cap) {
                result.truncated = true;
                return false;
            }
            return true;
        });
        if (matched) {
            ++result.files_matched;
            if (options.files_only) {
                result.matches.push_back(GrepMatch{rel, 0, {}});
                if (cap > 0 && result.matches.size() >= cap) result.truncated = true;
            }
        }
        return !result.truncated;
    };

    // A root that is a file is that one file, searched whatever its name,
    // reported under its own name.
    if (auto root = fs::stat(options.root); root && root->kind == fs::Kind::file) {
        scan(std::filesystem::path(options.root).filename().string(), options.root, root->size);
        return result;
    }
    walk_breadth_first(options.root, filter, [&](const std::string& rel, const fs::DirEntry& entry) {
        if (entry.kind == fs::Kind::directory) return true;
        if (!matches_any_or_none(includes, rel)) return true;
        const std::string path = join_root(options.root, rel);
        std::uint64_t size = entry.size;
        if (entry.kind != fs::Kind::file) {
            // A link or a special file: judge what it leads to.
            if (options.link_allowed && !options.link_allowed(path)) return true;
            auto target = fs::stat(path);
            if (!target || target->kind != fs::Kind::file) return true;
            size = target->size;
        }
        return scan(rel, path, size);
    });
    return result;
}

}  // namespace vesko::tool
