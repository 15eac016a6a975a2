// The entries of one folder of agent files, sorted by path. A folder that
// does not exist or cannot be opened has none; an error part-way through the
// listing throws std::filesystem::filesystem_error, so a caller never works
// from half a listing.
#pragma once

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vesko::agent_defs {

inline std::vector<std::filesystem::path> sorted_dir_entries(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> entries;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return entries;
    fs::directory_iterator it(dir, ec);
    if (ec) return entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("directory_iterator::operator++", dir, ec);
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace vesko::agent_defs
