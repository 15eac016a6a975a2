// The search behind the grep tool: every line of every text file under a
// root that contains a literal (optionally with ASCII case folded) or
// matches an RE2 expression, breadth first, up to a cap.
//
// Only regular files are searched, links followed: the size limit is judged
// on the file a link points to, and FIFOs, devices and links to them are
// never opened (they would block the walk or bypass the limit). Files whose
// first 8 KiB hold a NUL byte count as binary and are skipped.
//
// Files are read and searched on several threads (tree_walk.hpp); the
// results are those of a serial walk, in its order, the cap included.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace vesko::tool {

struct GrepOptions {
    std::string root;  // a folder to walk, or one file to search alone
    std::string pattern;  // must not be empty
    bool is_regex = false;
    bool ignore_case = false;
    std::vector<std::string> include_patterns;  // non-empty: files must match one
    std::vector<std::string> exclude_patterns;  // entries skipped and not entered
    std::string gitignore;                      // rule text; empty: none
    bool skip_hidden = false;
    bool files_only = false;
    std::int32_t max_results = 0;         // 0 or negative: no cap
    std::int64_t max_file_bytes = 0;      // 0 or negative: no limit
    std::int32_t max_chars_per_line = 0;  // UTF-16 units; 0 or negative: no cut
    // For an entry that is a link: whether the file at this path (the root
    // joined with the entry) may be read, by the read tools' rule for paths,
    // so a link cannot bring in a file outside the allowed folders. Empty:
    // every link to a regular file is followed. Called from the search's
    // worker threads, one call at a time.
    std::function<bool(const std::string& path)> link_allowed;
};

struct GrepMatch {
    std::string path;       // relative to root, "/"-joined
    std::int32_t line = 0;  // from 1; 0 in files-only results
    std::string text;       // the line without its end, possibly cut
};

struct GrepResult {
    std::vector<GrepMatch> matches;
    std::int32_t files_scanned = 0;
    std::int32_t files_matched = 0;
    bool truncated = false;
};

// Error codes: 3 empty root or pattern, or an expression that does not
// compile; 1 nothing at root.
Expected<GrepResult, std::uint8_t> grep(const GrepOptions& options);

// UTF-16 code units of a UTF-8 text, and its longest prefix of whole
// characters within `limit` units (lead byte < 0xC0: 1 byte 1 unit; < 0xE0:
// 2 bytes 1 unit; < 0xF0: 3 bytes 1 unit; else 4 bytes 2 units).
std::size_t utf16_length(std::string_view text);
std::string_view utf16_prefix(std::string_view text, std::size_t limit);

}  // namespace vesko::tool
