// The project file index: what one walk lists, and the three search modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "run_command.hpp"
#include "temp_dir.hpp"
#include "tools/file_index.hpp"
#include "tools/fuzzy_rank.hpp"

namespace vesko::fileindex {
namespace {

using vesko::testing::TempDir;
using vesko::testing::write_text;

// Reduces matches to their paths in the order search returned them, which the walk-order and
// max_results checks compare.
std::vector<std::string> paths(const std::vector<Match>& matches) {
    std::vector<std::string> out;
    for (const Match& m : matches) out.push_back(m.path);
    return out;
}

// Set form for cases where only membership matters, not ranking or walk order.
std::set<std::string> path_set(const std::vector<Match>& matches) {
    const auto v = paths(matches);
    return {v.begin(), v.end()};
}

TEST(FileIndexWalk, SkipListAndRootGitignore) {
    TempDir dir;
    // The tree mixes skipped directory names with near misses. "Build" differs only in case and
    // "lib/build" is a file, and both stay. build, node_modules, lib/.venv and docs/out are
    // dropped with everything under them.
    for (const char* rel : {"src/a.c", "build/x.o", "node_modules/m/i.js", "debug.log", "Build/kept.c",
                            "lib/build", "lib/.venv/v.py", "docs/out/o.md", "sub/.gitignore", "sub/y.tmp"})
        write_text(dir / rel, "x");
    // The root rule drops debug.log, while the .gitignore files themselves stay in the listing.
    write_text(dir / ".gitignore", "*.log\n");
    write_text(dir / "sub/.gitignore", "*.tmp\n");  // only the root's file is read
    std::filesystem::create_symlink(dir / "src", dir / "link");

    Index index;
    // build returns how many entries it recorded, which must equal size().
    const std::uint64_t count = index.build(dir.str(), kEntryLimit);
    EXPECT_EQ(count, index.size());
    // include_dirs adds directories to the results, and the large max_results lifts the default
    // cap, so the empty query lists the whole index.
    SearchOptions all;
    all.include_dirs = true;
    all.max_results = 1000;
    EXPECT_EQ(path_set(index.search("", all)),
              (std::set<std::string>{".gitignore", "src", "src/a.c", "Build", "Build/kept.c", "lib", "lib/build",
                                     "docs", "sub", "sub/.gitignore", "sub/y.tmp", "link"}));
    for (const Match& m : index.search("", all)) {
        EXPECT_EQ(m.is_dir, m.path == "src" || m.path == "Build" || m.path == "lib" || m.path == "docs" ||
                                m.path == "sub")
            << m.path;  // a link to a directory is listed, never entered
    }
    EXPECT_EQ(index.root(), dir.str());

    // With a limit of 3 the walk stops after three entries and reports exactly 3.
    Index capped;
    EXPECT_EQ(capped.build(dir.str(), 3), 3u);
    EXPECT_EQ(capped.size(), 3u);
}

TEST(FileIndexSearch, FuzzyGlobListingAndFilters) {
    TempDir dir;
    for (const char* rel : {"main.c", "a.cpp", "B.C", "src/main.c", "docs/domain.md", "src/x{y}.txt"})
        write_text(dir / rel, "x");
    Index index;
    index.build(dir.str(), kEntryLimit);

    SearchOptions names;
    names.names_only = true;
    // names_only matches the last path component, so the hits are the two main.c files and
    // docs/domain.md. In domain.md the letters m, a, i, n appear only spread out, so it scores
    // below an exact name.
    const auto fuzzy = index.search("main", names);
    ASSERT_EQ(fuzzy.size(), 3u);
    EXPECT_EQ(fuzzy[0].name, "main.c");
    EXPECT_EQ(fuzzy[2].path, "docs/domain.md");  // subsequence m-a-i-n, ranked last
    EXPECT_GT(fuzzy[0].score, fuzzy[2].score);

    struct Case {
        const char* name;
        const char* query;
        SearchOptions options;
        std::set<std::string> expected;
    };
    // The extension is given without a dot and in upper case; it still matches both ".c" and ".C".
    SearchOptions ext_c;
    ext_c.ext = "C";
    SearchOptions ext_dirs = ext_c;
    // Directories bypass the extension filter, so with include_dirs src and docs join the .c
    // files.
    ext_dirs.include_dirs = true;
    // A query with *, ? or [ is a glob, and without names_only it is matched against the whole
    // path. "x{y}" holds none of those, so it is an ordinary query that still finds src/x{y}.txt.
    const Case cases[] = {
        {"glob does not cross /", "*.c", {}, {"main.c"}},
        {"glob on names reaches every level", "*.c", names, {"main.c", "src/main.c"}},
        {"glob is case-sensitive", "*.C", names, {"B.C"}},
        {"extension ignores case", "", ext_c, {"main.c", "B.C", "src/main.c"}},
        {"directories pass the extension filter", "", ext_dirs, {"main.c", "B.C", "src/main.c", "src", "docs"}},
        {"braces alone are no glob", "x{y}", {}, {"src/x{y}.txt"}},
    };
    for (const Case& c : cases) EXPECT_EQ(path_set(index.search(c.query, c.options)), c.expected) << c.name;

    // Zero and negative caps fall back to the default, which exceeds these six files. A cap of 2
    // keeps the first two entries of the walk-order listing.
    SearchOptions zero;
    zero.max_results = 0;
    SearchOptions negative;
    negative.max_results = -5;
    SearchOptions two;
    two.max_results = 2;
    EXPECT_EQ(index.search("", zero).size(), 6u);  // below 1 means 200
    EXPECT_EQ(index.search("", negative).size(), 6u);
    const auto listing = paths(index.search("", {}));  // walk order
    ASSERT_EQ(listing.size(), 6u);
    EXPECT_EQ(paths(index.search("", two)), std::vector<std::string>(listing.begin(), listing.begin() + 2));
    // find_files builds its own index over the root and must return the same ordered paths as
    // searching one built here.
    EXPECT_EQ(paths(find_files(dir.str(), "*.c", names)), paths(index.search("*.c", names)));
}

TEST(FileIndexSearch, ExtensionNormalisationAndGlobTest) {
    // normalize_ext lowercases and adds a leading dot when missing, and leaves an empty extension
    // empty. Only "[", "?" and "*" make a glob; "]" and braces alone do not.
    EXPECT_EQ(normalize_ext(""), "");
    EXPECT_EQ(normalize_ext("CPP"), ".cpp");
    EXPECT_EQ(normalize_ext(".Cpp"), ".cpp");
    EXPECT_TRUE(has_glob_chars("a[b"));
    EXPECT_TRUE(has_glob_chars("?"));
    EXPECT_FALSE(has_glob_chars("a]{b}"));
}

// The set of fuzzy matches is the set of case-insensitive subsequence
// matches, which fzf's filter mode computes independently (its scores and
// order differ, so only the sets are compared), over this project's paths.
TEST(FuzzyRankOracle, MatchSetsAgreeWithFzfFilter) {
    // A missing fzf fails the test rather than skipping it.
    ASSERT_TRUE(vesko::testing::have_program("fzf")) << "fzf is missing: run scripts/setup.sh";
    Index index;
    // VESKO_TEST_SOURCE_DIR is supplied by the build; this project's own sources give a large,
    // real set of paths.
    index.build(std::string(VESKO_TEST_SOURCE_DIR) + "/src", kEntryLimit);
    std::vector<std::string> candidates;
    for (const auto& e : index.entries())
        if (!e.is_dir) candidates.push_back(e.path);
    ASSERT_GT(candidates.size(), 200u);
    TempDir dir;
    std::string list;
    for (const auto& c : candidates) list += c + "\n";
    write_text(dir / "paths.txt", list);
    std::vector<std::string_view> views(candidates.begin(), candidates.end());
    for (const std::string query : {"fidx", "BrkCpp", "rmode/sh", "test", "q_", "zzqx"}) {
        std::set<std::string> ours;
        // m.index points back into candidates, whose order views mirrors.
        for (const auto& m : vesko::tool::fuzzy_rank(query, views, -1000000)) ours.insert(candidates[m.index]);
        // fzf in filter mode prints every matching line without interaction, and -i makes matching
        // case-insensitive. Status 1 means no match, which "zzqx" expects; 2 is an error.
        const auto fzf = vesko::testing::run_command("fzf -i --filter=" + vesko::testing::sh_quote(query) + " < " +
                                                     vesko::testing::sh_quote((dir / "paths.txt").string()));
        ASSERT_NE(fzf.status, 2) << "fzf failed for " << query;
        std::set<std::string> theirs;
        std::size_t start = 0;
        // When the last line lacks a newline, find returns npos, substr takes the rest and start
        // jumps to the end, ending the loop.
        while (start < fzf.out.size()) {
            const std::size_t end = fzf.out.find('\n', start);
            theirs.insert(fzf.out.substr(start, end - start));
            start = end == std::string::npos ? fzf.out.size() : end + 1;
        }
        EXPECT_EQ(ours, theirs) << query;
        // Every query except "zzqx" must hit something, so agreement cannot come from two empty
        // sets.
        if (query != "zzqx") EXPECT_FALSE(ours.empty()) << query;
    }
}

}  // namespace
}  // namespace vesko::fileindex
