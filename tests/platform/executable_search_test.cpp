/*
 * Tests how find_executable resolves a program name against a list of directories, and how
 * split_list, is_absolute_path, sanitize_path_list, getenv_utf8, normalize_path_env and
 * own_module_dir treat path lists and the environment. Each platform has its own fixture. Its
 * SetUp builds two program directories, d1 and d2, under a TempDir, plus files, a directory and,
 * on POSIX, links that must not count as programs. Table-driven tests then compare each found path
 * with the row's expected text, where an empty string means not found. The tests that change the
 * current directory restore it before asserting, and the last test runs a real shell to see the
 * PATH a child inherits.
 */
#include "platform/executable_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "os/environment.hpp"
#include "os/shell.hpp"
#include "platform/subprocess.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

namespace fs = std::filesystem;
using vesko::subprocess::find_executable;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;
using vesko::testing::write_text;

namespace {

#if defined(_WIN32)
// Windows tells a program by its extension: the content and the mode do not
// matter, and this system (Wine) makes no symbolic links.
void make_file(const fs::path& path) { write_text(path, "@exit /b 0\r\n"); }

// Two directories of programs and a few things that are not programs, with
// the executable extensions fixed for the test.
class ExecutableSearch : public ::testing::Test {
protected:
    // d1 and d2 are kept as UTF-8 text because find_executable takes and returns strings; every
    // expected path below is built by appending to them, so it has exactly this spelling.
    void SetUp() override {
        d1 = vesko::testing::utf8_text(dir / "d1");
        d2 = vesko::testing::utf8_text(dir / "d2");
        make_file(dir / "d1" / "tool.exe");
        make_file(dir / "d2" / "tool.exe");
        make_file(dir / "d2" / "other.cmd");
        make_file(dir / "d1" / "notes.txt");
        // dual has both a .exe and a .com file, so the order of the PATHEXT list, with .COM first,
        // decides which one comes back.
        make_file(dir / "d1" / "dual.exe");
        make_file(dir / "d1" / "dual.com");
        // script.v2 ends in an extension that PATHEXT does not list, so the search must append a
        // listed extension to it rather than take .v2 as the program's own extension.
        make_file(dir / "d1" / "script.v2.bat");
        make_file(dir / "d1" / "sub" / "inner.exe");
        // A directory whose name carries a listed extension must still be rejected: only files
        // count as programs.
        fs::create_directories(dir / "d1" / "folder.exe");
        // rel/relonly lies outside d1 and d2 and can be reached only through a relative directory
        // piece, which RelativeDirectoriesAreNeverSearched expects never to be searched.
        make_file(dir / "rel" / "relonly.exe");
    }

    TempDir dir;
    std::string d1, d2;
    // Pins PATHEXT for every test of the fixture, so the results do not depend on the machine's
    // own list; .COM comes before .EXE, which the dual row relies on.
    ScopedEnv pathext{"PATHEXT", ".COM;.EXE;.BAT;.CMD"};
};
#else
// The executable mode is owner_all plus group_read (0740), and the other mode is 0600 with no
// execute bit at all; the execute bit is the only thing that separates a program from a plain file
// on POSIX.
void make_file(const fs::path& path, bool executable) {
    write_text(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, executable ? fs::perms::owner_all | fs::perms::group_read
                                     : fs::perms::owner_read | fs::perms::owner_write);
}

// Two directories of programs and a few things that are not programs.
class ExecutableSearch : public ::testing::Test {
protected:
    // On POSIX the path's bytes are the text, so string() is enough here.
    void SetUp() override {
        d1 = (dir / "d1").string();
        d2 = (dir / "d2").string();
        make_file(dir / "d1" / "tool", true);
        make_file(dir / "d2" / "tool", true);
        make_file(dir / "d2" / "other", true);
        make_file(dir / "d1" / "notes.txt", false);
        // The name holds a literal backslash, which is an ordinary byte in a POSIX file name; the
        // row "backslash is a file-name byte" must find it as written.
        make_file(dir / "d1" / "back\\slash", true);
        make_file(dir / "d1" / "sub" / "inner", true);
        fs::create_directories(dir / "d1" / "folder");
        // perms::all gives the directory every execute bit, so only its kind, not its mode, can
        // make the search reject it.
        fs::permissions(dir / "d1" / "folder", fs::perms::all);
        // linked points to an executable file and must be accepted through the link, while
        // dangling points to a name that is never created and must be rejected.
        fs::create_symlink(dir / "d2" / "other", dir / "d1" / "linked");
        fs::create_symlink(dir / "d1" / "missing", dir / "d1" / "dangling");
        make_file(dir / "rel" / "relonly", true);
    }

    TempDir dir;
    std::string d1, d2;
};
#endif

}  // namespace

TEST_F(ExecutableSearch, ResolvesAgainstAbsoluteDirectoriesInOrder) {
#if defined(_WIN32)
    struct Case {
        const char* what;
        std::string name;
        std::string dirs;
        std::string expected;
    };
    // The quoted form of d1 must be searched with the quotes removed, and the result carries no
    // quotes.
    const std::string quoted_d1 = "\"" + d1 + "\"";
    std::string forward_d1 = d1;
    // d1 spelled with forward slashes: the row expects the result to keep them as written and to
    // add a backslash before the name.
    std::replace(forward_d1.begin(), forward_d1.end(), '\\', '/');
    // An existing absolute program path: it is returned unchanged when the list holds an absolute
    // directory, and not at all when the list is empty.
    const std::string shell = vesko::os::posix_shell_path();
    // The result is the directory as written, a backslash, and the name with the matched PATHEXT
    // entry's spelling; for example, tool in d1 gives d1 + "\\tool.EXE". A name that already ends
    // in a listed extension keeps its own spelling, as TOOL.Exe does. The last two rows assume
    // that d1 starts with a drive letter, a colon and a backslash: substr(2) drops the drive, and
    // cutting out index 2 drops the root. Both results are relative, so both must find nothing.
    const Case cases[] = {
        {"first directory wins", "tool", d1 + ";" + d2, d1 + "\\tool.EXE"},
        {"order decides", "tool", d2 + ";" + d1, d2 + "\\tool.EXE"},
        {"later directory", "other", d1 + ";" + d2, d2 + "\\other.CMD"},
        {"trailing separator on a directory", "tool", d1 + "\\", d1 + "\\tool.EXE"},
        {"forward slashes in a directory", "tool", forward_d1, forward_d1 + "\\tool.EXE"},
        {"quoted directory", "tool", quoted_d1, d1 + "\\tool.EXE"},
        {"the name's own listed extension", "tool.exe", d1, d1 + "\\tool.exe"},
        {"extensions match in any case", "TOOL.Exe", d1, d1 + "\\TOOL.Exe"},
        {"PATHEXT's order decides", "dual", d1, d1 + "\\dual.COM"},
        {"an unlisted extension gets one appended", "script.v2", d1, d1 + "\\script.v2.BAT"},
        {"not executable", "notes.txt", d1, ""},
        {"not executable by its stem", "notes", d1, ""},
        {"a directory is no program", "folder", d1, ""},
        {"a directory with a listed extension", "folder.exe", d1, ""},
        {"relative name with a backslash", "sub\\inner", d1, d1 + "\\sub\\inner.EXE"},
        {"relative name with a slash", "sub/inner", d1, d1 + "\\sub/inner.EXE"},
        {"absolute name stands for itself", shell, d1, shell},
        {"absolute name needs an absolute directory", shell, "", ""},
        {"empty name", "", d1, ""},
        {"missing everywhere", "nothing-here", d1 + ";" + d2, ""},
        {"empty and blank pieces are skipped", "tool", ";;  ;" + d2, d2 + "\\tool.EXE"},
        {"a directory rooted without a drive is relative", "tool", d1.substr(2), ""},
        {"a drive without a root is relative", "tool", d1.substr(0, 2) + d1.substr(3), ""},
    };
    // The row's description is streamed so that a failure names the case.
    for (const Case& c : cases) {
        EXPECT_EQ(find_executable(c.name, c.dirs), c.expected) << c.what;
    }
    // The extensions given, else PATHEXT, else the system's default four.
    EXPECT_EQ(find_executable("other", d2, ".EXE"), "");
    // An explicit extension list replaces PATHEXT: with .EXE alone, other.cmd is not found; with
    // ".exe;.cmd" it is, and the appended extension takes the given list's spelling, here
    // lowercase.
    EXPECT_EQ(find_executable("other", d2, ".exe;.cmd"), d2 + "\\other.cmd");
    {
        // With only .CMD listed, tool.exe is found neither by its stem nor by its full name,
        // because a name's own extension counts only when it is listed.
        ScopedEnv only_cmd("PATHEXT", ".CMD");
        EXPECT_EQ(find_executable("tool", d1 + ";" + d2), "");
        EXPECT_EQ(find_executable("tool.exe", d1), "");
        EXPECT_EQ(find_executable("other", d1 + ";" + d2), d2 + "\\other.CMD");
    }
    {
        // With PATHEXT unset the default list still puts .COM before .EXE and still contains .CMD.
        ScopedEnv unset("PATHEXT", nullptr);
        EXPECT_EQ(find_executable("dual", d1), d1 + "\\dual.COM");
        EXPECT_EQ(find_executable("other", d2), d2 + "\\other.CMD");
    }
#else
    struct Case {
        const char* what;
        std::string name;
        std::string dirs;
        std::string expected;
    };
    const std::string quoted_d1 = "\"" + d1 + "\"";
    // Here the result is the directory as written, a slash and the name; a trailing slash on the
    // directory is not doubled, so d1 + "/" gives d1 + "/tool". No extension is ever added, so
    // tool.exe does not match the file tool.
    const Case cases[] = {
        {"first directory wins", "tool", d1 + ":" + d2, d1 + "/tool"},
        {"order decides", "tool", d2 + ":" + d1, d2 + "/tool"},
        {"later directory", "other", d1 + ":" + d2, d2 + "/other"},
        {"trailing slash on a directory", "tool", d1 + "/", d1 + "/tool"},
        {"quoted directory", "tool", quoted_d1, d1 + "/tool"},
        {"not executable", "notes.txt", d1, ""},
        {"a directory is no program", "folder", d1, ""},
        {"link to a program", "linked", d1, d1 + "/linked"},
        {"dangling link", "dangling", d1, ""},
        {"backslash is a file-name byte", "back\\slash", d1, d1 + "/back\\slash"},
        {"relative name with a slash", "sub/inner", d1, d1 + "/sub/inner"},
        {"absolute name stands for itself", "/bin/sh", d1, "/bin/sh"},
        {"absolute name needs an absolute directory", "/bin/sh", "", ""},
        {"empty name", "", d1, ""},
        {"missing everywhere", "nothing-here", d1 + ":" + d2, ""},
        {"empty and blank pieces are skipped", "tool", "::  :" + d2, d2 + "/tool"},
        {"extension as text is not added", "tool.exe", d1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_executable(c.name, c.dirs), c.expected) << c.what;
    }
    // There are no executable extensions: a PATHEXT list changes nothing.
    EXPECT_EQ(find_executable("tool", d1, ".COM;.EXE"), d1 + "/tool");
    // The extension argument has no effect on POSIX, so passing a list gives the same answer as
    // passing none.
    EXPECT_EQ(find_executable("tool", d1, ".EXE"), find_executable("tool", d1));
#endif
}

TEST_F(ExecutableSearch, RelativeDirectoriesAreNeverSearched) {
#if defined(_WIN32)
    fs::path before = fs::current_path();
    // The current directory is moved to dir so that rel, . and .\rel would all reach rel/relonly
    // if relative pieces were searched; the results are stored and asserted only after the
    // directory is restored.
    fs::current_path(dir.path());
    std::string rel = find_executable("relonly", "rel;.;.\\rel;" + d1);
    // An empty piece is not taken as the current directory.
    std::string empty_piece = find_executable("relonly", ";" + d1);
    // A path rooted with a backslash but without a drive counts as relative too.
    std::string rooted = find_executable("relonly", "\\rel;" + d1);
    fs::current_path(before);
    EXPECT_EQ(rel, "");
    EXPECT_EQ(empty_piece, "");
    EXPECT_EQ(rooted, "");
#else
    fs::path before = fs::current_path();
    fs::current_path(dir.path());
    // Both rel and . would reach rel/relonly from dir; neither may be searched.
    std::string rel = find_executable("relonly", "rel:.:" + d1);
    std::string empty_piece = find_executable("relonly", ":" + d1);
    fs::current_path(before);
    EXPECT_EQ(rel, "");
    EXPECT_EQ(empty_piece, "");
#endif
}

TEST(PathLists, SplitAbsoluteAndSanitize) {
#if defined(_WIN32)
    using vesko::subprocess::is_absolute_path;
    using vesko::subprocess::sanitize_path_list;
    using vesko::subprocess::split_list;

    // An empty list splits into one empty piece, not into none, and a lone ";" gives two; callers
    // must skip empty pieces themselves.
    EXPECT_EQ(split_list(""), std::vector<std::string_view>({""}));
    EXPECT_EQ(split_list("a;;b"), std::vector<std::string_view>({"a", "", "b"}));
    EXPECT_EQ(split_list(";"), std::vector<std::string_view>({"", ""}));
    // A colon is not a separator on Windows, so a drive path with a colon stays whole.
    EXPECT_EQ(split_list("C:\\a:b"), std::vector<std::string_view>({"C:\\a:b"}));

    struct Abs {
        const char* path;
        bool absolute;
    };
    // Absolute means a drive letter, a colon and a separator, or a double-separator share prefix.
    // A bare drive, a drive-relative path, a root without a drive, a leading space, a digit in
    // place of the letter and ~ all count as relative.
    for (const Abs& c : {Abs{"C:\\Windows", true}, Abs{"c:/tools", true}, Abs{"Z:\\", true},
                         Abs{"\\\\server\\share", true}, Abs{"//server/share", true}, Abs{"C:", false},
                         Abs{"C:dir", false}, Abs{"\\Windows", false}, Abs{"/usr/bin", false}, Abs{"", false},
                         Abs{"   ", false}, Abs{" C:\\x", false}, Abs{".\\x", false}, Abs{"~\\bin", false},
                         Abs{"1:\\x", false}, Abs{"usr\\bin", false}}) {
        EXPECT_EQ(is_absolute_path(c.path), c.absolute) << c.path;
    }

    struct Clean {
        const char* list;
        const char* expected;
    };
    // Only absolute pieces survive, in order, joined by ";". Tracing the first row: C:\a is kept,
    // the empty piece is dropped, b is relative, D:/c is kept, the blank piece is dropped, "C:\q"
    // is kept with its quotes, "rel" and .\x are relative, and the share is kept.
    for (const Clean& c : {Clean{"C:\\a;;b;D:/c; ;\"C:\\q\";\"rel\";.\\x;\\\\srv\\s", "C:\\a;D:/c;\"C:\\q\";\\\\srv\\s"},
                           Clean{"", ""}, Clean{"rel;other", ""}, Clean{"C:\\only", "C:\\only"},
                           Clean{"\"", ""}, Clean{"/usr/bin;\\bin", ""}}) {
        EXPECT_EQ(sanitize_path_list(c.list), c.expected) << c.list;
    }
#else
    using vesko::subprocess::is_absolute_path;
    using vesko::subprocess::sanitize_path_list;
    using vesko::subprocess::split_list;

    // The same rules with ":" as the separator.
    EXPECT_EQ(split_list(""), std::vector<std::string_view>({""}));
    EXPECT_EQ(split_list("a::b"), std::vector<std::string_view>({"a", "", "b"}));
    EXPECT_EQ(split_list(":"), std::vector<std::string_view>({"", ""}));
    // ";" is not a separator on POSIX.
    EXPECT_EQ(split_list("/a;b"), std::vector<std::string_view>({"/a;b"}));

    struct Abs {
        const char* path;
        bool absolute;
    };
    // Only a leading "/" makes a POSIX path absolute; the drive and share spellings are relative
    // here.
    for (const Abs& c : {Abs{"/", true}, Abs{"/usr/bin", true}, Abs{"usr/bin", false}, Abs{"", false},
                         Abs{"   ", false}, Abs{" /usr", false}, Abs{"./x", false}, Abs{"~/bin", false},
                         Abs{"C:\\Windows", false}, Abs{"\\\\server\\share", false}}) {
        EXPECT_EQ(is_absolute_path(c.path), c.absolute) << c.path;
    }

    struct Clean {
        const char* list;
        const char* expected;
    };
    // Tracing the first row: /a, /c and "/q" survive, and the empty, blank, quoted-relative and
    // ./x pieces are dropped.
    for (const Clean& c : {Clean{"/a::b:/c: :\"/q\":\"rel\":./x", "/a:/c:\"/q\""},
                           Clean{"", ""}, Clean{"rel:other", ""}, Clean{"/only", "/only"},
                           Clean{"\"", ""}}) {
        EXPECT_EQ(sanitize_path_list(c.list), c.expected) << c.list;
    }
#endif
}

TEST(PathLists, EnvironmentReadsAndTheOwnDirectory) {
#if defined(_WIN32)
    using vesko::subprocess::getenv_utf8;
    {
        // The value holds two non-ASCII bytes and must come back byte for byte.
        ScopedEnv set("VESKO_T_SEARCH", "value \xC3\xA9");
        EXPECT_EQ(getenv_utf8("VESKO_T_SEARCH"), "value \xC3\xA9");
    }
    {
        ScopedEnv unset("VESKO_T_SEARCH", nullptr);
        // Unset and set-to-empty both read as "", so getenv_utf8 cannot tell them apart.
        EXPECT_EQ(getenv_utf8("VESKO_T_SEARCH"), "");
    }
    {
        ScopedEnv empty("VESKO_T_SEARCH", "");
        EXPECT_EQ(getenv_utf8("VESKO_T_SEARCH"), "");
    }
    // An empty variable name reads as "" rather than failing.
    EXPECT_EQ(getenv_utf8(""), "");

    // own_module_dir must give the directory of the running test program, as UTF-8 text.
    EXPECT_EQ(vesko::subprocess::own_module_dir(),
              vesko::testing::utf8_text(vesko::testing::own_program_path().parent_path()));
#else
    using vesko::subprocess::getenv_utf8;
    {
        ScopedEnv set("VESKO_T_SEARCH", "value \xC3\xA9");
        EXPECT_EQ(getenv_utf8("VESKO_T_SEARCH"), "value \xC3\xA9");
    }
    {
        ScopedEnv unset("VESKO_T_SEARCH", nullptr);
        EXPECT_EQ(getenv_utf8("VESKO_T_SEARCH"), "");
    }
    {
        ScopedEnv empty("VESKO_T_SEARCH", "");
        EXPECT_EQ(getenv_utf8("VESKO_T_SEARCH"), "");
    }
    EXPECT_EQ(getenv_utf8(""), "");

    // Compared with the canonical path of /proc/self/exe, so the directory must come back with its
    // links resolved.
    EXPECT_EQ(vesko::subprocess::own_module_dir(),
              fs::canonical("/proc/self/exe").parent_path().string());
#endif
}

TEST(PathLists, NormalizePathEnvDropsEmptyAndBlankPieces) {
#if defined(_WIN32)
    using vesko::subprocess::getenv_utf8;
    using vesko::subprocess::normalize_path_env;
    struct Case {
        const char* path;  // nullptr: unset
        const char* result;
        const char* after;  // nullptr: unset afterwards
    };
    // Each row gives PATH before the call, the returned value, and PATH afterwards. Only pieces
    // made wholly of spaces, or empty, are dropped. When nothing is left, PATH ends unset rather
    // than empty.
    const Case cases[] = {
        {"C:\\bin;;  ;D:\\bin", "C:\\bin;D:\\bin", "C:\\bin;D:\\bin"},
        {";C:\\bin;", "C:\\bin", "C:\\bin"},
        {"C:\\bin;D:\\bin", "C:\\bin;D:\\bin", "C:\\bin;D:\\bin"},
        {" C:\\odd ;D:\\bin", " C:\\odd ;D:\\bin", " C:\\odd ;D:\\bin"},  // non-blank pieces stay as written
        {"C:\\a:b", "C:\\a:b", "C:\\a:b"},                                 // a colon separates nothing
        {"; ; ;", "", nullptr},
        {nullptr, "", nullptr},
    };
    for (const Case& c : cases) {
        // A nullptr value unsets PATH for this row; the ScopedEnv ends with each iteration, so
        // every row starts from its own value.
        ScopedEnv path("PATH", c.path);
        EXPECT_EQ(normalize_path_env(), c.result) << (c.path ? c.path : "<unset>");
        std::string now;
        // get_env reports whether the variable exists at all, which is what tells "unset" apart
        // from "empty" here.
        const bool set = vesko::os::get_env("PATH", now);
        if (c.after == nullptr) {
            EXPECT_FALSE(set) << (c.path ? c.path : "<unset>");
        } else {
            ASSERT_TRUE(set);
            EXPECT_EQ(now, c.after);
        }
    }
#else
    using vesko::subprocess::getenv_utf8;
    using vesko::subprocess::normalize_path_env;
    struct Case {
        const char* path;  // nullptr: unset
        const char* result;
        const char* after;  // nullptr: unset afterwards
    };
    const Case cases[] = {
        {"/usr/bin::  :/bin", "/usr/bin:/bin", "/usr/bin:/bin"},
        {":/usr/bin:", "/usr/bin", "/usr/bin"},
        {"/usr/bin:/bin", "/usr/bin:/bin", "/usr/bin:/bin"},
        {" /odd :/bin", " /odd :/bin", " /odd :/bin"},  // non-blank pieces stay as written
        {": : :", "", nullptr},
        {nullptr, "", nullptr},
    };
    for (const Case& c : cases) {
        ScopedEnv path("PATH", c.path);
        EXPECT_EQ(normalize_path_env(), c.result) << (c.path ? c.path : "<unset>");
        // std::getenv gives nullptr only for an unset variable, so an unset PATH is told apart
        // from an empty one.
        const char* now = std::getenv("PATH");
        if (c.after == nullptr) {
            EXPECT_EQ(now, nullptr) << (c.path ? c.path : "<unset>");
        } else {
            ASSERT_NE(now, nullptr);
            EXPECT_STREQ(now, c.after);
        }
    }
#endif
}

// The cleaned PATH is what children inherit, and a child spawned by name
// finds its program on it.
TEST(PathLists, ChildrenInheritTheCleanedPath) {
#if defined(_WIN32)
    // Empty and blank pieces are added at both ends of the original PATH. The child must then see
    // the original with all empty or blank pieces removed, a list that is rebuilt below by the
    // same rule.
    std::string original = vesko::subprocess::getenv_utf8("PATH");
    ScopedEnv path("PATH", (";;" + original + "; ;").c_str());
    vesko::subprocess::normalize_path_env();
    vesko::subprocess::Options o;
    // /d skips AutoRun commands and /s keeps the command's quoting; echo ends its line with CR LF,
    // hence the expected suffix.
    o.argv = {"cmd", "/d", "/s", "/c", "echo %PATH%"};
    auto r = vesko::subprocess::run(o);
    ASSERT_TRUE(r);
    std::string expected;
    for (std::string_view piece : vesko::subprocess::split_list(original)) {
        if (piece.find_first_not_of(' ') == std::string_view::npos) continue;
        if (!expected.empty()) expected += ";";
        expected += piece;
    }
    EXPECT_EQ(r->out, expected + "\r\n");
    // The cleaned list must still locate cmd by name.
    EXPECT_EQ(find_executable("cmd", expected).empty(), false);
#else
    std::string original = vesko::subprocess::getenv_utf8("PATH");
    ScopedEnv path("PATH", ("::" + original + ": :").c_str());
    vesko::subprocess::normalize_path_env();
    vesko::subprocess::Options o;
    // printf %s prints PATH with no newline, so the output compares directly with the list.
    o.argv = {"sh", "-c", "printf %s \"$PATH\""};
    auto r = vesko::subprocess::run(o);
    ASSERT_TRUE(r);
    std::string expected;
    for (std::string_view piece : vesko::subprocess::split_list(original)) {
        if (piece.find_first_not_of(' ') == std::string_view::npos) continue;
        if (!expected.empty()) expected += ":";
        expected += piece;
    }
    EXPECT_EQ(r->out, expected);
    // The list the child saw is searched for sh, so the inherited PATH must still work for finding
    // programs.
    EXPECT_EQ(find_executable("sh", r->out).empty(), false);
#endif
}
