// The project file index behind find_files: the relative paths of the files
// and directories under a root (honouring the root's .gitignore, leaving out
// .git and .hg), built once and searched in memory by fuzzy ranking or, for
// a query holding "*", "?" or "[", by glob.
//
// build replaces the content; search only reads it. The owner serialises
// build against searches (the dispatcher's exclusive tool lock does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::fileindex {

struct SearchOptions {
    bool include_dirs = false;
    std::string ext;               // files ending in it (ASCII case ignored); empty: all
    std::int32_t max_results = 200;  // below 1 means 200
    bool names_only = false;       // match the leaf name instead of the path
};

struct Hit {
    std::string path;  // relative, "/"-joined
    std::string name;  // the leaf name
    bool is_dir = false;
};

class Index {
public:
    // Walks `root` breadth first and keeps up to `file_limit` entries.
    void build(const std::string& root, std::size_t file_limit);

    std::vector<Hit> search(std::string_view query, const SearchOptions& options) const;

    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::string path;
        std::uint32_t name_offset = 0;
        bool is_dir = false;
    };
    std::vector<Entry> entries_;
};

}  // namespace vesko::fileindex
