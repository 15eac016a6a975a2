#include "tools/tree_walk.hpp"

#include <deque>

namespace vesko::tool {

std::string join_root(std::string_view root, std::string_view rel) {
    std::string out(root);
    if (rel.empty()) return out;
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
    out.append(rel);
    return out;
}

void walk_breadth_first(const std::string& root, const TreeWalkFilter& filter,
                        const std::function<bool(const std::string&, const fs::DirEntry&)>& visit) {
    std::deque<std::string> queue;
    queue.emplace_back();
    while (!queue.empty()) {
        std::string dir = std::move(queue.front());
        queue.pop_front();
        auto listing = fs::readdir(join_root(root, dir));
        if (!listing) continue;
        for (const fs::DirEntry& entry : *listing) {
            if (filter.skip_hidden && !entry.name.empty() && entry.name[0] == '.') continue;
            std::string rel = dir.empty() ? entry.name : dir + "/" + entry.name;
            const bool is_dir = entry.kind == fs::Kind::directory;
            if (is_dir && !filter.skip_dir_names.empty()) {
                bool skipped = false;
                for (const auto& name : filter.skip_dir_names) skipped = skipped || name == entry.name;
                if (skipped) continue;
            }
            if (filter.gitignore && !filter.gitignore->empty() && filter.gitignore->ignored(rel, is_dir)) continue;
            if (filter.excludes) {
                bool excluded = false;
                for (const auto& glob : *filter.excludes) {
                    if (glob.matches(rel)) {
                        excluded = true;
                        break;
                    }
                }
                if (excluded) continue;
            }
            if (!visit(rel, entry)) return;
            if (is_dir) queue.push_back(std::move(rel));
        }
    }
}

}  // namespace vesko::tool
