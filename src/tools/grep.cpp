#include "tools/grep.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/path_text.hpp"
#include "os/files.hpp"
#include "os/thread.hpp"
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

unsigned char fold_byte(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
unsigned char unfold_byte(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// Line feeds in [p, p + n). With SSE2, each byte lane of an accumulator
// counts the line feeds it saw (a compare gives -1 per hit) for up to 255
// blocks, and the lanes are then summed at once.
std::size_t count_newlines(const char* p, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        __m128i lanes = zero;
        const std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
        for (std::size_t b = 0; b < blocks; ++b, i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, nl));
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

// Finds a literal in a text, exactly or with ASCII letters folded on both
// sides, without a folded copy of the text: blocks of 16 candidate start
// positions are tested at once on the needle's first and last byte (each in
// both cases when folding), and only the positions where both agree are
// compared whole.
class LiteralFinder {
public:
    LiteralFinder(std::string_view needle, bool fold_case) : needle_(needle), fold_(fold_case) {
        if (needle_.empty()) return;
        const auto first = static_cast<unsigned char>(needle_.front());
        const auto last = static_cast<unsigned char>(needle_.back());
        first_[0] = fold_ ? fold_byte(first) : first;
        first_[1] = fold_ ? unfold_byte(first_[0]) : first;
        last_[0] = fold_ ? fold_byte(last) : last;
        last_[1] = fold_ ? unfold_byte(last_[0]) : last;
    }

    // The first position at or after `from` where the needle starts; npos
    // when there is none.
    std::size_t find(std::string_view text, std::size_t from) const {
        const std::size_t n = needle_.size();
        if (n == 0 || text.size() < n) return std::string_view::npos;
        if (!fold_) {
            if (n == 1) {
                if (from >= text.size()) return std::string_view::npos;
                const void* hit = std::memchr(text.data() + from, needle_[0], text.size() - from);
                return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
                           : std::string_view::npos;
            }
        }
        const char* data = text.data();
        const std::size_t end = text.size() - n + 1;  // one past the last possible start
        std::size_t i = from;
#if defined(__SSE2__)
        const __m128i f0 = _mm_set1_epi8(static_cast<char>(first_[0]));
        const __m128i f1 = _mm_set1_epi8(static_cast<char>(first_[1]));
        const __m128i l0 = _mm_set1_epi8(static_cast<char>(last_[0]));
        const __m128i l1 = _mm_set1_epi8(static_cast<char>(last_[1]));
        for (; i + 16 <= end; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + n - 1));
            __m128i hit_a = _mm_cmpeq_epi8(a, f0);
            __m128i hit_b = _mm_cmpeq_epi8(b, l0);
            if (fold_) {
                hit_a = _mm_or_si128(hit_a, _mm_cmpeq_epi8(a, f1));
                hit_b = _mm_or_si128(hit_b, _mm_cmpeq_epi8(b, l1));
            }
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(hit_a, hit_b)));
            while (mask != 0) {
                const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
                if (equal_at(data + at)) return at;
                mask &= mask - 1;
            }
        }
#endif
        for (; i < end; ++i) {
            const auto a = static_cast<unsigned char>(data[i]);
            const auto b = static_cast<unsigned char>(data[i + n - 1]);
            if ((a == first_[0] || a == first_[1]) && (b == last_[0] || b == last_[1]) && equal_at(data + i))
                return i;
        }
        return std::string_view::npos;
    }

private:
    bool equal_at(const char* at) const {
        if (!fold_) return std::memcmp(at, needle_.data(), needle_.size()) == 0;
        for (std::size_t k = 0; k < needle_.size(); ++k)
            if (fold_byte(static_cast<unsigned char>(at[k])) != fold_byte(static_cast<unsigned char>(needle_[k])))
                return false;
        return true;
    }

    std::string_view needle_;
    bool fold_;
    unsigned char first_[2] = {0, 0};
    unsigned char last_[2] = {0, 0};
};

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

// A text that every match of the expression holds, ASCII letters compared
// in either case; empty when none is known. RE2's prefilter gives the
// candidate texts (lower-cased); one is required when the filter fails
// without it and every other present. Only plain ASCII is trusted here: an
// expression with other bytes or \x escapes gets none (a character such as
// U+212A lower-cases to an ASCII letter), and under case folding no text
// holding "k" or "s" (which fold with U+212A and U+017F).
std::string required_literal(const std::string& pattern, const RE2::Options& options) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (static_cast<unsigned char>(pattern[i]) >= 0x80) return {};
        if (pattern[i] == '\\' && i + 1 < pattern.size() && (pattern[i + 1] == 'x' || pattern[i + 1] == 'C')) return {};
    }
    const bool folding = !options.case_sensitive() || pattern.find("(?") != std::string::npos;
    re2::FilteredRE2 filter(3);
    int id = 0;
    if (filter.Add(pattern, options, &id) != RE2::NoError) return {};
    std::vector<std::string> atoms;
    filter.Compile(&atoms);
    std::string best;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const std::string& atom = atoms[i];
        if (atom.size() <= best.size() || atom.find('\n') != std::string::npos) continue;
        if (std::any_of(atom.begin(), atom.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            continue;
        if (folding && atom.find_first_of("ks") != std::string::npos) continue;
        std::vector<int> others;
        for (std::size_t j = 0; j < atoms.size(); ++j)
            if (j != i) others.push_back(static_cast<int>(j));
        std::vector<int> potential;
        filter.AllPotentials(others, &potential);
        if (potential.empty()) best = atom;
    }
    return best;
}

// One line of a file: [begin, end) without its line end.
struct Line {
    std::size_t begin;
    std::size_t end;  // before "\n", and before one "\r" right ahead of it
    std::size_t next; // where the following line starts
};

// Where the line holding `pos` starts: after the last "\n" before it.
std::size_t line_start(std::string_view text, std::size_t pos) {
    if (pos == 0) return 0;
#if defined(__GLIBC__)
    const void* nl = memrchr(text.data(), '\n', pos);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
#else
    const std::size_t nl = text.rfind('\n', pos - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
#endif
}

Line line_at(std::string_view text, std::size_t pos) {
    const std::size_t begin = line_start(text, pos);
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
            required_ = required_literal(options_.pattern, re_options);
            if (!required_.empty()) required_finder_.emplace(required_, true);
        } else {
            literal_.emplace(options_.pattern, options_.ignore_case);
        }
        return true;
    }

    // Calls `on_line` (line number, line text) for each matching line in
    // order until it returns false; the text's first line has the number
    // `first_line`. False when `on_line` ended it. Safe to call from several
    // threads at once.
    template <typename OnLine>
    bool search(std::string_view text, std::int32_t first_line, OnLine&& on_line) const {
        bool ended = false;
        auto each = [&](std::int32_t number, std::string_view line) {
            if (on_line(number, line)) return true;
            ended = true;
            return false;
        };
        if (options_.is_regex) {
            search_regex(text, first_line, each);
        } else {
            search_literal(text, first_line, each);
        }
        return !ended;
    }

private:
    // Line numbers are counted incrementally from the last reported line.
    struct Counter {
        std::string_view text;
        std::size_t pos = 0;
        std::int32_t line = 1;
        std::int32_t at(std::size_t begin) {
            line += static_cast<std::int32_t>(count_newlines(text.data() + pos, begin - pos));
            pos = begin;
            return line;
        }
    };

    template <typename OnLine>
    void search_literal(std::string_view text, std::int32_t first_line, OnLine& on_line) const {
        const std::string_view needle = options_.pattern;
        if (needle.find('\n') != std::string_view::npos) return;  // no line holds a line feed
        Counter counter{text, 0, first_line};
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t at = literal_->find(text, pos);
            if (at == std::string_view::npos) return;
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
    void search_regex(std::string_view text, std::int32_t first_line, OnLine& on_line) const {
        if (required_finder_) {
            // Only lines that hold the required text can match.
            Counter counter{text, 0, first_line};
            std::size_t pos = 0;
            while (pos < text.size()) {
                const std::size_t at = required_finder_->find(text, pos);
                if (at == std::string_view::npos) return;
                Line line = line_at(text, at);
                std::string_view body = text.substr(line.begin, line.end - line.begin);
                if (RE2::PartialMatch(body, *line_re_)) {
                    if (!on_line(counter.at(line.begin), body)) return;
                }
                pos = line.next;
            }
            return;
        }
        const bool whole_buffer = buffer_re_ && text.find('\r') == std::string_view::npos;
        Counter counter{text, 0, first_line};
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
    std::optional<LiteralFinder> literal_;
    std::string required_;  // a text every match holds (ASCII letters in either case); empty: none known
    std::optional<LiteralFinder> required_finder_;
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

namespace {

// What one file contributes: worked out on any thread, taken in walk order.
struct FileHits {
    bool scanned = false;
    bool matched = false;
    std::vector<std::pair<std::int32_t, std::string>> lines;  // line number, text as shown
};

// The read buffer of the thread: kept between the files of a walk; the
// caller's own thread gives back a large one when the walk is over.
os::ReadBuffer& thread_read_buffer() { return os::thread_object<os::ReadBuffer>(); }
constexpr std::size_t kKeptBufferBytes = 1 << 20;
// Files of this size or more are read and searched in pieces of about this
// many bytes (whole lines), in a buffer of about twice that.
constexpr std::size_t kPieceBytes = 256 << 10;

}  // namespace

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
    const auto max_bytes = static_cast<std::uint64_t>(options.max_file_bytes > 0 ? options.max_file_bytes : 0);
    std::mutex link_mutex;  // the caller's link check runs on one thread at a time

    // Searches the file `rel` at `path` (any kind: only a regular file, or a
    // link to one, is read); at most `cap` lines are kept, no more can count.
    auto search_file = [&](const std::string& path, fs::Kind kind, FileHits& hits) {
        if (kind != fs::Kind::file) {
            // A link or a special file: judge what it leads to, without opening it.
            if (options.link_allowed) {
                std::lock_guard<std::mutex> lock(link_mutex);
                if (!options.link_allowed(path)) return;
            }
            auto target = fs::stat(path);
            if (!target || target->kind != fs::Kind::file) return;
        }
        auto on_line = [&](std::int32_t number, std::string_view line) {
            hits.matched = true;
            if (options.files_only) return false;
            std::string_view shown = line;
            if (max_chars > 0 && utf16_length(line) > max_chars) shown = utf16_prefix(line, max_chars);
            hits.lines.emplace_back(number, std::string(shown));
            return cap == 0 || hits.lines.size() < cap;
        };
        // A large file is searched a piece of whole lines at a time, so the
        // thread's buffer stays small and warm in the cache instead of
        // growing to the largest file (fresh pages to fault in and clear).
        struct Scan {
            const FileSearcher& searcher;
            decltype(on_line)& report;
            bool first = true;   // nothing looked at yet: the binary probe is due
            bool binary = false;
            bool ended = false;  // on_line ended the search
            std::int32_t line = 1;  // the number of the next piece's first line

            bool probe_binary(std::string_view text) {
                first = false;
                binary = !text.empty() && std::memchr(text.data(), 0, std::min(text.size(), kBinaryProbeBytes));
                return binary;
            }
            std::size_t take(std::string_view data) {
                if (first && probe_binary(data)) return os::kStopReading;
                const std::size_t upto = line_start(data, data.size());  // after the last line feed
                if (upto == 0) return 0;
                const std::string_view piece = data.substr(0, upto);
                if (!searcher.search(piece, line, report)) {
                    ended = true;
                    return os::kStopReading;
                }
                line += static_cast<std::int32_t>(count_newlines(piece.data(), piece.size()));
                return upto;
            }
        } scan{searcher, on_line};
        const std::function<std::size_t(std::string_view)> take = [&scan](std::string_view data) {
            return scan.take(data);
        };
        os::ReadBuffer& buffer = thread_read_buffer();
        const os::RegularRead read = os::read_regular_file(path, max_bytes, kPieceBytes, buffer, take);
        if (read != os::RegularRead::read || scan.binary) {
            hits = FileHits{};  // pieces taken before a failure or a growth past the limit count for nothing
            return;
        }
        if (!scan.ended) {
            const std::string_view rest = buffer.view();
            if (scan.first && scan.probe_binary(rest)) return;
            scan.searcher.search(rest, scan.line, on_line);
        }
        hits.scanned = true;
    };

    GrepResult result;
    // Takes one file's hits in walk order; false once the cap is reached.
    auto take = [&](const std::string& rel, FileHits& hits) {
        if (!hits.scanned) return true;
        ++result.files_scanned;
        if (!hits.matched) return true;
        for (auto& [number, text] : hits.lines) {
            result.matches.push_back(GrepMatch{rel, number, std::move(text)});
            if (cap > 0 && result.matches.size() >= cap) {
                result.truncated = true;
                break;
            }
        }
        ++result.files_matched;
        if (options.files_only) {
            result.matches.push_back(GrepMatch{rel, 0, {}});
            if (cap > 0 && result.matches.size() >= cap) result.truncated = true;
        }
        return !result.truncated;
    };

    // A root that is a file is that one file, searched whatever its name,
    // reported under its own name.
    if (auto root = fs::stat(options.root); root && root->kind == fs::Kind::file) {
        FileHits hits;
        search_file(options.root, fs::Kind::file, hits);
        take(vesko::path_utf8(vesko::utf8_path(options.root).filename()), hits);
    } else {
        const std::function<void(const WalkEntry&, FileHits&)> work = [&](const WalkEntry& entry, FileHits& hits) {
            if (entry.kind == fs::Kind::directory) return;
            if (!matches_any_or_none(includes, entry.rel)) return;
            search_file(join_root(options.root, entry.rel), entry.kind, hits);
        };
        const std::function<bool(const WalkEntry&, FileHits&)> commit = [&](const WalkEntry& entry, FileHits& hits) {
            return take(entry.rel, hits);
        };
        walk_ordered<FileHits>(options.root, filter, 8, work, commit);
    }
    if (thread_read_buffer().capacity() > kKeptBufferBytes) thread_read_buffer() = os::ReadBuffer();
    return result;
}

}  // namespace vesko::tool
