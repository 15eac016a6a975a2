/*
 * Tests the vesko::fs layer: error names, path validation, bounded reads of regular files, stat,
 * sorted directory listing, recursive walk, and atomic replacement of a file. Each test builds its
 * files under a TempDir, calls the layer, and compares the result with values it set itself or
 * with a peer: the find, stat and touch tools run through run() on POSIX, and std::filesystem on
 * Windows. Windows paths pass as UTF-8 text through text_of and path_of, and the Windows cases use
 * no links or FIFOs. POSIX-only tests cover permission bits, the owner kept when root rewrites a
 * file, and access checks made inside as_nobody. The write_atomic tests check that a killed writer
 * never leaves a partial target and that leftover temporaries marked ".zr.tmp." are removed.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>  // getpid
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "kill_writer.hpp"
#if !defined(_WIN32)
#include "as_nobody.hpp"
#endif
#include "child_run.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

namespace {

namespace stdfs = std::filesystem;
using vesko::fs::Error;
using vesko::fs::Kind;
using vesko::testing::TempDir;
using vesko::testing::read_text;
using vesko::testing::write_text;

#if defined(_WIN32)
// Paths as the layer takes them (UTF-8), and back.
std::string text_of(const stdfs::path& p) { return vesko::testing::utf8_text(p); }
// The bytes are read as UTF-8 through u8string, so a non-ASCII name is not taken in the system's
// narrow code page.
stdfs::path path_of(const std::string& text) { return stdfs::path(std::u8string(text.begin(), text.end())); }
#else
// Output of a shell command; fails the test when the command cannot run.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the command's wait status, which is 0 only for a normal exit with code 0; the
    // output has been read in 4096-byte chunks until fread returned 0.
    int status = ::pclose(p);
    EXPECT_EQ(status, 0) << command;
    return out;
}

using vesko::testing::as_nobody;
#endif

std::vector<std::string> names_of(const std::vector<vesko::fs::DirEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// rel_path is the path below the walk's root; readdir entries leave it empty.
std::vector<std::string> rel_paths_of(const std::vector<vesko::fs::DirEntry>& entries) {
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.rel_path);
    return paths;
}

// f, d and l are the letters find's %y prints for files, directories and links, so walk results
// can be compared with find's text directly. '?' is reached only for a value outside the enum.
char kind_letter(Kind kind) {
    switch (kind) {
        case Kind::file: return 'f';
        case Kind::directory: return 'd';
        case Kind::symlink: return 'l';
        case Kind::other: return 'o';
    }
    return '?';
}

TEST(FsErrors, EveryValueHasItsName) {
    const std::pair<Error, const char*> rows[] = {
        {Error::not_found, "not_found"},         {Error::permission_denied, "permission_denied"},
        {Error::invalid_path, "invalid_path"},   {Error::io_error, "io_error"},
        {Error::already_exists, "already_exists"}, {Error::not_a_directory, "not_a_directory"},
        {Error::is_a_directory, "is_a_directory"}, {Error::not_a_regular_file, "not_a_regular_file"},
        {Error::too_large, "too_large"},
    };
    for (const auto& [value, name] : rows) EXPECT_STREQ(vesko::fs::error_name(value), name);
    // A value outside the enum must name itself "unknown" rather than fail.
    EXPECT_STREQ(vesko::fs::error_name(static_cast<Error>(99)), "unknown");
}

TEST(FsErrors, EmptyOrNulPathIsInvalidEverywhere) {
    // Both the empty view and a 3-byte view holding a NUL must be refused by every function with
    // invalid_path; exists has no error channel and returns false.
    for (std::string_view bad : {std::string_view(), std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(vesko::fs::exists(bad));
        EXPECT_EQ(vesko::fs::stat(bad).error(), Error::invalid_path);
        EXPECT_EQ(vesko::fs::read_file(bad).error(), Error::invalid_path);
        EXPECT_EQ(vesko::fs::readdir(bad).error(), Error::invalid_path);
        EXPECT_EQ(vesko::fs::walk(bad, -1).error(), Error::invalid_path);
        EXPECT_EQ(vesko::fs::write_atomic(bad, "x").error(), Error::invalid_path);
    }
}

// Only regular files are read, never past the bound, and the open never
// blocks: a FIFO without a writer and an endless device come back at once.
TEST(FsReadRegular, RegularFilesOnlyAndNeverPastTheBound) {
#if defined(_WIN32)
    // Wine makes no symbolic links and has no FIFO files; the null device
    // stands for the devices.
    TempDir dir;
    write_text(dir / "file", "0123456789");
    const std::string file = text_of(dir / "file");
    using vesko::fs::PastBound;
    // The null device NUL stands for the devices and must be refused as not_a_regular_file, even
    // with keep_prefix.
    const struct {
        const char* what;
        std::string path;
        std::uint64_t max;
        PastBound past;
        bool follow;
        Error error;  // Error{} for success
        const char* data;
    } rows[] = {
        {"fits", file, 10, PastBound::refuse, true, Error{}, "0123456789"},
        {"one byte over", file, 9, PastBound::refuse, true, Error::too_large, ""},
        {"prefix kept", file, 4, PastBound::keep_prefix, true, Error{}, "0123"},
        {"not following links, a file is read", file, 64, PastBound::refuse, false, Error{}, "0123456789"},
        {"the null device", "NUL", 64, PastBound::keep_prefix, true, Error::not_a_regular_file, ""},
        {"a directory", text_of(dir.path()), 64, PastBound::refuse, true, Error::is_a_directory, ""},
        {"missing", text_of(dir / "none"), 64, PastBound::refuse, true, Error::not_found, ""},
    };
    for (const auto& row : rows) {
        const auto got = vesko::fs::read_regular_file(row.path, row.max, row.past, row.follow);
        // Error{} marks the rows that expect success.
        if (row.error == Error{}) {
            ASSERT_TRUE(got.has_value()) << row.what << ": " << vesko::fs::error_name(got.error());
            EXPECT_EQ(*got, row.data) << row.what;
        } else {
            ASSERT_FALSE(got.has_value()) << row.what;
            EXPECT_EQ(got.error(), row.error) << row.what;
        }
    }
#else
    TempDir dir;
    write_text(dir / "file", "0123456789");
    // A FIFO with no writer would block a plain open for reading, so this row also checks that the
    // refusal comes back at once.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    stdfs::create_symlink(dir / "file", dir / "link");
    using vesko::fs::PastBound;
    // Each row reads with a byte bound max, a PastBound policy and a choice to follow links. The
    // file holds 10 bytes: a bound of 10 fits, 9 with refuse gives too_large, and 4 with
    // keep_prefix returns "0123". /proc/self/status reports size 0 yet holds more than 8 bytes, so
    // the bound must hold for the bytes actually read, not for the stated size.
    const struct {
        const char* what;
        std::string path;
        std::uint64_t max;
        PastBound past;
        bool follow;
        Error error;  // Error{} for success
        const char* data;
    } rows[] = {
        {"fits", (dir / "file").string(), 10, PastBound::refuse, true, Error{}, "0123456789"},
        {"one byte over", (dir / "file").string(), 9, PastBound::refuse, true, Error::too_large, ""},
        {"prefix kept", (dir / "file").string(), 4, PastBound::keep_prefix, true, Error{}, "0123"},
        {"a link followed", (dir / "link").string(), 64, PastBound::refuse, true, Error{}, "0123456789"},
        {"a link refused", (dir / "link").string(), 64, PastBound::refuse, false, Error::not_a_regular_file, ""},
        {"a FIFO", (dir / "fifo").string(), 64, PastBound::keep_prefix, true, Error::not_a_regular_file, ""},
        {"an endless device", "/dev/zero", 64, PastBound::keep_prefix, true, Error::not_a_regular_file, ""},
        {"a directory", dir.str(), 64, PastBound::refuse, true, Error::is_a_directory, ""},
        {"missing", (dir / "none").string(), 64, PastBound::refuse, true, Error::not_found, ""},
        {"a size-0 file that holds more", "/proc/self/status", 8, PastBound::refuse, true, Error::too_large, ""},
    };
    for (const auto& row : rows) {
        const auto got = vesko::fs::read_regular_file(row.path, row.max, row.past, row.follow);
        if (row.error == Error{}) {
            ASSERT_TRUE(got.has_value()) << row.what << ": " << vesko::fs::error_name(got.error());
            EXPECT_EQ(*got, row.data) << row.what;
        } else {
            ASSERT_FALSE(got.has_value()) << row.what;
            EXPECT_EQ(got.error(), row.error) << row.what;
        }
    }
#endif
}

TEST(FsRead, ErrorsByWhatThePathIs) {
    TempDir dir;
    write_text(dir / "file", "content");
    write_text(dir / "empty", "");
    // A path through a regular file (file/x) is not_found for read_file, whereas stat reports the
    // same shape as not_a_directory.
    const struct {
        const char* what;
        std::string path;
        Error error;
    } rows[] = {
        {"missing file", (dir / "missing").string(), Error::not_found},
        {"missing directory on the way", (dir / "nodir" / "x").string(), Error::not_found},
        {"a file used as a directory", (dir / "file" / "x").string(), Error::not_found},
        {"a directory", dir.str(), Error::is_a_directory},
    };
    for (const auto& row : rows) {
        auto r = vesko::fs::read_file(row.path);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error(), row.error) << row.what << ": " << vesko::fs::error_name(r.error());
    }
    // An empty file reads as an empty string, not as an error.
    EXPECT_EQ(vesko::fs::read_file((dir / "empty").string()).value(), "");
}

TEST(FsRead, BytesComeBackExactlyAndProcFilesReadWhole) {
#if defined(_WIN32)
    // Windows has no /proc: the bytes only.
    TempDir dir;
    std::string bytes;
    // 300000 bytes of i*31 % 256: since 31 is odd, the pattern runs through every byte value, NUL
    // and CR and LF included, so a truncated or translated read shows up.
    for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 31 % 256));
    write_text(dir / "bin", bytes);
    EXPECT_EQ(vesko::fs::read_file(text_of(dir / "bin")).value(), bytes);
    // CR LF and a lone CR come back as they are: nothing reads in text mode.
    write_text(dir / "lines", "a\r\nb\rc\n");
    EXPECT_EQ(vesko::fs::read_file(text_of(dir / "lines")).value(), "a\r\nb\rc\n");
#else
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 31 % 256));
    write_text(dir / "bin", bytes);
    EXPECT_EQ(vesko::fs::read_file((dir / "bin").string()).value(), bytes);

    // /proc files report size 0 but have content.
    auto status = vesko::fs::read_file("/proc/self/status");
    ASSERT_TRUE(status);
    // "Pid:" is in the content, so a read that trusted the reported size of 0 would fail here.
    EXPECT_NE(status->find("Pid:"), std::string::npos);
#endif
}

TEST(FsStat, MatchesTheSystemsStatTool) {
#if defined(_WIN32)
    // The time is set with the system's own call; Windows keeps file times in
    // 100 ns steps since 1601.
    TempDir dir;
    const std::string file = text_of(dir / "f");
    write_text(dir / "f", std::string(12345, 'x'));
    {
        HANDLE handle = ::CreateFileW((dir / "f").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // The offset of the Unix epoch in 100 ns ticks, plus 981173106 seconds times 10^7, plus
        // 1234567 ticks. 1234567 ticks are 123456700 ns, so the expected mtime_ns ends in
        // 123456700: the last two digits are below the 100 ns step.
        const std::uint64_t ticks = 116444736000000000ull + 981173106ull * 10000000ull + 1234567ull;
        // FILETIME holds the 64-bit count as low and high 32-bit halves.
        FILETIME when{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        // Only the last-write time is set; the creation and access times are passed as null.
        EXPECT_TRUE(::SetFileTime(handle, nullptr, nullptr, &when));
        ::CloseHandle(handle);
    }

    auto st = vesko::fs::stat(file);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, Kind::file);
    EXPECT_EQ(st->size, 12345u);
    EXPECT_EQ(st->mtime_ns, 981173106123456700LL);

    auto d = vesko::fs::stat(text_of(dir.path()));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, Kind::directory);
    // A directory's size is reported as 0.
    EXPECT_EQ(d->size, 0u);
    EXPECT_EQ(vesko::fs::stat(text_of(dir / "missing")).error(), Error::not_found);
    EXPECT_FALSE(vesko::fs::exists(text_of(dir / "missing")));
    // A path that runs through a regular file gives not_a_directory from stat.
    EXPECT_EQ(vesko::fs::stat(text_of(dir / "f" / "x")).error(), Error::not_a_directory);
#else
    TempDir dir;
    const std::string file = (dir / "f").string();
    write_text(file, std::string(12345, 'x'));
    run("touch -d '2001-02-03 04:05:06.123456789 UTC' '" + file + "'");

    auto st = vesko::fs::stat(file);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, Kind::file);
    EXPECT_EQ(st->size, 12345u);
    EXPECT_EQ(st->mtime_ns, 981173106123456789LL);
    // The system's stat tool confirms that the file system kept all nine fraction digits, so
    // mtime_ns must equal seconds times 10^9 plus 123456789.
    EXPECT_EQ(run("stat -c '%s %.9Y' '" + file + "'"), "12345 981173106.123456789\n");

    auto d = vesko::fs::stat(dir.str());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, Kind::directory);
    EXPECT_EQ(d->size, 0u);

    // Links are followed: a link to the file is the file, a dangling link is missing.
    stdfs::create_symlink("f", dir / "to_f");
    stdfs::create_symlink("nothing", dir / "dangling");
    // stat follows the link to the file (size 12345), and the dangling link gives not_found, the
    // same error as its missing target.
    EXPECT_EQ(vesko::fs::stat((dir / "to_f").string())->size, 12345u);
    EXPECT_TRUE(vesko::fs::exists((dir / "to_f").string()));
    EXPECT_EQ(vesko::fs::stat((dir / "dangling").string()).error(), Error::not_found);
    EXPECT_FALSE(vesko::fs::exists((dir / "dangling").string()));
    EXPECT_EQ(vesko::fs::stat((dir / "f" / "x").string()).error(), Error::not_a_directory);
#endif
}

TEST(FsReaddir, SortedByBytesWithKindsSizesAndNoRelPath) {
#if defined(_WIN32)
    // Names differ in more than case here (the file system ignores case);
    // Wine makes no links or FIFO files.
    TempDir dir;
    for (const char* name : {"b", "C", "a", "Z", "_x", "\xc3\xa9t\xc3\xa9", "10", "9"})
        write_text(dir.path() / path_of(name), "1234");
    stdfs::create_directory(dir / "sub");

    auto r = vesko::fs::readdir(text_of(dir.path()));
    ASSERT_TRUE(r);
    // Order is by raw bytes: digits, then uppercase, then '_', then lowercase, and the multibyte
    // UTF-8 name, whose first byte is above 0x7F, comes last. "10" precedes "9" because '1' < '9'.
    EXPECT_EQ(names_of(*r), (std::vector<std::string>{"10", "9", "C", "Z", "_x", "a", "b", "sub",
                                                      "\xc3\xa9t\xc3\xa9"}));
    for (const auto& e : *r) {
        EXPECT_EQ(e.rel_path, "") << e.name;
        Kind want = e.name == "sub" ? Kind::directory : Kind::file;
        EXPECT_EQ(e.kind, want) << e.name;
        EXPECT_EQ(e.size, want == Kind::file ? 4u : 0u) << e.name;
        EXPECT_GT(e.mtime_ns, 0) << e.name;
    }
#else
    TempDir dir;
    for (const char* name : {"b", "B", "a", "Z", "_x", "\xc3\xa9t\xc3\xa9", "10", "9"})
        write_text(dir / name, "1234");
    stdfs::create_directory(dir / "sub");
    stdfs::create_symlink("a", dir / "link_to_file");
    stdfs::create_symlink("sub", dir / "link_to_dir");
    stdfs::create_symlink("missing", dir / "link_dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    auto r = vesko::fs::readdir(dir.str());
    ASSERT_TRUE(r);
    EXPECT_EQ(names_of(*r), (std::vector<std::string>{"10", "9", "B", "Z", "_x", "a", "b", "fifo",
                                                      "link_dangling", "link_to_dir",
                                                      "link_to_file", "sub",
                                                      "\xc3\xa9t\xc3\xa9"}));
    for (const auto& e : *r) {
        EXPECT_EQ(e.rel_path, "") << e.name;
        // readdir does not follow links: each link_ entry is a symlink, even the one to a
        // directory, and the FIFO is other. Only files carry a size.
        Kind want = e.name == "sub"                ? Kind::directory
                    : e.name.rfind("link_", 0) == 0 ? Kind::symlink
                    : e.name == "fifo"             ? Kind::other
                                                   : Kind::file;
        EXPECT_EQ(e.kind, want) << e.name;
        EXPECT_EQ(e.size, want == Kind::file ? 4u : 0u) << e.name;
        // The dangling link has mtime_ns 0, while every other entry, links included, has a
        // positive time.
        if (e.name == "link_dangling") {
            EXPECT_EQ(e.mtime_ns, 0) << e.name;
        } else {
            EXPECT_GT(e.mtime_ns, 0) << e.name;
        }
    }

    // The path may itself be a link to a directory.
    stdfs::create_directory(dir / "sub" / "inner");
    // Listing through a link to a directory gives the target's contents.
    auto via_link = vesko::fs::readdir((dir / "link_to_dir").string());
    ASSERT_TRUE(via_link);
    EXPECT_EQ(names_of(*via_link), std::vector<std::string>{"inner"});
#endif
}

TEST(FsReaddir, ErrorsByWhatThePathIs) {
    TempDir dir;
    write_text(dir / "file", "x");
    stdfs::create_directory(dir / "empty");
    EXPECT_EQ(vesko::fs::readdir((dir / "file").string()).error(), Error::not_a_directory);
    EXPECT_EQ(vesko::fs::readdir((dir / "missing").string()).error(), Error::not_found);
    // An empty directory succeeds with no entries.
    EXPECT_TRUE(vesko::fs::readdir((dir / "empty").string())->empty());
    // walk with depth -1, meaning no limit, maps path errors the same way as readdir.
    EXPECT_EQ(vesko::fs::walk((dir / "file").string(), -1).error(), Error::not_a_directory);
    EXPECT_EQ(vesko::fs::walk((dir / "missing").string(), -1).error(), Error::not_found);
}

#if !defined(_WIN32)  // dropping root for nobody
TEST(FsReaddir, UnreadableDirectoryIsPermissionDeniedNotEmpty) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string locked = (dir / "locked").string();
    write_text(dir / "locked" / "secret", "x");
    write_text(dir / "open" / "visible", "x");
    ::chmod(locked.c_str(), 0700);  // root's; nobody may not list it

    // The lambda returns "" when every check passes, or a message for the first check that fails;
    // as_nobody's result is compared with "".
    std::string report = as_nobody([&]() -> std::string {
        auto r = vesko::fs::readdir(locked);
        if (r) return "readdir of the locked directory succeeded with " +
                      std::to_string(r->size()) + " entries";
        if (r.error() != Error::permission_denied)
            return std::string("readdir gave ") + vesko::fs::error_name(r.error());
        auto w = vesko::fs::walk(locked, -1);
        // An unreadable walk root is an error, unlike an unreadable directory inside the walk.
        if (w || w.error() != Error::permission_denied) return "walk of the locked root did not fail";
        // Inside a walk an unreadable directory is listed, its contents left out.
        auto tree = vesko::fs::walk(dir.str(), -1);
        if (!tree) return "walk of the parent failed";
        std::vector<std::string> paths = rel_paths_of(*tree);
        // locked is listed but locked/secret is not, and the walk still goes on to open and
        // open/visible.
        if (paths != std::vector<std::string>{"locked", "open", "open/visible"})
            return "walk listed an unexpected tree";
        return "";
    });
    EXPECT_EQ(report, "");
}
#endif

#if defined(_WIN32)
// A tree with a non-ASCII directory name (Wine makes no links).
void make_tree(const TempDir& dir) {
    write_text(dir / "src" / "main.cpp", "int main() {}");
    write_text(dir / "src" / "util" / "a.hpp", "");
    write_text(dir / "src" / "Z.txt", "zz");
    write_text(dir.path() / path_of("\xc3\xa9l\xc3\xa8ve") / "note.txt", "n");
    write_text(dir / "README", "r");
}
#else
// A tree with a non-ASCII directory name, a link to a directory inside the
// tree and link cycles (to the parent and to the directory itself).
void make_tree(const TempDir& dir) {
    write_text(dir / "src" / "main.cpp", "int main() {}");
    write_text(dir / "src" / "util" / "a.hpp", "");
    write_text(dir / "src" / "Z.txt", "zz");
    write_text(dir / "\xc3\xa9l\xc3\xa8ve" / "note.txt", "n");
    write_text(dir / "README", "r");
    // link_src is relative ("src") and resolves inside dir. up points to util's parent, src, and
    // self to src itself, so a walk that followed either link would never end.
    stdfs::create_symlink("src", dir / "link_src");
    stdfs::create_symlink("..", dir / "src" / "util" / "up");
    stdfs::create_symlink(".", dir / "src" / "self");
}
#endif

TEST(FsWalk, DepthLimitsAndPreOrderRelPaths) {
#if defined(_WIN32)
    TempDir dir;
    make_tree(dir);
    const std::string root = text_of(dir.path());

    // Depth 1 gives the same entries as readdir, with rel_path equal to name; depth 0 gives that
    // same list too, so 0 does not mean "nothing".
    auto one = vesko::fs::walk(root, 1);
    auto listing = vesko::fs::readdir(root);
    ASSERT_TRUE(one && listing);
    EXPECT_EQ(names_of(*one), names_of(*listing));
    EXPECT_EQ(rel_paths_of(*one), names_of(*listing));
    EXPECT_EQ(rel_paths_of(*vesko::fs::walk(root, 0)), names_of(*listing));

    auto two = vesko::fs::walk(root, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(rel_paths_of(*two),
              (std::vector<std::string>{"README", "src", "src/Z.txt", "src/main.cpp", "src/util",
                                        "\xc3\xa9l\xc3\xa8ve", "\xc3\xa9l\xc3\xa8ve/note.txt"}));

    auto all = vesko::fs::walk(root, -1);
    ASSERT_TRUE(all);
    EXPECT_EQ(rel_paths_of(*all),
              (std::vector<std::string>{"README", "src", "src/Z.txt", "src/main.cpp", "src/util", "src/util/a.hpp",
                                        "\xc3\xa9l\xc3\xa8ve", "\xc3\xa9l\xc3\xa8ve/note.txt"}));
    for (const auto& e : *all) {
        // name must be the last component of rel_path for every entry.
        EXPECT_EQ(e.name, text_of(path_of(e.rel_path).filename()));
    }
#else
    TempDir dir;
    make_tree(dir);

    auto one = vesko::fs::walk(dir.str(), 1);
    auto listing = vesko::fs::readdir(dir.str());
    ASSERT_TRUE(one && listing);
    EXPECT_EQ(names_of(*one), names_of(*listing));
    EXPECT_EQ(rel_paths_of(*one), names_of(*listing));
    EXPECT_EQ(rel_paths_of(*vesko::fs::walk(dir.str(), 0)), names_of(*listing));

    // Depth 2 adds the entries one level down but not src/util's contents; link_src and src/self
    // are listed as links and not entered.
    auto two = vesko::fs::walk(dir.str(), 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(rel_paths_of(*two),
              (std::vector<std::string>{"README", "link_src", "src", "src/Z.txt", "src/main.cpp",
                                        "src/self", "src/util", "\xc3\xa9l\xc3\xa8ve",
                                        "\xc3\xa9l\xc3\xa8ve/note.txt"}));

    // Pre-order: each directory is followed at once by its contents, with siblings in byte order,
    // so src comes before src/Z.txt and the UTF-8 directory's subtree comes last.
    auto all = vesko::fs::walk(dir.str(), -1);
    ASSERT_TRUE(all);
    EXPECT_EQ(rel_paths_of(*all),
              (std::vector<std::string>{"README", "link_src", "src", "src/Z.txt", "src/main.cpp",
                                        "src/self", "src/util", "src/util/a.hpp", "src/util/up",
                                        "\xc3\xa9l\xc3\xa8ve", "\xc3\xa9l\xc3\xa8ve/note.txt"}));
    for (const auto& e : *all) {
        EXPECT_EQ(e.name, stdfs::path(e.rel_path).filename().string());
        if (e.name == "link_src" || e.name == "up" || e.name == "self") {
            EXPECT_EQ(e.kind, Kind::symlink) << e.rel_path;
        }
    }
#endif
}

TEST(FsWalk, AgreesWithFindWithoutFollowingLinks) {
#if defined(_WIN32)
    // The C++ library's own walk is the peer here (there is no find).
    TempDir dir;
    make_tree(dir);
    stdfs::create_directories(dir / "deep" / "a" / "b" / "c" / "d");

    std::vector<std::string> expected;
    // recursive_directory_iterator does not follow directory links by default and guarantees no
    // order, so both sides are sorted before the comparison; backslashes become '/' to match
    // rel_path.
    for (auto it = stdfs::recursive_directory_iterator(dir.path()); it != stdfs::recursive_directory_iterator(); ++it) {
        std::string rel = vesko::testing::utf8_text(stdfs::relative(it->path(), dir.path()));
        std::replace(rel.begin(), rel.end(), '\\', '/');
        // Only d or f is needed, because this tree holds no links.
        expected.push_back(rel + " " + (it->is_directory() ? 'd' : 'f'));
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_FALSE(expected.empty());

    auto all = vesko::fs::walk(text_of(dir.path()), -1);
    ASSERT_TRUE(all);
    std::vector<std::string> lines;
    for (const auto& e : *all) lines.push_back(e.rel_path + " " + kind_letter(e.kind));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
#else
    TempDir dir;
    make_tree(dir);
    stdfs::create_directories(dir / "deep" / "a" / "b" / "c" / "d");
    // Relative to d, "../../.." is deep/a, so loop points back into its own ancestors, and a walk
    // that followed it would never end.
    stdfs::create_symlink("../../..", dir / "deep" / "a" / "b" / "c" / "d" / "loop");

    // -mindepth 1 leaves out the root, %P prints the path below it, and %y prints the type without
    // following links. LC_ALL=C sort orders by bytes, as std::sort does on the walk's lines.
    std::string found = run("find '" + dir.str() + "' -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort");
    ASSERT_FALSE(found.empty()) << "find gave no output";

    auto started = std::chrono::steady_clock::now();
    auto all = vesko::fs::walk(dir.str(), -1);
    // A walk that entered the loop link would not finish within this time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(all);
    std::vector<std::string> lines;
    for (const auto& e : *all) lines.push_back(e.rel_path + " " + kind_letter(e.kind));
    std::sort(lines.begin(), lines.end());
    std::string ours;
    for (const auto& line : lines) ours += line + "\n";
    EXPECT_EQ(ours, found);
#endif
}

TEST(FsWalk, RootGivenAsLinkIsWalked) {
#if defined(_WIN32)
    TempDir dir;
    make_tree(dir);
    std::error_code ec;
    // Making a directory link may fail for lack of privilege; the error_code overload lets the
    // test skip instead of throwing.
    stdfs::create_directory_symlink(dir / "src", dir / "link_src", ec);
    if (ec) GTEST_SKIP() << "this system makes no folder link here (" << ec.message() << ")";
    auto via_link = vesko::fs::walk(text_of(dir / "link_src"), -1);
    ASSERT_TRUE(via_link);
    EXPECT_EQ(rel_paths_of(*via_link), (std::vector<std::string>{"Z.txt", "main.cpp", "util", "util/a.hpp"}));
#else
    TempDir dir;
    make_tree(dir);
    auto via_link = vesko::fs::walk((dir / "link_src").string(), -1);
    ASSERT_TRUE(via_link);
    // Walking through link_src lists src's contents relative to the link; self and util/up are
    // listed but not entered.
    EXPECT_EQ(rel_paths_of(*via_link), (std::vector<std::string>{"Z.txt", "main.cpp", "self", "util",
                                                                 "util/a.hpp", "util/up"}));
#endif
}

// Collects the names carrying write_atomic's ".zr.tmp." marker, so a test can check that no
// temporary stays next to the target.
std::vector<std::string> temp_leftovers(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.find(".zr.tmp.") != std::string::npos) names.push_back(name);
    }
    return names;
}

TEST(FsWriteAtomic, CreatesReplacesAndLeavesNoTemp) {
#if defined(_WIN32)
    TempDir dir;
    const stdfs::path target_path = dir.path() / path_of("\xc3\xa9t\xc3\xa9.json");
    const std::string target = text_of(target_path);
    ASSERT_TRUE(vesko::fs::write_atomic(target, "first"));
    EXPECT_EQ(read_text(target_path), "first");
    // The 6-byte string with a NUL in it must be written whole, not cut at the NUL.
    ASSERT_TRUE(vesko::fs::write_atomic(target, std::string("sec\0nd", 6)));
    EXPECT_EQ(read_text(target_path), std::string("sec\0nd", 6));
    ASSERT_TRUE(vesko::fs::write_atomic(target, "line\r\n"));
    EXPECT_EQ(read_text(target_path), "line\r\n");  // bytes, not text
    // Empty content replaces the file with an empty one rather than being refused.
    ASSERT_TRUE(vesko::fs::write_atomic(target, ""));
    EXPECT_EQ(read_text(target_path), "");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());

    // A relative name writes in the current directory.
    auto cwd = stdfs::current_path();
    // The relative name resolves against the current directory, which is restored before the file
    // is read back.
    stdfs::current_path(dir.path());
    EXPECT_TRUE(vesko::fs::write_atomic("plain.txt", "here"));
    stdfs::current_path(cwd);
    EXPECT_EQ(read_text(dir / "plain.txt"), "here");
#else
    TempDir dir;
    const std::string target = (dir / "\xc3\xa9t\xc3\xa9.json").string();
    ASSERT_TRUE(vesko::fs::write_atomic(target, "first"));
    EXPECT_EQ(read_text(target), "first");
    // The 6-byte content holds a NUL and must come back whole.
    ASSERT_TRUE(vesko::fs::write_atomic(target, std::string("sec\0nd", 6)));
    EXPECT_EQ(read_text(target), std::string("sec\0nd", 6));
    ASSERT_TRUE(vesko::fs::write_atomic(target, ""));
    EXPECT_EQ(read_text(target), "");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());

    // A relative name writes in the current directory.
    auto cwd = stdfs::current_path();
    stdfs::current_path(dir.path());
    EXPECT_TRUE(vesko::fs::write_atomic("plain.txt", "here"));
    stdfs::current_path(cwd);
    EXPECT_EQ(read_text(dir / "plain.txt"), "here");
#endif
}

#if !defined(_WIN32)  // permission bits and the umask
TEST(FsWriteAtomic, KeepsThePermissionBitsOfTheFileItReplaces) {
    TempDir dir;
    const std::string script = (dir / "run.sh").string();
    write_text(script, "old");
    ::chmod(script.c_str(), 04755);
    ASSERT_TRUE(vesko::fs::write_atomic(script, "#!/bin/sh\n"));
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-id bits are not carried over

    const std::string fresh = (dir / "new.txt").string();
    // With umask 022 a new file must end as 0644, that is 0666 & ~022.
    mode_t old_mask = ::umask(022);
    ASSERT_TRUE(vesko::fs::write_atomic(fresh, "x"));
    ::umask(old_mask);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A run as root that edits a user's file leaves it that user's: neither the
// owner nor the group becomes root's, so the user can still write it.
TEST(FsWriteAtomic, KeepsTheOwnerAndGroupOfTheFileItReplaces) {
    // Only root may give a file to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir dir;
    const std::string file = (dir / "theirs.txt").string();
    write_text(file, "old");
    // uid 65534 and gid 65533 both differ from root's 0, so finding them after the write shows
    // that the owner and the group were carried over.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65533), 0);
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(vesko::fs::write_atomic(file, "new"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_text(file), "new");
}
#endif

TEST(FsWriteAtomic, FailuresLeaveTargetAndDirectoryClean) {
#if defined(_WIN32)
    TempDir dir;
    // The directory must exist; nothing is created.
    auto r = vesko::fs::write_atomic(text_of(dir / "nodir" / "f"), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::io_error);
    EXPECT_FALSE(stdfs::exists(dir / "nodir"));

    // The rename fails (the target is a non-empty directory): the error comes
    // back, nothing is copied into place and the temporary file is removed.
    write_text(dir / "busy" / "inside", "keep");
    auto d = vesko::fs::write_atomic(text_of(dir / "busy"), "data");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), Error::is_a_directory) << vesko::fs::error_name(d.error());
    EXPECT_EQ(read_text(dir / "busy" / "inside"), "keep");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());

    // A path ending in a separator names no file.
    EXPECT_EQ(vesko::fs::write_atomic(text_of(dir.path()) + "\\", "x").error(), Error::invalid_path);
    EXPECT_EQ(vesko::fs::write_atomic(text_of(dir.path()) + "/", "x").error(), Error::invalid_path);
#else
    TempDir dir;
    // The directory must exist; nothing is created.
    auto r = vesko::fs::write_atomic((dir / "nodir" / "f").string(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::io_error);
    EXPECT_FALSE(stdfs::exists(dir / "nodir"));

    // The rename fails (the target is a non-empty directory): the error comes
    // back, nothing is copied into place and the temporary file is removed.
    write_text(dir / "busy" / "inside", "keep");
    auto d = vesko::fs::write_atomic((dir / "busy").string(), "data");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), Error::is_a_directory) << vesko::fs::error_name(d.error());
    EXPECT_EQ(read_text(dir / "busy" / "inside"), "keep");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());

    // A path ending in "/" names no file.
    EXPECT_EQ(vesko::fs::write_atomic(dir.str() + "/", "x").error(), Error::invalid_path);
#endif
}

// A child rewrites the target with two distinct large contents in turn; the
// parent kills it at many different moments. After every kill the target must
// hold one of the two contents whole.
TEST(FsWriteAtomic, KilledWriterNeverLeavesATornTarget) {
    TempDir dir;
    const std::string target = (dir / "state.json").string();
    // Two 1 MiB contents; b ends in a newline, and any mix of a and b equals neither, so a torn
    // target is caught.
    const std::string a(1 << 20, 'a');
    std::string b(1 << 20, 'b');
    b.back() = '\n';
    ASSERT_TRUE(vesko::fs::write_atomic(target, a));

    // Time one write so the kills spread over the first few cycles.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(vesko::fs::write_atomic(target, a));
    auto cycle_us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - t0).count();
    // Clamped to between 200 and 20000 µs: a measured 50 µs becomes 200, and 80 ms becomes 20000.
    cycle_us = std::clamp<long long>(cycle_us, 200, 20000);

    int saw_a = 0, saw_b = 0;
    // The writer lambda alternates by its count n, writing b when n is even and a when n is odd;
    // the check lambda runs after each kill and tallies which whole content it found.
    vesko::testing::kill_writer_rounds(
        50, cycle_us,
        [&](unsigned n) { return bool(vesko::fs::write_atomic(target, n % 2 == 0 ? b : a)); },
        [&](int round) {
            std::string now = read_text(target);
            ASSERT_TRUE(now == a || now == b)
                << "torn target after a kill in round " << round << ": " << now.size() << " bytes";
            (now == a ? saw_a : saw_b)++;
            // A kill between creating and renaming leaves a temporary file
            // behind; it stays until the next successful write removes it.
        });
    // Both contents must have been seen, so the kills landed after writes of each kind.
    EXPECT_GT(saw_a, 0);
    EXPECT_GT(saw_b, 0);
    // This successful write must remove the temporaries of the killed writers, whose processes
    // have ended.
    ASSERT_TRUE(vesko::fs::write_atomic(target, a));
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{}) << "the killed writers' temporaries stay";
}

// After a successful write the target's temporaries whose writer is gone
// (this pid but not being written here, or a pid with no live process) are
// removed; a live process's temporary and another target's stay. A name
// that is taken already is never reused.
TEST(FsWriteAtomic, SuccessfulWriteRemovesStaleTempsOfGoneWriters) {
#if defined(_WIN32)
    TempDir dir;
    const std::string target = text_of(dir / "state.json");
    // The pid of a process that has already ended, so a temporary carrying it counts as stale.
    const std::uint64_t dead = vesko::testing::pid_of_an_ended_process();
    ASSERT_GT(dead, 0u);
    vesko::testing::WaitingProcess live;
    ASSERT_TRUE(live.running());
    const std::string self = std::to_string(::getpid());
    // Names are the target, ".zr.tmp.", a pid, '.' and a suffix. This process's own pid with a
    // suffix it is not writing counts as stale, and so does the ended pid.
    const std::vector<std::string> stale = {"state.json.zr.tmp." + self + ".0123abcd",
                                            "state.json.zr.tmp." + std::to_string(dead) + ".ff"};
    // A live process's temporary and a temporary for another target must both stay.
    const std::vector<std::string> kept = {"state.json.zr.tmp." + std::to_string(live.pid()) + ".ff",
                                           "other.json.zr.tmp." + self + ".ff"};
    for (const auto& name : stale) write_text(dir / name, "half");
    for (const auto& name : kept) write_text(dir / name, "keep");
    ASSERT_TRUE(vesko::fs::write_atomic(target, "data"));
    EXPECT_EQ(read_text(dir / "state.json"), "data");
    for (const auto& name : stale) EXPECT_FALSE(stdfs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(dir / name)) << name;
#else
    TempDir dir;
    const std::string target = (dir / "state.json").string();
    // The child exits at once and is reaped with waitpid, so its pid belongs to no live process.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string self = std::to_string(::getpid());
    const std::vector<std::string> stale = {"state.json.zr.tmp." + self + ".0123abcd",
                                            "state.json.zr.tmp." + std::to_string(dead) + ".ff"};
    // getppid gives the parent of the test process, which stays alive while the test runs.
    const std::vector<std::string> kept = {"state.json.zr.tmp." + std::to_string(::getppid()) + ".ff",
                                           "other.json.zr.tmp." + self + ".ff"};
    for (const auto& name : stale) write_text(dir / name, "half");
    for (const auto& name : kept) write_text(dir / name, "keep");
    ASSERT_TRUE(vesko::fs::write_atomic(target, "data"));
    EXPECT_EQ(read_text(target), "data");
    for (const auto& name : stale) EXPECT_FALSE(stdfs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(dir / name)) << name;
#endif
}

}  // namespace
