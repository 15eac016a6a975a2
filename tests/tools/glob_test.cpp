// Glob matching, brace expansion and gitignore rules: the byte-exact cases
// of the pattern language, hostile patterns that must finish fast, and the
// rules checked against git itself (check-ignore and ls-files).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "run_command.hpp"
#include "temp_dir.hpp"
#include "tools/file_index.hpp"
#include "tools/glob.hpp"
#include "tools/glob_search.hpp"

namespace vesko::tool {
namespace {

using vesko::testing::run_command;
using vesko::testing::sh_quote;

// One row: pattern, candidate text, and whether glob_match should accept the whole text.
struct GlobCase {
    const char* name;
    const char* pattern;
    const char* text;
    bool expected;
};

class GlobMatchTable : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatchTable, Matches) {
    const GlobCase& c = GetParam();
    EXPECT_EQ(glob_match(c.pattern, c.text), c.expected) << c.pattern << " vs " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlobMatchTable,
    ::testing::Values(
        GlobCase{"star_stays_in_segment", "*.cpp", "src/a.cpp", false},
        GlobCase{"double_star_top", "**/*.cpp", "a.cpp", true},
        GlobCase{"double_star_deep", "**/*.cpp", "src/x/a.cpp", true},
        GlobCase{"inner_double_star_none", "a/**/b", "a/b", true},
        GlobCase{"inner_double_star_many", "a/**/b", "a/x/y/b", true},
        GlobCase{"inner_double_star_no_boundary", "a/**/b", "a/xb", true},
        GlobCase{"leading_double_star_no_boundary", "**/foo", "xfoo", true},
        GlobCase{"trailing_double_star", "a/**", "a/b", true},
        GlobCase{"trailing_double_star_not_self", "a/**", "a", false},
        GlobCase{"double_star_empty", "**", "", true},
        GlobCase{"trailing_slash", "src/", "src", true},
        GlobCase{"brace_a", "{a,b}.txt", "a.txt", true},
        GlobCase{"brace_b", "{a,b}.txt", "b.txt", true},
        GlobCase{"brace_single_literal", "{a}.txt", "{a}.txt", true},
        GlobCase{"brace_single_not_expanded", "{a}.txt", "a.txt", false},
        GlobCase{"brace_empty_alt", "x{,y}", "x", true},
        GlobCase{"brace_empty_alt_y", "x{,y}", "xy", true},
        GlobCase{"brace_escaped", "\\{a,b}", "{a,b}", true},
        GlobCase{"brace_escaped_not_alt", "\\{a,b}", "a", false},
        GlobCase{"unclosed_class_literal", "[abc", "[abc", true},
        GlobCase{"bracket_first_member", "[]]", "]", true},
        GlobCase{"negated_range_hit", "[!a-c]x", "dx", true},
        GlobCase{"negated_range_miss", "[!a-c]x", "bx", false},
        GlobCase{"dash_last_a", "[a-]", "a", true},
        GlobCase{"dash_last_dash", "[a-]", "-", true},
        GlobCase{"case_sensitive", "*.CPP", "a.cpp", false},
        GlobCase{"question_not_slash", "?", "/", false},
        GlobCase{"escaped_star", "a\\*", "a*", true},
        GlobCase{"escaped_star_literal_only", "a\\*", "ab", false},
        GlobCase{"class_matches_slash", "a[/]b", "a/b", true},
        GlobCase{"signed_range_high_bytes", "[\x01-z]", "\xC3", false},
        GlobCase{"name_suffix_top", "*.c", ".c", true},
        GlobCase{"name_suffix_not_below", "*.c", "x/y.c", false},
        GlobCase{"any_suffix_hidden_name", "**/*.c", "a/b/.c", true},
        GlobCase{"any_suffix_no_slash", "**.c", "a/b.c", true},
        GlobCase{"any_suffix_literal_tail", "**/a.c", "xa.c", true},
        GlobCase{"any_suffix_star_tail_stays", "**/*.c", "a.c/b", false},
        GlobCase{"star_alone_one_segment", "*", "a/b", false},
        GlobCase{"double_star_star", "**/*", "a/b", true},
        GlobCase{"literal_path", "a/b", "a/b/", true},
        GlobCase{"literal_path_prefix_only", "a/b", "a/bc", false}),
    [](const ::testing::TestParamInfo<GlobCase>& info) { return std::string(info.param.name); });

// Nested groups expand in place and successive groups form a product in written order, so
// "{x,y}{1,2}" gives x1, x2, y1, y2.
TEST(BraceExpansion, ExpandsDepthFirstInWrittenOrder) {
    std::vector<std::string> out;
    ASSERT_TRUE(expand_braces("{a,{b,c}}", out));
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
    out.clear();
    ASSERT_TRUE(expand_braces("{x,y}{1,2}", out));
    EXPECT_EQ(out, (std::vector<std::string>{"x1", "x2", "y1", "y2"}));
    out.clear();
    ASSERT_TRUE(expand_braces("}{a,b}", out));  // a stray "}" stops later groups
    EXPECT_EQ(out, (std::vector<std::string>{"}{a,b}"}));
}

// Hostile patterns from the model finish quickly, and an expansion past the
// cap is refused with a clear message instead of exhausting memory.
TEST(HostilePatterns, FinishFastOrFailClearly) {
    // The text holds no "b", so every attempt fails only after all ways of spreading the 200 a's
    // over the forty "**" are ruled out; the time bound below covers this.
    std::string stars;
    for (int i = 0; i < 40; ++i) stars += "**a";
    stars += "b";
    const std::string text(200, 'a');
    // Thirty two-way groups would expand to 2^30, about 1.07 billion patterns, far past any cap.
    std::string groups;
    for (int i = 0; i < 30; ++i) groups += "{a,b}";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(glob_match(stars, text));
    EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
    // glob_match still answers false for the oversized group; glob_pattern_error is what names the
    // problem.
    EXPECT_FALSE(glob_match(groups, std::string(30, 'a')));
    auto error = glob_pattern_error(groups);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("pattern too complex"), std::string::npos);
    // A small group such as {c,h,cpp} expands to three patterns and raises no error.
    EXPECT_FALSE(glob_pattern_error("**/*.{c,h,cpp}").has_value());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The whole block, including the refused expansion, must take under five seconds of wall time.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 5);
}

TEST(GitignoreParse, RulesAndSkippedLines) {
    auto rules = parse_gitignore("# note\n\n!\n/\n  *.tmp  \nfoo\\ \nbuild/\n/out\ndocs/*.md\n!keep.log\r\n");
    ASSERT_EQ(rules.size(), 6u);
    EXPECT_EQ(rules[0].pattern, "*.tmp");
    EXPECT_EQ(rules[1].pattern, "foo\\ ");
    EXPECT_TRUE(rules[2].dir_only);
    EXPECT_EQ(rules[2].pattern, "build");
    EXPECT_FALSE(rules[2].anchored);
    EXPECT_TRUE(rules[3].anchored);
    EXPECT_EQ(rules[3].pattern, "out");
    EXPECT_TRUE(rules[4].anchored);
    EXPECT_TRUE(rules[5].negate);
    EXPECT_EQ(rules[5].pattern, "keep.log");
    EXPECT_EQ(rules[5].line, "!keep.log");
}

// The last matching rule decides, so "!keep.log" rescues that name at any depth. A dir_only rule
// hits a directory so named and everything below it, but never a file with that name. Anchored
// rules match only from the root.
TEST(GitignoreMatch, LastRuleWinsAndDirectoryRules) {
    auto rules = parse_gitignore("*.log\n!keep.log\nbuild/\n/out\ndocs/*.md\n");
    EXPECT_FALSE(gitignore_match(rules, "keep.log", false));
    EXPECT_FALSE(gitignore_match(rules, "x/keep.log", false));
    EXPECT_TRUE(gitignore_match(rules, "x/a.log", false));
    EXPECT_TRUE(gitignore_match(rules, "build", true));
    EXPECT_TRUE(gitignore_match(rules, "build/x.o", false));
    EXPECT_TRUE(gitignore_match(rules, "src/build/y", false));
    EXPECT_FALSE(gitignore_match(rules, "build", false));
    EXPECT_FALSE(gitignore_match(rules, "src/build", false));
    EXPECT_TRUE(gitignore_match(rules, "out", false));
    EXPECT_FALSE(gitignore_match(rules, "src/out", false));
    EXPECT_TRUE(gitignore_match(rules, "docs/a.md", false));
    EXPECT_FALSE(gitignore_match(rules, "x/docs/a.md", false));
    auto reinclude = parse_gitignore("build/\n!build/keep.txt\n");
    // The later negation wins even under an ignored directory.
    EXPECT_FALSE(gitignore_match(reinclude, "build/keep.txt", false));
}

// The matcher sorts rules into buckets by shape; its answers must be those of
// testing every rule in file order by the rules' own definition (whole path,
// tails after a "/", and for directory rules the leading directory parts).
TEST(GitignoreMatch, BucketsAnswerAsEveryRuleInOrder) {
    // The rule text covers every shape the matcher may bucket: plain names, suffixes, anchored
    // paths, directory rules, classes, braces, a catch-all "*" and negations after it.
    const char* text =
        ".*\n!.gitignore\n*.o\n*.mod.c\n*~\ntags\n/Module.symvers\nbuild/\n!build/keep\nmodules.order\n"
        "docs/*.md\n*.[ch].tmp\ndebian/\ncscope*\nx{a,b}\n*\n!*.c\n!*/\nout//\n*.c.[012]*.*\ngen*/\n";
    const auto rules = parse_gitignore(text);
    const GitignoreMatcher matcher(rules);
    // For each rule in file order, the pattern is tried on the whole path and, unless anchored, on
    // every tail after a "/". dir_only rules also try each leading directory prefix of every tail.
    // For "build/" on "src/build/y.c", the tail "build/y.c" has prefix "build", so that rule marks
    // it ignored until "!*.c" later un-ignores it.
    auto reference = [&](std::string_view path, bool is_dir) {
        bool result = false;
        for (const GitignoreRule& rule : rules) {
            bool self = false, dir = false;
            for (std::size_t start = 0;;) {
                std::string_view sub = path.substr(start);
                self = self || glob_match(rule.pattern, sub);
                if (rule.dir_only)
                    for (std::size_t cut = sub.find('/'); cut != std::string_view::npos; cut = sub.find('/', cut + 1))
                        dir = dir || glob_match(rule.pattern, sub.substr(0, cut));
                std::size_t slash = path.find('/', start);
                if (rule.anchored || slash == std::string_view::npos) break;
                start = slash + 1;
            }
            // A dir_only rule reaches a file only through a directory above it; a direct hit on a
            // dir_only rule also needs is_dir.
            if (dir || (self && (!rule.dir_only || is_dir))) result = !rule.negate;
        }
        return result;
    };
    const char* paths[] = {"a.o", "src/a.o", "src/.hidden", ".gitignore", "x/.gitignore", "a.mod.c", "dir/a.mod.c",
                           "a.c", "notes~", "tags", "x/tags", "tags/y", "Module.symvers", "x/Module.symvers",
                           "build", "build/keep", "x/build/keep", "src/build/y.c", "modules.order", "docs/a.md",
                           "x/docs/a.md", "a.h.tmp", "debian", "debian/rules", "cscope.out", "x/cscope",
                           "xa", "xb", "xc", "out", "src/out", "out/x.c", "a.c.0.x", "gen", "gen1/a.c",
                           "x/gen2/y.c", "plain", "deep/er/path/name.txt", "c.c/x"};
    // Each path is asked both as a file and as a directory, since dir_only rules answer
    // differently.
    for (const char* path : paths)
        for (bool is_dir : {false, true})
            EXPECT_EQ(matcher.ignored(path, is_dir), reference(path, is_dir)) << path << (is_dir ? " (dir)" : "");
}

// ---- git as the oracle ----

std::set<std::string> lines_of(const std::string& text) {
    // Splits git's output into a set of paths, dropping empty lines.
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

class GitOracle : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from a fresh temporary repository, and a missing git fails setup.
        ASSERT_TRUE(vesko::testing::have_program("git")) << "git is needed as the gitignore oracle";
        ASSERT_EQ(run_command("git init -q " + sh_quote(dir_.str())).status, 0);
    }
    void touch(const std::string& rel) { vesko::testing::write_text(dir_ / rel, "x\n"); }
    vesko::testing::TempDir dir_;
};

// Each rule set is checked path by path against `git check-ignore`, for the
// part of the language where git and these rules agree (git differs on
// purpose for "a/**/b" against "a/xb", "**/foo" against "xfoo", leading
// blanks of a line, and re-inclusion below an ignored directory).
TEST_F(GitOracle, CheckIgnoreAgreesOnATableOfPatterns) {
    struct Row {
        const char* rules;
        std::vector<std::pair<const char*, bool>> paths;  // path, is directory
    };
    const std::vector<Row> rows = {
        {"*.log\n!keep.log\n", {{"a.log", false}, {"keep.log", false}, {"x/keep.log", false}, {"x/b.log", false}}},
        {"build/\n", {{"build", true}, {"src/build", true}, {"build", false}, {"src/build", false}}},
        {"/out\n", {{"out", false}, {"src/out", false}}},
        {"docs/*.md\n", {{"docs/a.md", false}, {"x/docs/a.md", false}, {"docs/sub/a.md", false}}},
        {"*.o\n!/keep.o\n", {{"keep.o", false}, {"lib/keep.o", false}, {"a.o", false}}},
        {"a/**/b\n", {{"a/b", false}, {"a/x/b", false}, {"a/x/y/b", false}, {"c/a/b", false}}},
        {"**/node_modules\n", {{"node_modules", true}, {"web/node_modules", true}, {"node_modules2", true}}},
        {"[abc].txt\n?.md\n", {{"a.txt", false}, {"d.txt", false}, {"x.md", false}, {"xy.md", false}}},
        {"*.tmp  \n#c\n", {{"t.tmp", false}, {"#c", false}, {"t.tmpx", false}}},
        {"\\#hash\n\\!bang\n", {{"#hash", false}, {"!bang", false}}},
        {"foo/\n!foo\n", {{"foo", true}, {"foo", false}}},
        {"*\n!*.c\n!*/\n", {{"a.c", false}, {"a.h", false}, {"src/b.c", false}, {"src", true}}},
    };
    // The .gitignore on disk and the parsed rules come from the same text, so both sides judge
    // identical rules.
    for (const Row& row : rows) {
        vesko::testing::write_text(dir_ / ".gitignore", row.rules);
        auto rules = parse_gitignore(row.rules);
        for (const auto& [path, is_dir] : row.paths) {
            // git judges a path by what is on disk, so each one exists as its kind.
            std::filesystem::remove_all(dir_ / path);
            if (is_dir)
                std::filesystem::create_directories(dir_ / path);
            else
                touch(path);
            // A directory query ends in "/" so that git treats it as a directory.
            std::string query = std::string(path) + (is_dir ? "/" : "");
            // check-ignore -q exits 0 when the path is ignored, 1 when it is not and 128 on error.
            // --no-index applies the rules even to tracked paths.
            auto git = run_command("cd " + sh_quote(dir_.str()) + " && git check-ignore -q --no-index " +
                                   sh_quote(query) + " 2>/dev/null");
            ASSERT_NE(git.status, 128) << "git check-ignore failed for " << query;
            EXPECT_EQ(gitignore_match(rules, path, is_dir), git.status == 0)
                << "rules:\n" << row.rules << "path: " << query;
        }
    }
}

// A walk that prunes ignored directories lists what git lists as untracked
// and not ignored.
TEST_F(GitOracle, WalkAgreesWithLsFilesOthers) {
    const std::string rules = "*.log\n!keep.log\nbuild/\n!build/keep.txt\n/out\ndocs/*.md\n**/cache\n*.o\n!main.o\n";
    vesko::testing::write_text(dir_ / ".gitignore", rules);
    for (const char* rel : {"a.txt", "a.log", "keep.log", "x/keep.log", "x/b.log", "build/x.o", "build/keep.txt",
                            "src/build/y", "out", "src/out", "docs/a.md", "docs/b.txt", "x/docs/a.md",
                            "web/cache/c.js", "cache/d", "lib/a.o", "lib/main.o", "deep/er/still/f.c"})
        touch(rel);
    // Lists untracked files that .gitignore and the standard excludes do not hide, one path per
    // line, with no directories.
    auto git = run_command("cd " + sh_quote(dir_.str()) + " && git ls-files --others --exclude-standard");
    ASSERT_EQ(git.status, 0);

    GlobSearchOptions options;
    options.root = dir_.str();
    options.gitignore = rules;
    // Hidden files are kept, since git lists the untracked .gitignore too.
    options.skip_hidden = false;
    auto found = glob_search(options);
    ASSERT_TRUE(found);
    std::set<std::string> ours;
    for (const auto& m : *found)
        if (m.path.rfind(".git/", 0) != 0 && m.path != ".git") ours.insert(m.path);
    EXPECT_EQ(ours, lines_of(git.out));

    fileindex::Index index;
    // The entry limit is far above this tree's size, so nothing is cut off.
    index.build(dir_.str(), 300000);
    std::set<std::string> indexed;
    // The empty query with a large cap lists every indexed entry; to equal git's listing it must
    // hold files only.
    for (const auto& hit : index.search("", fileindex::SearchOptions{false, "", 100000, false})) indexed.insert(hit.path);
    // The index, with its own walk and root .gitignore handling, must agree with git as well.
    EXPECT_EQ(indexed, lines_of(git.out));
}

}  // namespace
}  // namespace vesko::tool
