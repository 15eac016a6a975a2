/*
 * Provides the non-template helpers of the ordered directory walk: joining a root with a relative
 * path, choosing the thread count, listing one directory through the filter, and running a body on
 * several threads. list_filtered sorts a directory's records and filters them into WalkEntry
 * values whose kinds come from those records. run_on_threads keeps the caller as one of the
 * workers.
 */
#include "tools/tree_walk.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "base/env_int.hpp"
#include "os/files.hpp"
#include "os/system_info.hpp"
#include "platform/thread_start.hpp"

namespace vesko::tool {
namespace {

// Any type other than the three known ones maps to other.
fs::Kind kind_of(os::FileType type) {
    switch (type) {
        case os::FileType::regular: return fs::Kind::file;
        case os::FileType::directory: return fs::Kind::directory;
        case os::FileType::symlink: return fs::Kind::symlink;
        case os::FileType::other: break;
    }
    return fs::Kind::other;
}

}  // namespace

std::string join_root(std::string_view root, std::string_view rel) {
    std::string out(root);
    if (rel.empty()) return out;
    // A separator is added only when the root is non-empty and lacks one: "src" and "a.txt" give
    // "src/a.txt", "src/" gives the same, and an empty root gives "a.txt".
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
    out.append(rel);
    return out;
}

std::size_t search_threads() {
    constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
    // The static is set once per process, so later changes to the variable are not seen; the
    // minimum int64 marks it as unset.
    static const std::int64_t chosen = env_int_cached(env_int_cache(), "VESKO_SEARCH_THREADS", kUnset);
    // A set value is clamped: 0 or a negative value gives 1 thread, and 100 gives 64.
    if (chosen != kUnset) return static_cast<std::size_t>(std::clamp<std::int64_t>(chosen, 1, 64));
    // Threads beyond the processors that are free only take turns on the busy
    // ones (and share their caches), which makes a walk slower, not faster.
    return std::min<std::size_t>(os::idle_cpus(), 64);
}

bool list_filtered(const std::string& root, const std::string& rel, const TreeWalkFilter& filter,
                   std::vector<WalkEntry>& out) {
    std::vector<os::DirKindItem> items;
    if (os::list_directory_kinds(join_root(root, rel), items) != 0) return false;
    // std::string compares with char_traits<char>, which orders bytes as unsigned.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // Empty matchers are treated like absent ones, so no per-entry matching is done.
    const bool check_ignore = filter.gitignore && !filter.gitignore->empty();
    const bool check_excludes = filter.excludes && !filter.excludes->empty();
    out.reserve(items.size());
    for (os::DirKindItem& item : items) {
        const std::string& name = item.name;
        if (filter.skip_hidden && !name.empty() && name[0] == '.') continue;
        const fs::Kind kind = kind_of(item.type);
        const bool is_dir = kind == fs::Kind::directory;
        if (is_dir && std::find(filter.skip_dir_names.begin(), filter.skip_dir_names.end(), name) !=
                          filter.skip_dir_names.end())
            continue;
        WalkEntry entry;
        entry.kind = kind;
        // Top-level entries use the bare name with name_offset 0; below that, "a/b" plus "c" gives
        // rel "a/b/c" with name_offset 4.
        if (rel.empty()) {
            entry.rel = std::move(item.name);
        } else {
            entry.rel.reserve(rel.size() + 1 + name.size());
            entry.rel.append(rel).append(1, '/').append(name);
            entry.name_offset = rel.size() + 1;
        }
        // Ignore and exclude rules match the full relative path, after the checks that need only
        // the name.
        if (check_ignore && filter.gitignore->ignored(entry.rel, is_dir)) continue;
        if (check_excludes && std::any_of(filter.excludes->begin(), filter.excludes->end(),
                                          [&](const CompiledGlob& glob) { return glob.matches(entry.rel); }))
            continue;
        out.push_back(std::move(entry));
    }
    return true;
}

void run_on_threads(std::size_t count, const char* name, const std::function<void()>& body) {
    std::vector<std::thread> helpers;
    // The count starts at 1 because the calling thread is worker 0.
    for (std::size_t i = 1; i < count; ++i) {
        try {
            helpers.push_back(spawn_worker_thread(std::string(name) + "." + std::to_string(i), body));
        } catch (const std::system_error&) {
            break;  // the threads started so far share the work
        }
    }
    // The caller runs the body too and then joins every helper, so it returns only after all of
    // them have finished.
    body();
    for (auto& thread : helpers) thread.join();
}

}  // namespace vesko::tool
