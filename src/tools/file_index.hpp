// The project file index: the relative paths of the files and directories
// under a root, built by one walk and searched in memory. The walk honours
// the root's own .gitignore (only that one file) and never enters the
// well-known tool and build directories of kSkippedDirNames; symbolic links
// are listed but never entered. A search ranks entries fuzzily by default,
// matches them as a glob when the query holds "*", "?" or "[", and lists
// them in walk order for an empty query.
//
// Users: the find_files tool (keeps its index between calls), the --find
// command (find_files below), the one-shot runner and the retrieval broker's
// file-index provider. All of them build with a limit of 300000 entries.
//
// build replaces the content; search only reads it, so several searches may
// run at once on a built index, never during a build of the same index. The
// owner serialises the two (the dispatcher's exclusive tool lock does).
// Nothing here throws for file-system conditions: an unreadable .gitignore
// means no rules, a directory that cannot be listed adds nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::fileindex {

// Directory names never entered, compared exactly (case-sensitive). Only
// directories are matched against them: a file named "build" is listed.
inline constexpr std::array<std::string_view, 16> kSkippedDirNames = {
    ".git", ".hg", ".svn", "node_modules", "build", "out", "dist", "target",
    ".venv", "venv", "__pycache__", ".cache", ".idea", ".vs", "vcpkg_installed", ".gradle"};

struct SearchOptions {
    bool include_dirs = false;       // also return directories
    std::string ext;                 // extension filter (see normalize_ext); empty: none; directories pass it
    std::int32_t max_results = 200;  // below 1 means 200
    bool names_only = false;         // match the leaf name instead of the relative path
};

struct Match {
    std::string path;  // relative to the root, "/"-joined
    std::string name;  // the last component
    bool is_dir = false;
    std::uint64_t size = 0;  // bytes as listed; 0 for directories and when the listing gave none
    std::int32_t score = 0;  // the fuzzy score; 0 for glob and listing results
};

class Index {
public:
    struct Entry {
        std::string path;
        std::uint32_t name_offset = 0;  // where the last component starts in `path`
        bool is_dir = false;
        std::uint64_t size = 0;
        std::string_view name() const noexcept { return std::string_view(path).substr(name_offset); }
    };

    // Replaces the root and the entries with a walk of `root` that keeps at
    // most `entry_limit` entries; returns their number.
    std::uint64_t build(const std::string& root, std::uint64_t entry_limit);

    // At most max_results matches (see SearchOptions).
    std::vector<Match> search(std::string_view query, const SearchOptions& options) const;

    const std::string& root() const noexcept { return root_; }
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::string root_;
    std::vector<Entry> entries_;
};

// The entry limit of every caller.
inline constexpr std::uint64_t kEntryLimit = 300000;

// Builds a temporary index of `root` (limit kEntryLimit) and searches it.
std::vector<Match> find_files(const std::string& root, std::string_view query, const SearchOptions& options);

// True when the query holds "*", "?" or "[".
bool has_glob_chars(std::string_view query) noexcept;

// "" for ""; otherwise the extension lower-cased (ASCII) with a leading "."
// ("CPP" and ".Cpp" both give ".cpp").
std::string normalize_ext(std::string_view ext);

}  // namespace vesko::fileindex
