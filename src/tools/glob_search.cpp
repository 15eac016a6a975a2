/*
 * Lists the entries under a root whose relative paths pass the include globs, with hidden,
 * gitignore and exclude rules applied by the walk's filter. The options are compiled once; the
 * walk then calls work for each entry to build an optional match, and commit to append those
 * matches in walk order, stopping once the cap is reached.
 */
#include "tools/glob_search.hpp"

#include <functional>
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
    // An empty include list lets every entry through matches_any_or_none.
    std::vector<CompiledGlob> includes(options.patterns.begin(), options.patterns.end());
    std::vector<CompiledGlob> excludes(options.exclude_patterns.begin(), options.exclude_patterns.end());

    TreeWalkFilter filter;
    filter.skip_hidden = options.skip_hidden;
    filter.gitignore = rules ? &*rules : nullptr;
    filter.excludes = &excludes;

    // A zero or negative max_results gives 0, which commit treats as no cap; with 2, commit
    // returns false after the second result.
    const auto cap = static_cast<std::size_t>(options.max_results > 0 ? options.max_results : 0);
    std::vector<GlobMatch> results;
    // A result's size and time come from a status query of that entry alone
    // (a link's time is its target's; its size is 0).
    using Found = std::optional<GlobMatch>;
    const std::function<void(const WalkEntry&, Found&)> work = [&](const WalkEntry& entry, Found& found) {
        const bool is_dir = entry.kind == fs::Kind::directory;
        if (is_dir && !options.include_dirs) return;
        if (!matches_any_or_none(includes, entry.rel)) return;
        GlobMatch match{entry.rel, 0, 0, is_dir};
        // A failed status query still reports the entry, with its size and time left at 0.
        if (auto st = fs::stat(join_root(options.root, entry.rel))) {
            if (entry.kind == fs::Kind::file) match.size = st->size;
            match.mtime = st->mtime_ns;
        }
        found = std::move(match);
    };
    const std::function<bool(const WalkEntry&, Found&)> commit = [&](const WalkEntry&, Found& found) {
        if (!found) return true;
        results.push_back(std::move(*found));
        return cap == 0 || results.size() < cap;
    };
    walk_ordered<Found>(options.root, filter, 0, work, commit);
    return results;
}

}  // namespace vesko::tool
