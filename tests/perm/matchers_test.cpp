// Pattern matchers: path glob, star wildcard, URL host, and the path helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "perm/matchers.hpp"
#include "temp_dir.hpp"

namespace vesko::perm {
namespace {

// One glob case; fold makes the comparison ignore letter case.
struct GlobRow {
    const char* pattern;
    const char* text;
    bool fold;
    bool expected;
};

TEST(PathGlob, Table) {
    const std::vector<GlobRow> rows = {
        {"src/*.c", "src/a.c", false, true},
        {"src/*.c", "src/x/a.c", false, false},
        {"src/**", "src", false, true},
        {"src/**", "src/", false, true},
        {"src/**", "src/x/y", false, true},
        {"src/**", "srcx", false, false},
        {"**/x", "a/b/x", false, true},
        {"**/x", "x", false, false},
        {"a/**/b", "a/b", false, true},
        {"a/**/b", "a/x/b", false, true},
        {"a/**/b", "a/x/y/b", false, true},
        {"a/**/b", "a/xb", false, false},
        {"a/**/b", "ab", false, false},
        {"a?c", "abc", false, true},
        {"a?c", "a/c", false, false},
        {"*", "abc", false, true},
        {"*", "a/b", false, false},
        {"**", "a/b", false, true},
        {"***", "a/b", false, true},
        {"", "", false, true},
        {"", "a", false, false},
        {"C:/Work/*", "c:/work/a", true, true},
        {"C:/Work/*", "c:/work/a", false, false},
        {"/home/u/secrets/**", "/home/u/secrets", false, true},
        {"/home/u/secrets/**", "/home/u/secrets2", false, false},
        {"/home/u/*.env", "/home/u/.env", false, true},
        {"x*y*z", "xaaybbz", false, true},
        {"x*y*z", "xaaybb", false, false},
    };
    for (const GlobRow& row : rows) {
        EXPECT_EQ(glob_matches(row.pattern, row.text, row.fold), row.expected)
            << row.pattern << " vs " << row.text << " fold=" << row.fold;
    }
}

TEST(PathGlob, ManyStarsAgainstLongTextStaysBounded) {
    // Would take exponential time with a backtracking matcher.
    const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
    // The text has no b, so every way of placing the stars has to be rejected.
    const std::string text(20000, 'a');
    EXPECT_FALSE(glob_matches(pattern, text, false));
    EXPECT_FALSE(wildcard_matches(pattern, text, false));
}

TEST(StarWildcard, Table) {
    struct Row {
        const char* pattern;
        const char* text;
        bool fold;
        bool expected;
    };
    // Unlike glob_matches, * here also crosses slashes and ? is an ordinary character. The match
    // must cover the whole text, so --force-with-lease does not match a pattern ending in --force.
    const std::vector<Row> rows = {
        {"git * --force", "git push origin --force", false, true},
        {"git * --force", "git push origin --force-with-lease", false, false},
        {"a?", "ab", false, false},
        {"a?", "a?", false, true},
        {"*", "", false, true},
        {"", "", false, true},
        {"**", "", false, true},
        {"ab", "abc", false, false},
        {"ls *", "ls a/b/c", false, true},
        {"GIT PUSH*", "git push origin", true, true},
        {"GIT PUSH*", "git push origin", false, false},
        {"*b*b", "abab", false, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(wildcard_matches(row.pattern, row.text, row.fold), row.expected) << row.pattern << " vs " << row.text;
    }
}

TEST(UrlHost, Table) {
    // The rows show the host lowercased and stripped of user info, port and a trailing dot, with
    // IPv6 brackets removed. There is no host for a text without a scheme, an empty host or a
    // second "@"; characters such as "_" are kept.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"https://User@Example-Host.:8443/path?q=1", "example-host"},
        {"http://[::1]:8080/x", "::1"},
        // libcurl refuses an unclosed bracket and a second "@": no request, no host.
        {"http://[::1", std::nullopt},
        {"https://a.b.c#frag", "a.b.c"},
        {"https://u:p@x@host.org", std::nullopt},
        {"example.org/path", std::nullopt},
        {":///path", std::nullopt},
        {"ab", std::nullopt},
        {"https://", std::nullopt},
        {"https://.", std::nullopt},
        {"HTTPS://WWW.EXAMPLE.ORG", "www.example.org"},
        {"https://bad_host.org/", "bad_host.org"},
    };
    for (const auto& [url, host] : rows) EXPECT_EQ(url_host(url), host) << url;
}

TEST(TextHelpers, AsciiLowerFoldsOnlyAsciiLetters) {
    // Only A to Z change; the two bytes of the UTF-8 letter pass through as they are.
    EXPECT_EQ(vesko::ascii_lower("AbC-\xC3\x84Z"), "abc-\xC3\x84z");
}

TEST(PathHelpers, CanonicalFormsOfMissingAndLinkedPaths) {
    testing::TempDir dir;
    const auto base = dir.path();
    // A directory that does not exist still gives a normalised path.
    const auto missing = vesko::canonical_or_self(base / "no" / "such" / ".." / "dir");
    // The existing prefix is canonicalised and the missing remainder normalised lexically, so
    // no/such/../dir becomes no/dir.
    EXPECT_EQ(missing, std::filesystem::weakly_canonical(base) / "no" / "dir");
    // A link inside the directory that points outside resolves to its target.
    std::filesystem::create_directories(base / "outside");
    std::filesystem::create_directories(base / "root");
    std::filesystem::create_directory_symlink(base / "outside", base / "root" / "link");
    // The link is followed even though f does not exist below its target.
    EXPECT_EQ(canonical_or_normal(base / "root" / "link" / "f"), std::filesystem::weakly_canonical(base) / "outside" / "f");
    // A relative missing path stays relative; only the doubled slash, "." and ".." are removed.
    EXPECT_EQ(canonical_or_normal("nonexistent-a//b/./c/../d"), "nonexistent-a/b/d");
}

TEST(PathHelpers, AbsoluteTextsAndJoining) {
    EXPECT_TRUE(is_absolute_path_text("/etc", false));
    EXPECT_FALSE(is_absolute_path_text("etc", false));
    // Without the Windows flag a drive prefix is not absolute.
    EXPECT_FALSE(is_absolute_path_text("C:/x", false));
    EXPECT_TRUE(is_absolute_path_text("C:/x", true));
    EXPECT_EQ(join_if_relative("/r", "/etc/passwd", false), "/etc/passwd");
    EXPECT_EQ(join_if_relative("/r", "a/b", false), "/r/a/b");
    // A trailing slash is dropped, except when the text is the root itself.
    EXPECT_EQ(path_match_text("/a/b/"), "/a/b");
    EXPECT_EQ(path_match_text("/"), "/");
}

struct AbsoluteRow {
    const char* text;
    bool windows;
    bool expected;
};

TEST(PathHelpers, AbsoluteTextsByPlatformRules) {
    // Under POSIX rules only a leading / makes a text absolute. Under Windows rules a drive letter
    // followed by either separator counts, and so do a UNC prefix in either slash style and a
    // single leading separator. A bare drive, a drive-relative text, a digit drive and a relative
    // path do not count.
    const std::vector<AbsoluteRow> rows = {
        {"/etc", false, true},
        {"C:\\x", false, false},
        {"\\\\server\\share", false, false},
        {"\\x", false, false},
        {"/x", true, true},
        {"C:/x", true, true},
        {"c:\\x", true, true},
        {"Z:\\", true, true},
        {"\\\\server\\share\\f.txt", true, true},
        {"//server/share", true, true},
        {"\\x", true, true},
        {"C:", true, false},
        {"C:x", true, false},
        {"1:/x", true, false},
        {"x\\y", true, false},
        {"", true, false},
    };
    for (const auto& [text, windows, expected] : rows) {
        EXPECT_EQ(is_absolute_path_text(text, windows), expected) << text << " windows=" << windows;
    }
    // Under the Windows rules an absolute text is taken as it stands, a
    // relative one goes below the base.
    EXPECT_EQ(join_if_relative("/r", "C:\\x\\y", true), std::filesystem::path("C:\\x\\y"));
    EXPECT_EQ(join_if_relative("/r", "\\\\server\\share\\f", true), std::filesystem::path("\\\\server\\share\\f"));
    EXPECT_EQ(join_if_relative("/r", "a/b", true), std::filesystem::path("/r/a/b"));
    // Under POSIX rules the drive text is relative, so it goes below the base.
    EXPECT_EQ(join_if_relative("/r", "C:\\x", false), std::filesystem::path("/r") / "C:\\x");
}

}  // namespace
}  // namespace vesko::perm
