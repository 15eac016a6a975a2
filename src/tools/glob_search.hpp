// The walk behind the glob_search tool: every entry under a root whose
// relative path matches one of the include patterns, breadth first and by
// name within a directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/expected.hpp"

namespace vesko::tool {

struct GlobSearchOptions {
    std::string root;
    std::vector<std::string> patterns;          // empty: every entry
    std::vector<std::string> exclude_patterns;  // matching entries dropped, not entered
    std::int32_t max_results = 0;               // 0 or negative: no cap
    std::string gitignore;                      // rule text; empty: none
    bool skip_hidden = false;
    bool include_dirs = false;
};

struct GlobMatch {
    std::string path;  // relative to root, "/"-joined
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool is_dir = false;
};

// Error codes: 3 empty root, 1 nothing at root.
Expected<std::vector<GlobMatch>, std::uint8_t> glob_search(const GlobSearchOptions& options);

}  // namespace vesko::tool
