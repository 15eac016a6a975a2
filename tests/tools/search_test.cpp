// The search walks against real trees: glob_search order and filters, grep's
// line rules, ripgrep as the oracle for grep's results, hostile entries
// (a link to a huge file, a FIFO), and the fuzzy-ranked file index.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "run_command.hpp"
#include "temp_dir.hpp"
#include "tools/file_index.hpp"
#include "tools/fuzzy_rank.hpp"
#include "tools/glob_search.hpp"
#include "tools/grep.hpp"

namespace vesko::tool {
namespace {

namespace fsys = std::filesystem;
using vesko::testing::run_command;
using vesko::testing::sh_quote;
using vesko::testing::TempDir;
using vesko::testing::write_text;

std::vector<std::string> paths_of(const std::vector<GlobMatch>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.push_back(m.path);
    return out;
}

// Results come breadth first and sorted by name, so top-level "a.md" and "b.md" come before
// "z/c.md". skip_hidden drops ".hidden/f.md" and ".env". "*.md" matches only at the top level.
TEST(GlobSearch, BreadthFirstByNameWithFilters) {
    TempDir dir;
    for (const char* rel : {"b.md", "a.md", "z/c.md", "node_modules/d.md", "web/node_modules/e.md", ".hidden/f.md",
                            ".env", "y/x.txt"})
        write_text(dir / rel, "x");
    GlobSearchOptions options;
    options.root = dir.str();
    options.skip_hidden = true;
    options.patterns = {"*.md"};
    EXPECT_EQ(paths_of(*glob_search(options)), (std::vector<std::string>{"a.md", "b.md"}));

    options.patterns = {"**/*.md"};
    options.exclude_patterns = {"node_modules"};
    EXPECT_EQ(paths_of(*glob_search(options)),
              (std::vector<std::string>{"a.md", "b.md", "z/c.md", "web/node_modules/e.md"}));
    options.exclude_patterns = {"**/node_modules"};
    EXPECT_EQ(paths_of(*glob_search(options)), (std::vector<std::string>{"a.md", "b.md", "z/c.md"}));

    options.max_results = 2;
    EXPECT_EQ(paths_of(*glob_search(options)), (std::vector<std::string>{"a.md", "b.md"}));

    options.patterns = {".env"};
    options.max_results = 0;
    // Empty because ".env" is hidden and skip_hidden is on.
    EXPECT_TRUE(glob_search(options)->empty());

    options.root.clear();
    // An empty root and a missing root fail with different codes, 3 and 1.
    EXPECT_EQ(glob_search(options).error(), 3);
    options.root = (dir / "missing").string();
    EXPECT_EQ(glob_search(options).error(), 1);
}

TEST(GlobSearch, LinkToDirectoryIsListedNotEntered) {
    TempDir dir;
    write_text(dir / "real/inner.txt", "x");
    fsys::create_directory_symlink(dir / "real", dir / "link");
    GlobSearchOptions options;
    options.root = dir.str();
    options.patterns = {"**"};
    // The link shows up as a top-level entry and is not entered, so "link/inner.txt" never
    // appears. Top-level entries come before "real/inner.txt".
    EXPECT_EQ(paths_of(*glob_search(options)), (std::vector<std::string>{"link", "real/inner.txt"}));
}

// A failed grep records a test failure and then returns an empty result, so the callers' checks
// can still run.
GrepResult grep_ok(const GrepOptions& options) {
    auto r = grep(options);
    EXPECT_TRUE(r) << "grep failed";
    return r ? *r : GrepResult{};
}

TEST(Grep, LineRulesAndCaps) {
    TempDir dir;
    write_text(dir / "crlf.txt", "a\r\nb");
    write_text(dir / "blank.txt", "a\n\nb\n");
    write_text(dir / "empty.txt", "");
    std::string binary(100, 'a');
    binary[10] = '\0';
    // A NUL at byte 10 marks the file as binary: it is skipped and not counted.
    write_text(dir / "bin.dat", binary);
    std::string late(9000, 'a');
    late += std::string(1, '\0') + "\nzz";
    // This NUL at byte 9000 lies past the binary probe, so the file is searched as text.
    write_text(dir / "late.txt", late);

    GrepOptions options;
    options.root = dir.str();
    options.pattern = "^$";
    options.is_regex = true;
    auto r = grep_ok(options);
    ASSERT_EQ(r.matches.size(), 1u);
    EXPECT_EQ(r.matches[0].path, "blank.txt");
    EXPECT_EQ(r.matches[0].line, 2);
    EXPECT_EQ(r.files_scanned, 4);  // the binary file is not counted

    options.pattern = "a$";
    r = grep_ok(options);
    std::set<std::string> files;
    for (const auto& m : r.matches) files.insert(m.path + ":" + std::to_string(m.line));
    EXPECT_TRUE(files.count("crlf.txt:1")) << "the CR before a LF is not part of the line";

    options.is_regex = false;
    options.pattern = "zz";
    r = grep_ok(options);
    ASSERT_EQ(r.matches.size(), 1u);
    EXPECT_EQ(r.matches[0].path, "late.txt");
    EXPECT_EQ(r.matches[0].line, 2);

    options.pattern = "(";
    options.is_regex = true;
    // An unparsable regex fails with code 3 instead of returning no matches.
    EXPECT_EQ(grep(options).error(), 3);
}

TEST(Grep, CapsTruncationFilesOnlyAndFolding) {
    TempDir dir;
    write_text(dir / "a.txt", "hit 1\nhit 2\nhit 3\nhit 4\nhit 5\n");
    write_text(dir / "b.txt", "hit\n");
    write_text(dir / "u.txt", "\xC3\x89t\xC3\xA9\n");  // "Été"
    write_text(dir / "w.txt", "a\xF0\x9F\x98\x80" "b HIT\n");
    GrepOptions options;
    options.root = dir.str();
    options.pattern = "hit";
    options.max_results = 2;
    auto r = grep_ok(options);
    ASSERT_EQ(r.matches.size(), 2u);
    EXPECT_TRUE(r.truncated);
    // The cap of 2 fills inside a.txt, which sorts before b.txt, so the walk stops there and
    // counts one file.
    EXPECT_EQ(r.files_scanned, 1);

    options.files_only = true;
    options.max_results = 1;
    r = grep_ok(options);
    ASSERT_EQ(r.matches.size(), 1u);
    EXPECT_EQ(r.matches[0].path, "a.txt");
    EXPECT_EQ(r.matches[0].line, 0);
    EXPECT_TRUE(r.truncated);

    options.files_only = false;
    options.max_results = 0;
    options.ignore_case = true;
    // The literal search does not fold the non-ASCII É, but the regex search does.
    options.pattern = "\xC3\xA9t\xC3\xA9";  // "été" does not fold to "Été" without a regex
    EXPECT_TRUE(grep_ok(options).matches.empty());
    options.is_regex = true;
    EXPECT_EQ(grep_ok(options).matches.size(), 1u);

    options.is_regex = false;
    options.pattern = "hit";
    // The whole line is still matched, since HIT lies past the cut. The kept text is "a" and the
    // whole four-byte character, never part of its bytes.
    options.max_chars_per_line = 3;
    r = grep_ok(options);
    bool saw_cut = false;
    for (const auto& m : r.matches)
        if (m.path == "w.txt") {
            EXPECT_EQ(m.text, "a\xF0\x9F\x98\x80");
            saw_cut = true;
        }
    EXPECT_TRUE(saw_cut);
}

// Many directories and files searched on several threads: the capped
// result is exactly the first part of the whole one, in walk order, with
// the counters of a walk that stopped there.
TEST(Grep, ParallelWalkKeepsTheSerialOrderAndCap) {
    TempDir dir;
    std::vector<std::string> expected;  // breadth first, by name
    for (int d = 0; d < 12; ++d)
        for (int f = 0; f < 15; ++f) {
            const std::string rel = "d" + std::to_string(10 + d) + "/f" + std::to_string(10 + f) + ".txt";
            write_text(dir / rel, "x\nneedle " + rel + "\ny\nneedle again\n");
            write_text(dir / ("d" + std::to_string(10 + d)) / "deep" / ("g" + std::to_string(10 + f)), "needle\n");
        }
    for (int d = 0; d < 12; ++d)
        for (int f = 0; f < 15; ++f) expected.push_back("d" + std::to_string(10 + d) + "/f" + std::to_string(10 + f) + ".txt");
    for (int d = 0; d < 12; ++d)
        for (int f = 0; f < 15; ++f) expected.push_back("d" + std::to_string(10 + d) + "/deep/g" + std::to_string(10 + f));
    GrepOptions options;
    options.root = dir.str();
    options.pattern = "needle";
    const GrepResult all = grep_ok(options);
    ASSERT_EQ(all.matches.size(), 12u * 15u * 3u);
    std::vector<std::string> files;
    for (const auto& m : all.matches)
        if (files.empty() || files.back() != m.path) files.push_back(m.path);
    EXPECT_EQ(files, expected);
    // Each cap has to cut into the serial result. A cap of 361 takes the first 360 matches from
    // the top-level files and the 361st from the first deep file.
    for (int cap : {1, 2, 3, 5, 100, 361}) {
        options.max_results = cap;
        const GrepResult part = grep_ok(options);
        ASSERT_EQ(part.matches.size(), static_cast<std::size_t>(cap));
        EXPECT_TRUE(part.truncated);
        for (std::size_t i = 0; i < part.matches.size(); ++i) {
            EXPECT_EQ(part.matches[i].path, all.matches[i].path);
            EXPECT_EQ(part.matches[i].line, all.matches[i].line);
        }
        // Every file up to the one that filled the cap was scanned.
        std::set<std::string> seen;
        for (const auto& m : part.matches) seen.insert(m.path);
        // Only the files that contributed matches may be counted as scanned.
        EXPECT_EQ(part.files_scanned, static_cast<std::int32_t>(seen.size())) << cap;
    }
}

// Thousands of entries, more than the walk hands out in one piece of its
// shared work list, spread over directories of uneven size: the results and
// a cap that falls deep inside still follow the serial order.
TEST(Grep, ManyFilesAcrossDirectoriesKeepTheSerialOrder) {
    TempDir dir;
    std::vector<std::string> expected;  // breadth first, by name
    std::vector<std::string> deeper;
    // Folder d3 is left empty. Every even folder (0, 2, 4) also gets sub/g, which the walk reaches
    // after all top-level folders.
    const int sizes[] = {1500, 3, 700, 0, 1300};
    for (int d = 0; d < 5; ++d) {
        const std::string top = "d" + std::to_string(d);
        fsys::create_directories(dir / top);
        for (int f = 0; f < sizes[d]; ++f) {
            char name[16];
            // Four-digit padding keeps the name order equal to numeric order.
            std::snprintf(name, sizeof name, "f%04d", f);
            const std::string rel = top + "/" + name;
            // Two of every three files match: f0000 and f0002 do, f0001 does not.
            const bool hit = f % 3 != 1;
            std::ofstream(dir / rel) << (hit ? "a\nneedle\n" : "nothing here\n");
            if (hit) expected.push_back(rel);
        }
        if (d % 2 == 0) {
            const std::string rel = top + "/sub/g";
            write_text(dir / rel, "needle\n");
            deeper.push_back(rel);
        }
    }
    expected.insert(expected.end(), deeper.begin(), deeper.end());
    GrepOptions options;
    options.root = dir.str();
    options.pattern = "needle";
    options.files_only = true;
    const GrepResult all = grep_ok(options);
    std::vector<std::string> files;
    for (const auto& m : all.matches) files.push_back(m.path);
    EXPECT_EQ(files, expected);
    // Every file is counted, matching or not: 3503 top-level files plus the 3 sub/g files.
    EXPECT_EQ(all.files_scanned, 1500 + 3 + 700 + 1300 + 3);
    // d0, d1 and d2 give 1000 + 2 + 467 = 1469 hits, so the 2001st falls at d4's 532nd hit.
    options.max_results = 2001;
    const GrepResult part = grep_ok(options);
    ASSERT_EQ(part.matches.size(), 2001u);
    EXPECT_TRUE(part.truncated);
    for (std::size_t i = 0; i < part.matches.size(); ++i) ASSERT_EQ(part.matches[i].path, expected[i]) << i;
}

// A required text found by the expression's prefilter narrows the lines
// searched, never the result: letters that fold with characters beyond
// ASCII (K with U+212A, S with U+017F) still match under ignoreCase.
TEST(Grep, RegexPrefilterKeepsEveryMatch) {
    TempDir dir;
    write_text(dir / "a.c", "static int foo_init(void)\nStatic int bar_init(\n"
                            "\xC5\xBFtatic int \xE2\x84\xAA_init(\nstatic int x_exit(\r\nstatic int y_init(\r\n");
    GrepOptions options;
    options.root = dir.str();
    options.is_regex = true;
    options.pattern = "^static int [a-z_]+_init\\(";
    auto lines_of = [](const GrepResult& r) {
        std::vector<std::int32_t> out;
        for (const auto& m : r.matches) out.push_back(m.line);
        return out;
    };
    EXPECT_EQ(lines_of(grep_ok(options)), (std::vector<std::int32_t>{1, 5}));
    options.ignore_case = true;
    options.pattern = "^static int [a-z_]+_init\\(";
    EXPECT_EQ(lines_of(grep_ok(options)), (std::vector<std::int32_t>{1, 2, 3, 5}));
    options.ignore_case = false;
    options.pattern = "(?i)static int k_init";
    EXPECT_EQ(lines_of(grep_ok(options)), (std::vector<std::int32_t>{3}));
    options.pattern = "[\\x{212A}]_init";
    // The character class matches U+212A itself with case folding off.
    EXPECT_EQ(lines_of(grep_ok(options)), (std::vector<std::int32_t>{3}));
}

TEST(Grep, SizeLimitFollowsLinksAndSpecialFilesAreNotOpened) {
    TempDir outside;
    TempDir dir;
    {
        std::ofstream big(outside / "big.txt", std::ios::binary);
        std::string block(1 << 20, 'x');
        // The file is 64 MiB, far above the 5 MiB limit set below.
        for (int i = 0; i < 64; ++i) big << block;  // 64 MiB
        big << "\nneedle\n";
    }
    write_text(outside / "small.txt", "needle\n");
    fsys::create_symlink(outside / "big.txt", dir / "huge_link");
    fsys::create_symlink(outside / "small.txt", dir / "small_link");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fsys::create_symlink(dir / "pipe", dir / "pipe_link");
    // If the FIFO or /dev/zero were opened, the read would block or never end. The ten-second
    // bound checks that neither is opened.
    fsys::create_symlink("/dev/zero", dir / "zero_link");
    write_text(dir / "exact.txt", std::string(1000, 'n') + "\nneedle");

    GrepOptions options;
    options.root = dir.str();
    options.pattern = "needle";
    options.max_file_bytes = 5242880;
    const auto start = std::chrono::steady_clock::now();
    auto r = grep_ok(options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 10);
    std::set<std::string> files;
    for (const auto& m : r.matches) files.insert(m.path);
    // The size limit is applied to the link's target, so huge_link is skipped while small_link is
    // searched.
    EXPECT_EQ(files, (std::set<std::string>{"exact.txt", "small_link"}));

    // exact.txt is 1000 + 1 + 6 = 1007 bytes.
    options.max_file_bytes = 1006;  // exact.txt is 1007 bytes
    r = grep_ok(options);
    files.clear();
    for (const auto& m : r.matches) files.insert(m.path);
    EXPECT_EQ(files, (std::set<std::string>{"small_link"}));
}

// ---- ripgrep as the oracle ----

std::set<std::string> rg_lines(const std::string& root, const std::string& flags, const std::string& pattern) {
    // --no-ignore turns off rg's ignore-file filtering. Each output line is "path:line:text", and
    // the leading "./" is stripped to match our relative paths.
    auto r = run_command("cd " + sh_quote(root) + " && rg --no-ignore --no-heading --with-filename -n " + flags +
                         " -e " + sh_quote(pattern) + " . 2>/dev/null");
    // rg exits 0 on a match and 1 on none, and both are normal here.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "rg failed";
    std::set<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("./", 0) == 0) line = line.substr(2);
        out.insert(line);
    }
    return out;
}

std::set<std::string> our_lines(const std::string& root, const std::string& pattern, bool regex, bool fold) {
    GrepOptions options;
    options.root = root;
    options.pattern = pattern;
    options.is_regex = regex;
    options.ignore_case = fold;
    // rg skips hidden files by default, so both sides leave out .hidden/secret.cpp.
    options.skip_hidden = true;
    auto r = grep_ok(options);
    std::set<std::string> out;
    for (const auto& m : r.matches) out.insert(m.path + ":" + std::to_string(m.line) + ":" + m.text);
    return out;
}

// One search of the grep oracle tests: our grep with `pattern` (a regex or
// not, case folded or not) beside rg with `rg_flags`.
struct OracleRow {
    const char* name;
    const char* pattern;
    bool regex;
    bool fold;
    const char* rg_flags;
};

TEST(GrepOracle, AgreesWithRipgrepOnARealTree) {
    ASSERT_TRUE(vesko::testing::have_program("rg")) << "ripgrep (rg) is needed as the grep oracle";
    TempDir dir;
    // A real tree: this repository's own sources (ASCII text, no links).
    const fsys::path src = fsys::path(VESKO_TEST_SOURCE_DIR) / "src";
    for (const char* sub : {"platform", "perm", "tools"}) fsys::copy(src / sub, dir / sub, fsys::copy_options::recursive);
    write_text(dir / ".hidden/secret.cpp", "std::string hidden;\n");

    const OracleRow rows[] = {
        {"literal", "std::string", false, false, "-F"},
        {"literal_with_specials", "(const", false, false, "-F"},
        {"case_folded", "EXPECTED", false, true, "-F -i"},
        {"regex_word", "\\bunique_ptr<[A-Za-z:]+>", true, false, ""},
        {"regex_anchored", "^#include \"platform/", true, false, ""},
        {"regex_end_anchor", ";$", true, false, ""},
        {"regex_alternation", "return (true|false);", true, false, ""},
        {"regex_case_folded", "namespace VESKO", true, true, "-i"},
    };
    for (const OracleRow& row : rows) {
        auto ours = our_lines(dir.str(), row.pattern, row.regex, row.fold);
        auto theirs = rg_lines(dir.str(), row.rg_flags, row.pattern);
        // A row where rg finds nothing would compare two empty sets and prove nothing.
        EXPECT_FALSE(theirs.empty()) << row.name;
        EXPECT_EQ(ours, theirs) << row.name;
    }
}

// Files past the piece size (a quarter MiB) are searched a piece of whole
// lines at a time: lines that straddle a piece's end, lines longer than a
// piece, CRLF ends and a last line without an end must come out as in one
// read, with the right numbers.
void write_large_text(const fsys::path& path) {
    std::string text;
    // The text grows to at least 3 MiB. Every 13th i is an empty line, every 97th line holds
    // "Needle here", every fifth line ends with CRLF, and trailing x runs vary in length.
    for (int i = 0; text.size() < (3u << 20); ++i) {
        if (i % 13 == 0) {
            text += "\n";
            continue;
        }
        text += "line " + std::to_string(i) + (i % 97 == 0 ? " Needle here" : " plain text") +
                std::string(static_cast<std::size_t>(i % 61), 'x') + (i % 5 == 0 ? "\r\n" : "\n");
        // One line over 900 KiB, longer than a piece, with needle far inside it.
        if (i == 20000) text += std::string(600 << 10, 'y') + "needle" + std::string(300 << 10, 'y') + "\n";
    }
    // The last line has no line end.
    text += "last needle";
    write_text(path, text);
}

TEST(GrepOracle, LargeFilesSearchedInPiecesAgreeWithRipgrep) {
    ASSERT_TRUE(vesko::testing::have_program("rg")) << "ripgrep (rg) is needed as the grep oracle";
    TempDir dir;
    write_large_text(dir / "big.txt");
    const OracleRow rows[] = {
        {"literal", "Needle", false, false, "-F"},
        {"folded", "needle", false, true, "-F -i"},
        {"empty_lines", "^$", true, false, ""},
        {"end_anchor_before_crlf", "x$", true, false, "--crlf"},
        {"numbered", "^line [0-9]*77 ", true, false, ""},
        {"inside_a_long_line", "y{4}needle", true, false, ""},
    };
    for (const OracleRow& row : rows) {
        auto ours = our_lines(dir.str(), row.pattern, row.regex, row.fold);
        std::set<std::string> theirs;  // rg shows the CR of a CRLF end; a line here leaves it out
        for (std::string line : rg_lines(dir.str(), row.rg_flags, row.pattern)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            theirs.insert(line);
        }
        EXPECT_FALSE(theirs.empty()) << row.name;
        EXPECT_EQ(ours, theirs) << row.name;
    }
}

TEST(Grep, LargeFilesHonourCapsBinaryProbeAndSizeLimit) {
    TempDir dir;
    write_large_text(dir / "big.txt");
    std::string binary(600 << 10, 'a');
    binary[100] = '\0';
    binary += "\nneedle\n";
    write_text(dir / "binary.txt", binary);
    std::string late(600 << 10, 'a');
    // The NUL at byte 100 in binary.txt lies inside the probe, so that file is skipped and not
    // counted.
    late[9000] = '\0';  // past the probe: searched as text
    late += "\nneedle\n";
    write_text(dir / "late.txt", late);

    GrepOptions options;
    options.root = dir.str();
    options.pattern = "needle";
    options.ignore_case = true;
    options.max_results = 3;
    auto r = grep_ok(options);
    ASSERT_EQ(r.matches.size(), 3u);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.matches[0].line, 98);
    EXPECT_EQ(r.matches[2].line, 292);

    options.max_results = 0;
    options.files_only = true;
    r = grep_ok(options);
    std::vector<std::string> files;
    for (const auto& m : r.matches) files.push_back(m.path);
    EXPECT_EQ(files, (std::vector<std::string>{"big.txt", "late.txt"}));
    EXPECT_EQ(r.files_scanned, 2);  // the binary file is not counted

    options.files_only = false;
    // One byte under big.txt's size leaves it out, while late.txt, about 600 KiB, still fits. The
    // binary file stays skipped.
    options.max_file_bytes = static_cast<std::int64_t>(fsys::file_size(dir / "big.txt")) - 1;
    r = grep_ok(options);
    files.clear();
    for (const auto& m : r.matches) files.push_back(m.path + ":" + std::to_string(m.line));
    EXPECT_EQ(files, (std::vector<std::string>{"late.txt:2"}));
}

// ---- fuzzy ranking and the file index ----

TEST(FuzzyRank, Scores) {
    EXPECT_EQ(fuzzy_match("abc", "abc")->first, 56);
    EXPECT_EQ(fuzzy_match("fi", "src/fileindex")->first, 13);
    // An upper-case query scores the same as a lower-case one.
    EXPECT_EQ(fuzzy_match("FI", "src/fileindex")->first, 13);
    EXPECT_EQ(fuzzy_match("ab", "a_b")->first, 28);
    EXPECT_EQ(fuzzy_match("xb", "aXb")->first, 19);
    EXPECT_FALSE(fuzzy_match("zz", "abc"));
    // The second element gives the matched positions in the candidate: "fi" sits at offsets 4 and
    // 5.
    EXPECT_EQ(fuzzy_match("fi", "src/fileindex")->second, (std::vector<std::int32_t>{4, 5}));
    // "zz" is dropped. The exact "ab" ranks first, and the two equal "xxab" entries keep their
    // input order, 0 before 3.
    auto ranked = fuzzy_rank("ab", {"xxab", "ab", "zz", "xxab"}, -1000);
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].index, 1);
    EXPECT_EQ(ranked[1].index, 0);
    EXPECT_EQ(ranked[2].index, 3);
    // An empty query keeps every candidate.
    EXPECT_EQ(fuzzy_rank("", {"a", "b"}, 0).size(), 2u);
}

TEST(FileIndex, FuzzyGlobExtensionAndDirectories) {
    TempDir dir;
    // ".git/config" and the ignored folder test the index's exclusions.
    for (const char* rel : {"src/fileindex.cpp", "src/main.CPP", "docs/readme.md", ".git/config", "ignored/x.cpp"})
        write_text(dir / rel, "x");
    write_text(dir / ".gitignore", "ignored/\n");
    fileindex::Index index;
    index.build(dir.str(), 300000);
    auto hits = index.search("fidx", {});
    ASSERT_FALSE(hits.empty());
    // "fidx" picks out fileindex.cpp as a subsequence and ranks it first.
    EXPECT_EQ(hits[0].path, "src/fileindex.cpp");
    EXPECT_EQ(hits[0].name, "fileindex.cpp");

    fileindex::SearchOptions cpp;
    cpp.ext = ".cpp";
    std::set<std::string> found;
    for (const auto& h : index.search("", cpp)) found.insert(h.path);
    // The extension filter matches ".CPP" as well, and ignored/x.cpp stays out of the index.
    EXPECT_EQ(found, (std::set<std::string>{"src/fileindex.cpp", "src/main.CPP"}));

    fileindex::SearchOptions dirs;
    dirs.include_dirs = true;
    found.clear();
    for (const auto& h : index.search("*", dirs)) found.insert(h.path);
    // "*" does not cross a slash, so only top-level entries are listed: the two folders and
    // .gitignore, without .git.
    EXPECT_EQ(found, (std::set<std::string>{"src", "docs", ".gitignore"}));

    fileindex::SearchOptions names;
    names.names_only = true;
    EXPECT_EQ(index.search("main.*", names).size(), 1u);
    // Unlike the extension filter, the glob is case-sensitive, so main.CPP does not match.
    EXPECT_TRUE(index.search("**/*.cpp", {}).size() == 1u);  // case-sensitive glob
}

}  // namespace
}  // namespace vesko::tool
