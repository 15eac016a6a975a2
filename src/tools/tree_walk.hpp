// The breadth-first directory walk shared by glob_search and grep: a queue
// of relative directory paths starting at the root, each directory listed in
// name order, hidden, ignored and excluded entries skipped and never
// entered. Directories that cannot be listed are passed over silently.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "tools/glob.hpp"

namespace vesko::tool {

struct TreeWalkFilter {
    bool skip_hidden = false;
    const GitignoreMatcher* gitignore = nullptr;  // may be null
    const std::vector<CompiledGlob>* excludes = nullptr;  // may be null
    // Directory names never listed nor entered (".git" for the file index).
    std::vector<std::string> skip_dir_names;
};

// `root` joined with a relative path ("/" left out when root already ends in
// "/" or "\"); the root itself for an empty relative path.
std::string join_root(std::string_view root, std::string_view rel);

// Calls `visit` (relative path, entry) for every entry that passes the
// filter, breadth first; `visit` returns false to end the walk. Directories
// (by the listing's kind; links never count) are queued after their visit.
void walk_breadth_first(const std::string& root, const TreeWalkFilter& filter,
                        const std::function<bool(const std::string&, const fs::DirEntry&)>& visit);

}  // namespace vesko::tool
