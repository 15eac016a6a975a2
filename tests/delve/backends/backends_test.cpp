// The shared path, glob and text functions, both backends and media types,
// checked against fixed cases and against independent programs (python3-wcmatch
// for globs, coreutils cat -n / sed -n and grep -F -n for the file operations).

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "corvane/runnable.hpp"
#include "delve/backends/file_data.hpp"
#include "delve/backends/media.hpp"
#include "delve/backends/memory_backend.hpp"
#include "delve/backends/run_context.hpp"
#include "delve/backends/state_backend.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

using namespace delve::backends;
using nlohmann::json;
using vesko::testing::run_command;
using vesko::testing::sh_quote;

namespace {

// Turns a rejection from validate_path into its message and returns "" when the path is accepted.
// Only std::invalid_argument is caught, so any other exception escapes and fails the test. With no
// prefixes given, no prefix rule applies.
std::string validate_error(const std::string& path, const std::vector<std::string>& prefixes = {}) {
    try {
        validate_path(path, prefixes);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Accepted paths are normalised: backslashes become slashes, repeated slashes and "." segments
// collapse, a leading slash is added and a trailing one dropped. Both "" and "." come out as "/.".
// "1:/x" passes while "C:/x" is rejected below, so only a letter before the colon counts as a
// drive.
TEST(VirtualPaths, ValidationAndNormalisation) {
    struct Case { std::string in, out; };
    for (const auto& c : std::vector<Case>{{"workspace//a/./b/", "/workspace/a/b"}, {"\\a\\b", "/a/b"},
                                           {"", "/."}, {".", "/."}, {"1:/x", "/1:/x"}, {"a//b/./c", "/a/b/c"},
                                           {"/./secrets//a.txt", "/secrets/a.txt"}, {"\\secrets\\a", "/secrets/a"}}) {
        EXPECT_EQ(validate_path(c.in), c.out) << c.in;
    }
    // ".." is caught even between backslashes, and the message echoes the raw input rather than
    // the normalised form.
    EXPECT_EQ(validate_error("a\\..\\b"), "Path traversal not allowed: a\\..\\b");
    EXPECT_EQ(validate_error("~/x"), "Path traversal not allowed: ~/x");
    EXPECT_EQ(validate_error("C:/x"), "Windows absolute paths are not supported: C:/x. Please use virtual paths "
                                      "starting with / (e.g., /workspace/file.txt)");
    // Allowed prefixes are quoted and joined with ", " inside square brackets, so one prefix and
    // two prefixes give different messages.
    EXPECT_EQ(validate_error("/b/x", {"/a"}), "Path must start with one of ['/a']: /b/x");
    EXPECT_EQ(validate_error("/b/x", {"/a", "/c"}), "Path must start with one of ['/a', '/c']: /b/x");
    // The root has no base name, and a trailing slash is ignored, so "/a/b/" yields "b".
    EXPECT_EQ(base_name("/"), "");
    EXPECT_EQ(base_name("/a/b/"), "b");
    // A search root may not be empty, unlike validate_path, which maps "" to "/.".
    EXPECT_THROW(normalize_search_root(""), std::invalid_argument);
    EXPECT_EQ(normalize_search_root("src//"), "/src");
}

// Expansion rules as traced: a one-alternative group such as "{b}" loses its braces, "{}"
// vanishes, and an empty alternative stays as "". Nested groups flatten in order, and adjacent
// groups form a cross product with the left group varying slowest. An escaped or unclosed brace is
// kept literally.
TEST(GlobEngine, BraceExpansion) {
    using V = std::vector<std::string>;
    EXPECT_EQ(expand_braces("a{b}c"), V{"abc"});
    EXPECT_EQ(expand_braces("x{}y"), V{"xy"});
    EXPECT_EQ(expand_braces("{a,}"), (V{"a", ""}));
    EXPECT_EQ(expand_braces("{a,{b,c}}"), (V{"a", "b", "c"}));
    EXPECT_EQ(expand_braces("{a,b}{c,d}"), (V{"ac", "ad", "bc", "bd"}));
    EXPECT_EQ(expand_braces("\\{a,b}"), V{"\\{a,b}"});
    EXPECT_EQ(expand_braces("{a,b"), V{"{a,b"});
}

// Thirty groups would expand to 2^30 = 1,073,741,824 strings, far above the bound. Expansion
// returns an empty list instead, so neither glob_matches nor glob_files can match. The five-second
// ceiling shows that nothing was enumerated on the way.
TEST(GlobEngine, HostileBracePatternEndsFastWithoutMatch) {
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "{a,b}";  // 2^30 alternatives
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(expand_braces(pattern).empty());
    EXPECT_FALSE(glob_matches(pattern, std::string(30, 'a')));
    // The single file's name is 30 'a's, which one of the alternatives would match if expansion
    // had gone ahead.
    FileMap files{{"/" + std::string(30, 'a'), make_file_data("x", std::nullopt, "utf-8")}};
    EXPECT_TRUE(glob_files(files, pattern, "/").empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Up to the bound, expansion still works.
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "{a,b}";
    // 2^10 = 1024 alternatives is still within the bound, and "abababbbba" picks one letter from
    // each group.
    EXPECT_EQ(expand_braces(ten).size(), 1024u);
    EXPECT_TRUE(glob_matches(ten, "abababbbba"));
}

TEST(GlobEngine, Dialect) {
    struct Case { const char* pattern; const char* path; bool match; };
    for (const auto& c : std::vector<Case>{
             {"*.{py,md}", "a.md", true}, {"*.py", "src/a.py", false}, {"**/*.py", "a.py", true},
             {"**/*.py", "src/x/a.py", true}, {"[!a]b", "cb", true}, {"[!a]b", "ab", false}, {"[]x", "]x", false},
             {"[ab", "a", false}, {"a.b", "aXb", false}, {"a+b", "a+b", true}, {"**/x", "x", true},
             {"**/x", "a/b/x", true}, {"src/**/x", "src/x", true}, {"src/**/x", "src/a/b/x", true},
             {"src/**/x", "srcx", false}, {"src/**", "src", true}, {"src/**", "src/a/b", true}, {"**.py", "a.py", true},
             {"**.py", "d/a.py", false}, {"**", "a", true}, {"**", "a/b/c.txt", true}, {"?", "/", false},
             {"a\\b", "a\\b", true}, {"[a-c]x", "bx", true}, {"(x)|y", "(x)|y", true}, {"a$^", "a$^", true}}) {
        EXPECT_EQ(glob_matches(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
    }
    EXPECT_THROW(glob_to_regex("[!"), std::invalid_argument);
    EXPECT_THROW(glob_to_regex("[ab"), std::invalid_argument);
}

// A generated table of patterns and paths, matched by this engine and by
// python3-wcmatch (globmatch with GLOBSTAR, BRACE and DOTGLOB). They agree
// everywhere except where this dialect differs by design: a trailing "/**"
// also matches the folder itself and "**" alone matches every path.
TEST(GlobEngine, AgreesWithWcmatchOnGeneratedTable) {
    const std::vector<std::string> atoms = {"a", "b.py", "*", "?", "*.py", "[ab]", "[!a]", "{a,b}", "*.{py,md}", "x?"};
    const std::vector<std::string> paths = {"a", "b", "b.py", "a.md", "x1", "ab", "a/b.py", "a/a/b.py", "b/a",
                                            "c.py", "a/x1", ".a", "a/b", "d/e/f.md", "xy/b"};
    std::vector<std::string> patterns;
    for (const auto& x : atoms) {
        patterns.push_back(x);
        patterns.push_back("**/" + x);
        for (const auto& y : atoms) patterns.push_back(x + "/" + y);
        patterns.push_back(x + "/**/b.py");
    }
    json table = json::array();
    for (const auto& p : patterns) for (const auto& s : paths) table.push_back({p, s});
    vesko::testing::TempDir dir;
    vesko::testing::write_text(dir / "table.json", table.dump());
    const std::string script =
        "import json,sys\n"
        "from wcmatch import glob as g\n"
        "t=json.load(open(sys.argv[1]))\n"
        "f=g.GLOBSTAR|g.BRACE|g.DOTGLOB\n"
        "print(''.join('1' if g.globmatch(s,p,flags=f) else '0' for p,s in t))\n";
    vesko::testing::write_text(dir / "oracle.py", script);
    // globmatch takes the path first and the pattern second, which is why the script unpacks pairs
    // as p, s but calls globmatch(s, p).
    const auto result = run_command("/usr/bin/python3 " + sh_quote((dir / "oracle.py").string()) + " " +
                                    sh_quote((dir / "table.json").string()));
    ASSERT_EQ(result.status, 0) << "python3-wcmatch is needed (scripts/setup.sh installs it)";
    // Guards the result.out[i] index below. Python's print adds a line feed, so the output is one
    // character longer than the table.
    ASSERT_GE(result.out.size(), table.size());
    std::size_t compared = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string pattern = table[i][0], path = table[i][1];
        const bool ours = glob_matches(pattern, path);
        const bool theirs = result.out[i] == '1';
        ++compared;
        EXPECT_EQ(ours, theirs) << pattern << " vs " << path;
    }
    // All 1950 pairs are compared. The floor catches a table that silently shrank.
    EXPECT_GT(compared, 1500u);
}

TEST(TextFunctions, WindowsNumberingReplacementAndRendering) {
    const std::string three = "l1\nl2\nl3";
    // The offset is 0-based, so offset 3 in a three-line file is one past the end and is an error.
    // A negative offset clamps to 0.
    EXPECT_EQ(slice_lines(three, 3, 10).error.value_or(""), "Line offset 3 exceeds file length (3 lines)");
    EXPECT_EQ(slice_lines(three, -5, 1).text.value_or("?"), "l1");
    EXPECT_EQ(slice_lines(three, 1, 2147483647).text.value_or("?"), "l2\nl3");
    EXPECT_EQ(slice_lines(three, 0, 0).text.value_or("?"), "");
    // A file made only of line feeds comes back whole even at an offset past its end, instead of
    // raising the offset error.
    EXPECT_EQ(slice_lines("\n\n\n", 9, 1).text.value_or("?"), "\n\n\n");
    // Each row is the line number right-aligned in six columns, a tab, then the line, which is the
    // same layout as cat -n.
    EXPECT_EQ(format_content_with_line_numbers("a\nb", 1), "     1\ta\n     2\tb");
    // A 12000-character line is cut into 5000-character pieces (5000 + 5000 + 2000). The
    // continuation rows are numbered 7.1 and 7.2 and are right-aligned in the same six columns.
    const auto rows = format_content_with_line_numbers(std::string(12000, 'x'), 7);
    EXPECT_EQ(rows, "     7\t" + std::string(5000, 'x') + "\n   7.1\t" + std::string(5000, 'x') + "\n   7.2\t" +
                        std::string(2000, 'x'));
    // A long line of two-byte characters is cut on character boundaries.
    std::string wide;
    // 3000 two-byte characters make 6000 bytes. Each piece after its tab must still be valid
    // UTF-8.
    for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";
    for (const auto& piece : split_lines(format_content_with_line_numbers(wide, 1))) {
        EXPECT_TRUE(vesko::text::is_valid_utf8(piece.substr(piece.find('\t') + 1)));
    }
    // Matches are counted without overlap from the left, so "aa" occurs once in "aaa" and the
    // result is "ba".
    auto once = perform_string_replacement("aaa", "aa", "b", false);
    EXPECT_EQ(once.content.value_or(""), "ba");
    EXPECT_EQ(once.occurrences, 1);
    // Several occurrences without replace_all is an error, and no content is returned.
    EXPECT_EQ(perform_string_replacement("aaa", "a", "b", false).error.value_or(""),
              "Error: String 'a' appears 3 times in file. Use replace_all=True to replace all instances, or provide a "
              "more specific string with surrounding context.");
    // An empty search string counts as not found rather than matching everywhere.
    EXPECT_EQ(perform_string_replacement("aaa", "", "b", false).error.value_or(""),
              "Error: String not found in file: ''");
    // Content mode groups matches under each path, with paths sorted and lines kept in input
    // order. Count mode gives one total per path. The files mode lists the paths only.
    const std::vector<GrepMatch> matches = {{"/b", 1, "x"}, {"/a", 2, "y"}, {"/b", 4, "z"}};
    EXPECT_EQ(format_grep_matches(matches, GrepOutputMode::content), "/a:\n  2: y\n/b:\n  1: x\n  4: z");
    EXPECT_EQ(format_grep_matches(matches, GrepOutputMode::count), "/a: 1\n/b: 2");
    EXPECT_EQ(format_grep_matches(matches, GrepOutputMode::files_with_matches), "/a\n/b");
    EXPECT_EQ(format_grep_matches({}, GrepOutputMode::content), "No matches found");
    // Content made only of whitespace counts as empty and gets the reminder. Any visible character
    // suppresses it.
    EXPECT_EQ(empty_content_reminder(" \n").value_or(""), "System reminder: File exists but has empty contents");
    EXPECT_FALSE(empty_content_reminder("x"));
    // An array content is joined with "\n", and the non-string element becomes an empty line,
    // giving "a", "" and "b".
    EXPECT_EQ(file_data_from_json(json::parse(R"({"content":["a",1,"b"]})")).content, "a\n\nb");
    // A bare JSON string is accepted as file data and gets the default encoding "utf-8".
    EXPECT_EQ(file_data_from_json(json("s")).encoding, "utf-8");
    EXPECT_EQ(delve::estimate_tokens(""), 0u);
    EXPECT_EQ(delve::estimate_tokens("abcde"), 2u);
    // 27 characters fit a date, a time with six fractional digits and the trailing 'Z'.
    const auto now = utc_timestamp_now();
    EXPECT_EQ(now.size(), 27u);
    EXPECT_EQ(now.back(), 'Z');
}

TEST(MediaTypes, ExtensionsAndBase64) {
    // The extension match ignores case, so ".JPG" maps like ".jpg".
    EXPECT_EQ(mime_type_for_path("/img/PHOTO.JPG").value_or(""), "image/jpeg");
    EXPECT_TRUE(is_multimodal_path("/img/PHOTO.JPG"));
    EXPECT_TRUE(is_image_path("/logo.svg"));
    // Only the last extension counts, so ".tar.gz" maps to gzip.
    EXPECT_EQ(mime_type_for_path("/a/archive.tar.gz").value_or(""), "application/gzip");
    // A dot in a folder name, a trailing dot, no dot at all and a leading-dot name all give no
    // media type.
    EXPECT_FALSE(mime_type_for_path("/docs.old/README"));
    EXPECT_FALSE(mime_type_for_path("/file."));
    EXPECT_FALSE(mime_type_for_path("/Makefile"));
    EXPECT_FALSE(mime_type_for_path("/.profile"));
    EXPECT_FALSE(is_multimodal_path("/notes.md"));
    EXPECT_TRUE(is_pdf_path("/manual.pdf"));
    EXPECT_FALSE(is_image_path("/manual.pdf"));
    EXPECT_TRUE(is_audio_path("/clip.weba"));
    EXPECT_TRUE(is_video_path("/clip.webm"));
    // The empty, one-byte and two-byte inputs cover every padding case. The last string is built
    // with an explicit length of 6 so that the NUL byte and 0xff stay in it. coreutils base64 -w0
    // serves as the reference without line wrapping.
    for (const std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc\xff\x00z", 6)}) {
        vesko::testing::TempDir dir;
        vesko::testing::write_text(dir / "b", bytes);
        auto oracle = run_command("base64 -w0 " + sh_quote((dir / "b").string()));
        EXPECT_EQ(base64_encode(bytes), oracle.out);
    }
}

// ---- both backends ----

namespace {

// The JSON state handed out by test_context. Each fixture SetUp resets it to an empty object.
json g_state;
// Its second field becomes the StateBackend thread key, "rt:T1".
std::optional<RunContext> test_context() { return RunContext{&g_state, "T1", "tools:1:0"}; }
// Stands for running outside any run, which switches StateBackend to OS-thread keys.
std::optional<RunContext> no_context() { return std::nullopt; }

// Runs every typed test once per backend in Backends through the BackendProtocol interface.
template <typename B>
class BackendTest : public ::testing::Test {
protected:
    // Order matters here. The state is reset and the provider installed before pending writes are
    // drained, so writes staged by an earlier test cannot leak into this one. Only then is a fresh
    // backend built.
    void SetUp() override {
        g_state = json::object();
        set_run_context_provider(&test_context);
        StateBackend::take_pending_writes();
        backend = std::make_shared<B>();
    }
    // Drains staged writes and removes the provider, so later tests start with neither.
    void TearDown() override {
        StateBackend::take_pending_writes();
        set_run_context_provider(nullptr);
    }
    std::shared_ptr<BackendProtocol> backend;
};

using Backends = ::testing::Types<MemoryBackend, StateBackend>;
TYPED_TEST_SUITE(BackendTest, Backends);

}  // namespace

// write returns the normalised path. Rewriting the same content keeps created_at and never moves
// modified_at backwards. A rejected edit leaves the content untouched.
TYPED_TEST(BackendTest, WriteReadEditAndErrors) {
    auto& b = *this->backend;
    EXPECT_EQ(b.write("a//b", "x").path.value_or(""), "/a/b");
    EXPECT_EQ(b.write("\\x\\y", "y").path.value_or(""), "/x/y");
    b.write("/a.txt", "x y x");
    auto first = b.read("/a.txt", 0, 10).file_data;
    ASSERT_TRUE(first);
    b.write("/a.txt", "x y x");
    auto second = b.read("/a.txt", 0, 10).file_data;
    EXPECT_EQ(second->created_at, first->created_at);
    EXPECT_GE(*second->modified_at, *first->modified_at);
    EXPECT_EQ(b.read("/missing", 0, 1).error.value_or(""), "File not found: /missing");
    EXPECT_EQ(b.read("../x", 0, 1).error.value_or(""), "Path traversal not allowed: ../x");
    EXPECT_EQ(b.edit("/a.txt", "x", "z", false).error.value_or(""),
              "Error: String 'x' appears 2 times in file. Use replace_all=True to replace all instances, or provide a "
              "more specific string with surrounding context.");
    EXPECT_EQ(b.read("/a.txt", 0, 10).file_data->content, "x y x");
    EXPECT_EQ(b.edit("/a.txt", "x", "z", true).occurrences.value_or(0), 2);
    EXPECT_EQ(b.read("/a.txt", 0, 10).file_data->content, "z y z");
    EXPECT_EQ(b.edit("/nope", "x", "z", true).error.value_or(""), "File not found: /nope");
    b.write("/e", "");
    // Reading an empty file at offset 7 gives empty content, not the offset error that slice_lines
    // raises. The "?" fallback makes a missing file_data visible.
    EXPECT_EQ(b.read("/e", 7, 1).file_data.value_or(FileData{"?"}).content, "");
}

TYPED_TEST(BackendTest, ListingsGlobsAndTransfers) {
    auto& b = *this->backend;
    b.write("/old.txt", "1");
    b.write("/dir/b.txt", "22");
    b.write("/new.txt", "333");
    auto names = [](const std::vector<FileInfo>& e) {
        std::vector<std::string> out;
        for (const auto& i : e) out.push_back(i.path);
        return out;
    };
    using V = std::vector<std::string>;
    // Listing "/" includes the nested file, sorted by path. "/dir", "/dir/" and "dir" all list the
    // same folder.
    EXPECT_EQ(names(b.ls_info("/").entries), (V{"/dir/b.txt", "/new.txt", "/old.txt"}));
    for (const char* p : {"/dir", "/dir/", "dir"}) EXPECT_EQ(names(b.ls_info(p).entries), V{"/dir/b.txt"}) << p;
    // Listing a file path returns that file with its size in bytes, "22" being 2.
    EXPECT_EQ(b.ls_info("/dir/b.txt").entries.at(0).size.value_or(0), 2u);
    // A folder with nothing under it gives an empty listing, not an error.
    EXPECT_TRUE(b.ls_info("/nothing").entries.empty());
    EXPECT_FALSE(b.ls_info("/nothing").error);
    // "*.txt" from "/" does not descend into /dir, so only the two top-level files match, sorted
    // with /new.txt first. "**" reaches all three. A file used as the search root yields just that
    // file.
    auto globbed = b.glob("*.txt", "/").entries;
    ASSERT_EQ(globbed.size(), 2u);
    EXPECT_EQ(globbed[0].path, "/new.txt");
    EXPECT_EQ(names(b.glob("**", "/").entries).size(), 3u);
    EXPECT_EQ(names(b.glob("*.txt", "/dir/b.txt").entries), V{"/dir/b.txt"});
    // Upload results come back one per item in input order. A path traversal reports error code 4.
    auto up = b.upload_files({{"/a", "1"}, {"../b", "2"}});
    ASSERT_EQ(up.size(), 2u);
    EXPECT_FALSE(up[0].error);
    EXPECT_EQ(up[1].error.value_or(""), "Path traversal not allowed: ../b");
    EXPECT_EQ(up[1].error_code.value_or(0), 4);
    // Download results also follow input order. An empty path keeps "" and reports code 1, a
    // missing file gets the plain "File not found", and a Windows path reports code 4.
    auto down = b.download_files({"/a", "", "/zz", "C:/x"});
    ASSERT_EQ(down.size(), 4u);
    EXPECT_EQ(down[0].content.value_or(""), "1");
    EXPECT_EQ(down[1].path, "");
    EXPECT_EQ(down[1].error_code.value_or(0), 1);
    EXPECT_EQ(down[2].error.value_or(""), "File not found");
    EXPECT_EQ(down[3].error_code.value_or(0), 4);
}

// Reads and greps over both backends against coreutils on the same files.
TYPED_TEST(BackendTest, FileOperationsMatchCoreutils) {
    auto& b = *this->backend;
    vesko::testing::TempDir dir;
    std::string content;
    // Every seventh line (7, 14, 21, 28 and 35) ends in " needle\r", so the carriage return must
    // survive both reading and grepping. A 41st line without a final line feed is then added.
    for (int i = 1; i <= 40; ++i) content += "line " + std::to_string(i) + (i % 7 == 0 ? " needle\r" : "") + "\n";
    content += "tail needle";  // no final line feed
    vesko::testing::write_text(dir / "f.txt", content);
    const std::string file = sh_quote((dir / "f.txt").string());
    b.write("/src/f.txt", content);
    b.write("/other.md", "needle\n");
    for (auto [offset, limit] : std::vector<std::pair<int, int>>{{0, 2000}, {4, 9}, {39, 5}, {40, 1}}) {
        auto window = b.read("/src/f.txt", offset, limit);
        ASSERT_TRUE(window.file_data) << offset;
        const auto sed = run_command("sed -n '" + std::to_string(offset + 1) + "," + std::to_string(offset + limit) +
                                     "p' " + file);
        std::string expected = sed.out;
        // sed ends every line with a line feed, while read's content has none after its last line,
        // so one is dropped before comparing.
        if (!expected.empty() && expected.back() == '\n') expected.pop_back();
        EXPECT_EQ(window.file_data->content, expected) << offset << "," << limit;
        const auto cat = run_command("cat -n " + file + " | sed -n '" + std::to_string(offset + 1) + "," +
                                     std::to_string(offset + limit) + "p'");
        std::string numbered = cat.out;
        if (!numbered.empty() && numbered.back() == '\n') numbered.pop_back();
        EXPECT_EQ(format_content_with_line_numbers(window.file_data->content, offset + 1), numbered);
    }
    const auto grep = run_command("grep -F -n needle " + file);
    std::string ours;
    // Match text keeps the trailing carriage return, as grep prints it raw, and lines are 1-based
    // like grep -n.
    for (const auto& m : b.grep("needle", std::string_view("/src"), std::nullopt).matches) {
        ours += std::to_string(m.line) + ":" + m.text + "\n";
    }
    EXPECT_EQ(ours, grep.out);
    EXPECT_EQ(b.grep("needle", std::nullopt, std::string_view("*.md")).matches.size(), 1u);
    EXPECT_TRUE(b.grep("needle", std::nullopt, std::string_view("src/*.txt")).matches.empty());
    EXPECT_TRUE(b.grep("needle", std::string_view(""), std::nullopt).matches.empty());
}

TEST(StateBackend, ReadsStateStagesWritesAndTakesThem) {
    // Files are seeded in state under "files". A null entry reads as not found.
    g_state = {{"files", {{"/s.txt", {{"content", "from state"}, {"encoding", "utf-8"}}}, {"/gone", nullptr}}}};
    set_run_context_provider(&test_context);
    StateBackend::take_pending_writes();
    StateBackend b;
    // Inside a run the key is "rt:" followed by the context's thread id.
    EXPECT_EQ(StateBackend::thread_key(), "rt:T1");
    EXPECT_EQ(b.read("/s.txt", 0, 10).file_data->content, "from state");
    EXPECT_EQ(b.read("/gone", 0, 10).error.value_or(""), "File not found: /gone");
    // A write is staged and readable at once. The failed edit stages nothing, so exactly one write
    // is taken.
    b.write("/a.txt", "new");
    EXPECT_EQ(b.read("/a.txt", 0, 10).file_data->content, "new");
    EXPECT_EQ(b.edit("/a.txt", "zz", "y", false).error.value_or(""), "Error: String not found in file: 'zz'");
    auto taken = StateBackend::take_pending_writes();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.at("/a.txt")->content, "new");
    // Taking the writes also clears them, so a second take is empty.
    EXPECT_TRUE(StateBackend::take_pending_writes().empty());
    // Outside a run the key is the OS thread.
    set_run_context_provider(&no_context);
    EXPECT_EQ(StateBackend::thread_key().rfind("th:", 0), 0u);
    b.write("/o.txt", "o");
    EXPECT_EQ(b.read("/o.txt", 0, 1).file_data->content, "o");
    EXPECT_EQ(StateBackend::take_pending_writes().size(), 1u);
    set_run_context_provider(nullptr);
    // For empty input FNV-1a 64-bit returns its standard offset basis. One byte checks a single
    // xor-and-multiply round.
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
}

namespace {
// The first read throws and clears fail, so every later read goes through to MemoryBackend.
class ThrowingBackend : public MemoryBackend {
public:
    bool fail = true;
    ReadResult read(std::string_view path, std::int32_t offset, std::int32_t limit) override {
        if (fail) {
            fail = false;
            throw std::runtime_error("read broke");
        }
        return MemoryBackend::read(path, offset, limit);
    }
};
}  // namespace

// read_async runs the overridden read and rethrows what it throws through run_sync, and the next
// call succeeds. grep_async takes the glob filter "x", which admits "/x".
TEST(BackendProtocol, TwinsRunTheOverrideAndRethrow) {
    auto b = std::make_shared<ThrowingBackend>();
    b->write("/x", "hello");
    EXPECT_THROW(corvane::run_sync(b->read_async(std::string("/x"), 0, 10)), std::runtime_error);
    auto ok = corvane::run_sync(b->read_async(std::string("/x"), 0, 10));
    EXPECT_EQ(ok.file_data->content, "hello");
    auto grep = corvane::run_sync(b->grep_async("ell", std::nullopt, std::string("x")));
    EXPECT_EQ(grep.matches.size(), 1u);
    // Implements only the synchronous operations, leaving download_files to the BackendProtocol
    // default.
    class Bare : public BackendProtocol {
        LsResult ls_info(std::string_view) override { return {}; }
        ReadResult read(std::string_view, std::int32_t, std::int32_t) override { return {}; }
        GrepResult grep(std::string_view, std::optional<std::string_view>, std::optional<std::string_view>) override {
            return {};
        }
        GlobResult glob(std::string_view, std::string_view) override { return {}; }
        WriteResult write(std::string_view, std::string_view) override { return {}; }
        EditResult edit(std::string_view, std::string_view, std::string_view, bool) override { return {}; }
    } bare;
    // The default answers one entry per path in order, each keeping its path and carrying a
    // message but no error code. An empty request gives an empty result.
    auto down = bare.download_files({"/a", "/b"});
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[1].path, "/b");
    EXPECT_EQ(down[0].error.value_or(""), "operation not implemented for this backend");
    EXPECT_FALSE(down[0].error_code);
    EXPECT_TRUE(bare.download_files({}).empty());
}
