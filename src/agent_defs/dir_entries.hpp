// The entries of one folder of agent files, sorted by path. A folder that
// does not exist or cannot be opened has none; an error part-way through the
// listing throws std::filesystem::filesystem_error, so a caller never works
// from half a listing. And the test whether a file of the project's own
// folders really lies in the project once links are followed.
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

// `file` lies below `root`, both resolved through links as far as they exist
// (an empty root is the current folder). The project's skill and memory files
// come with the project (a cloned repository, say): one that is a link out of
// it (to a key in the user's home) is not read into a prompt, which would hand
// the model a file its read tools may not read without asking.
inline bool resolves_inside(const std::filesystem::path& file, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path f = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (ec) return false;
    const fs::path r = fs::weakly_canonical(fs::absolute(root.empty() ? fs::path(".") : root, ec), ec);
    if (ec) return false;
    const fs::path rel = f.lexically_relative(r);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace vesko::agent_defs
