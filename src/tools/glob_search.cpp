#include "tools/glob_search.hpp"

#include <optional>

#include "platform/fs.hpp"
#include "tools/glob.hpp"
#include "tools/tree_walk.hpp"

namespace vesko::tool {

Expected<std::vector<GlobMatch>, std::uint8_t> glob_search(const GlobSearchOptions& options) {
    if (options.root.empty()) return unexpected(std::uint8_t{3});
    if (!fs::exists(options.root)) return unexpected(std::uint8_t{1});

    std::optional<GitignoreMatcher> rules;
    if (!options.gitignore.empty()) rules.emplace(parse_gitignore(options.gitignore));
    std::vector<CompiledGlob> includes(options.patterns.begin(), options.patterns.end());
    std::vector<CompiledGlob> excludes(options.exclude_patterns.begin(), options.exclude_patterns.end());

    TreeWalkFilter filter;
    filter.skip_hidden = options.skip_hidden;
    filter.gitignore = rules ? &*rules : nullptr;
    filter.excludes = &excludes;

    std::vector<GlobMatch> results;
    walk_breadth_first(options.root, filter, [&](const std::string& rel, const fs::DirEntry& entry) {
        const bool is_dir = entry.kind == fs::Kind::directory;
        if (!matches_any_or_none(includes, rel)) return true;
        if (!is_dir || options.include_dirs) {
            results.push_back(GlobMatch{rel, entry.kind == fs::Kind::file ? entry.size : 0, entry.mtime_ns, is_dir});
            if (options.max_results > 0 && results.size() >= static_cast<std::size_t>(options.max_results))
                return false;
        }
        return true;
    });
    return results;
}

}  // namespace vesko::tool
