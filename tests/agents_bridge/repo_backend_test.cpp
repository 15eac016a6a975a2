// The repository backend: confinement of every operation ("..", absolute
// paths, links out, a link planted deep inside), reading windows, listing,
// grep and glob on RE2 (a minified line included), downloads, direct and host-routed
// writes and edits, and a failed write that leaves the file as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents_bridge/repo_backend.hpp"
#include "temp_dir.hpp"

namespace ab = vesko::agents_bridge;
namespace fs = std::filesystem;
namespace vt = vesko::testing;

namespace {

// Each test gets a fresh temporary directory holding a small repository and a sibling directory
// outside it. The backend is rooted at the repository and built with a null host callback, and the
// direct-write tests below expect its writes to land on disk.
class RepoBackend : public ::testing::Test {
protected:
    void SetUp() override {
        vt::write_text(root / "src" / "main.cpp", "int main() {}\nreturn a(b;\n");
        vt::write_text(root / "README.md", "# readme\n");
        vt::write_text(root / "docs" / "guide.md", "guide\n");
        vt::write_text(outside / "secret.txt", "TOP SECRET\n");
        vt::write_text(outside / "notes.md", "outside notes\n");
        // The four links give cases the backend must tell apart: a directory out, a top-level file
        // out, a file out two levels deep whose name "*.md" would match, and an alias that stays
        // inside and must still be followed.
        fs::create_symlink(outside, root / "out");                              // a directory link out
        fs::create_symlink(outside / "secret.txt", root / "leak.txt");          // a file link out
        fs::create_directories(root / "src" / "deep");
        fs::create_symlink(outside / "secret.txt", root / "src" / "deep" / "planted.md");  // planted deep inside
        fs::create_symlink(root / "src" / "main.cpp", root / "alias.cpp");      // a link that stays inside
    }
    vt::TempDir tmp;
    fs::path root = tmp / "repo";
    fs::path outside = tmp / "outside";
    // Members initialise in declaration order, so root already holds its value when the backend is
    // built from it; moving this above root would hand the backend an empty path.
    ab::ZrRepoBackend backend{root.string(), nullptr};
};

TEST_F(RepoBackend, EveryOperationRefusesPathsThatLeaveTheRoot) {
    const std::string escapes = "path escapes repo root";
    // Each entry leaves the root by a different route: dot segments, a leading slash followed by
    // dots, dots after a real directory, a file link, a path through a directory link, the
    // directory link itself, a deep link, and an absolute path outside.
    const std::vector<std::string> paths = {"..", "../outside/secret.txt", "/../outside/secret.txt",
                                            "src/../../outside/secret.txt", "leak.txt", "out/secret.txt",
                                            "out", "src/deep/planted.md", (outside / "secret.txt").string()};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        // The absolute outside path is the one exception: the backend takes it as relative to the
        // root, where nothing of that name exists, so it fails as a missing file rather than as an
        // escape.
        const bool absolute_outside = p == (outside / "secret.txt").string();
        if (absolute_outside) {
            // Taken as a root-relative path: it names nothing outside.
            EXPECT_EQ(backend.read(p, 0, 0).error, "file not found");
            continue;
        }
        EXPECT_EQ(backend.ls_info(p).error, escapes);
        EXPECT_EQ(backend.read(p, 0, 0).error, escapes);
        EXPECT_EQ(backend.grep("SECRET", p, std::nullopt).error, escapes);
        EXPECT_EQ(backend.glob("*", p).error, escapes);
        EXPECT_EQ(backend.write(p, "overwritten").error, escapes);
        EXPECT_EQ(backend.edit(p, "TOP", "NOT", false).error, escapes);
        // Downloads answer per path, in input order, so index 0 is this path's result; a refusal
        // carries no content.
        const auto downloaded = backend.download_files({p});
        EXPECT_EQ(downloaded[0].error, escapes);
        EXPECT_FALSE(downloaded[0].content);
    }
    // Writing a file that does not exist yet, under the directory link out, is refused too, and
    // the outside tree is then checked untouched.
    EXPECT_EQ(backend.write("out/new.txt", "x").error, escapes);
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_EQ(vt::read_text(outside / "secret.txt"), "TOP SECRET\n");

    // Downloads hand back the whole bytes; a missing file says so.
    const auto got = backend.download_files({"/src/main.cpp", "alias.cpp", "missing.txt"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].content, "int main() {}\nreturn a(b;\n");
    EXPECT_EQ(got[1].content, got[0].content);
    EXPECT_EQ(got[2].error_code, delve::backends::kFileNotFound);

    // Searching the whole tree never reads or lists what the links point at.
    EXPECT_TRUE(backend.grep("SECRET", std::nullopt, std::nullopt).matches.empty());
    for (const auto& e : backend.glob("*", "").entries) {
        EXPECT_EQ(e.path.find(".."), std::string::npos) << e.path;
        EXPECT_NE(e.path, "src/deep/planted.md");
    }
    // notes.md exists only outside, reachable solely through the "out" link.
    for (const auto& e : backend.glob("*.md", "").entries) EXPECT_NE(e.path, "notes.md");

    // Inside the root, absolute and virtual forms name the same file; a link
    // that stays inside is followed.
    EXPECT_EQ(backend.read((root / "src" / "main.cpp").string(), 0, 1).file_data->content, "int main() {}\n");
    // A link to the root from outside: an absolute path through it reaches in-root files, but
    // leak.txt under it still resolves outside and is reported as not found.
    fs::create_symlink(root, tmp / "repo-link");
    EXPECT_EQ(backend.read((tmp / "repo-link" / "src" / "main.cpp").string(), 0, 1).file_data->content, "int main() {}\n");
    EXPECT_EQ(backend.read((tmp / "repo-link" / "leak.txt").string(), 0, 0).error, "file not found");
    EXPECT_EQ(backend.read("/src/main.cpp", 0, 1).file_data->content, "int main() {}\n");
    EXPECT_EQ(backend.read("\\src\\main.cpp", 0, 1).error, "file not found");  // '\' is no separator here
    EXPECT_EQ(backend.read("alias.cpp", 0, 1).file_data->content, "int main() {}\n");
    EXPECT_FALSE(backend.ls_info("").error);
    // Links out still appear by name, but with neither is_dir nor size filled in.
    for (const auto& e : backend.ls_info("").entries) {
        if (e.path == "out" || e.path == "leak.txt") {
            EXPECT_FALSE(e.is_dir.has_value()) << e.path;
            EXPECT_FALSE(e.size.has_value()) << e.path;
        }
    }
}

TEST_F(RepoBackend, ReadTakesLineWindowsAndListsSortBytewise) {
    vt::write_text(root / "lines.txt", "a\nb\nc\nd");
    struct Row { int offset, limit; const char* expected; };
    // Offset skips lines and limit caps them, zero meaning no cap; offset 1, limit 2 on
    // "a\nb\nc\nd" gives "b\nc\n". A windowed read ends every line with a newline even where the
    // file had none ("c\nd\n" from offset 2), while 0,0 returns the bytes unchanged and an offset
    // past the end gives "".
    for (const Row& r : {Row{0, 0, "a\nb\nc\nd"}, Row{1, 2, "b\nc\n"}, Row{10, 0, ""}, Row{2, 0, "c\nd\n"}}) {
        EXPECT_EQ(backend.read("lines.txt", r.offset, r.limit).file_data->content, r.expected) << r.offset << "," << r.limit;
    }
    // A directory is not a readable file, so read reports it as not found.
    EXPECT_EQ(backend.read("src", 0, 0).error, "file not found");
    EXPECT_EQ(backend.read("missing", 0, 0).error, "file not found");

    vt::write_text(root / "Beta", "");
    fs::create_directories(root / "empty");
    std::vector<std::string> names;
    for (const auto& e : backend.ls_info("/").entries) names.push_back(e.path);
    // std::is_sorted compares std::string bytewise, so upper-case names such as "Beta" and
    // "README.md" must come before lower-case ones such as "alias.cpp".
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_LT(std::find(names.begin(), names.end(), "Beta"), std::find(names.begin(), names.end(), "README.md"));
    const auto listing = backend.ls_info("src");
    // src holds the directory deep and main.cpp, named relative to the listed directory; 26 is
    // main.cpp's size, 14 bytes for "int main() {}\n" plus 12 for "return a(b;\n".
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].path, "deep");
    EXPECT_EQ(listing.entries[0].is_dir, true);
    EXPECT_EQ(listing.entries[1].size, 26u);
    EXPECT_TRUE(backend.ls_info("empty").entries.empty());
    // Listing a file gives one entry under its base name.
    const auto file = backend.ls_info("src/main.cpp");
    ASSERT_EQ(file.entries.size(), 1u);
    EXPECT_EQ(file.entries[0].path, "main.cpp");
    EXPECT_EQ(backend.ls_info("nope").error, "not found");
}

TEST_F(RepoBackend, GrepAndGlobMatchOnRe2) {
    auto paths_of = [](const auto& matches) {
        std::vector<std::string> out;
        for (const auto& m : matches) out.push_back(m.path);
        return out;
    };
    // An invalid expression is searched literally.
    // (alias.cpp, a link inside the root, reports the file it names.)
    auto lit = backend.grep("a(b", std::nullopt, std::string_view("main.cpp"));
    ASSERT_EQ(lit.matches.size(), 1u);
    EXPECT_EQ(lit.matches[0].path, "src/main.cpp");
    EXPECT_EQ(lit.matches[0].line, 2);
    // Without a glob, main.cpp and alias.cpp both match, and both report the path src/main.cpp.
    EXPECT_EQ(paths_of(backend.grep("a(b", std::nullopt, std::nullopt).matches),
              (std::vector<std::string>(2, "src/main.cpp")));
    EXPECT_EQ(backend.grep("main", std::nullopt, std::string_view("*.CPP")).matches.size(), 2u);  // alias too
    EXPECT_TRUE(backend.grep("main", std::nullopt, std::string_view("src/*.cpp")).matches.empty());
    EXPECT_TRUE(backend.grep("main", std::string_view("src/main.cpp"), std::nullopt).matches.empty());

    vt::write_text(root / "crlf.txt", "one\r\ntwo\r\n");
    // The carriage return is not part of the reported text, and "^t" matches only at the start of
    // the second line.
    const auto crlf = backend.grep("^t", std::string_view("/"), std::string_view("crlf.txt"));
    ASSERT_EQ(crlf.matches.size(), 1u);
    EXPECT_EQ(crlf.matches[0].text, "two");

    // A minified line that std::regex's recursion cannot survive.
    std::string minified(300000, 'a');
    minified += "bc";
    vt::write_text(root / "min.js", minified + "\n");
    EXPECT_EQ(backend.grep("(a|b)*c", std::nullopt, std::string_view("*.js")).matches.size(), 1u);
    EXPECT_EQ(backend.grep("a.*x", std::nullopt, std::string_view("*.js")).matches.size(), 0u);

    std::string many;
    // 2500 matching lines yield exactly 2000 matches, so grep's result is capped at 2000.
    for (int i = 0; i < 2500; ++i) many += "hit\n";
    vt::write_text(root / "many.txt", many);
    EXPECT_EQ(backend.grep("hit", std::nullopt, std::nullopt).matches.size(), 2000u);

    // Whole-tree globs return root-relative paths in order; the planted link and notes.md stay
    // out.
    EXPECT_EQ(paths_of(backend.glob("*.md", "").entries), (std::vector<std::string>{"README.md", "docs/guide.md"}));
    vt::write_text(root / "[ab].txt", "");
    vt::write_text(root / "a.txt", "");
    // Brackets are taken literally, so "[ab].txt" matches only its own name; "?" matches one
    // character and "TXT" matches "txt". glob_to_regex turns "*" into ".*" and "?" into ".",
    // escapes ".", "[" and "]", and anchors both ends.
    EXPECT_EQ(paths_of(backend.glob("[ab].txt", "/").entries), std::vector<std::string>{"[ab].txt"});
    EXPECT_EQ(paths_of(backend.glob("?.TXT", "/").entries), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ab::glob_to_regex("a*b?.c[d]"), "^a.*b.\\.c\\[d\\]$");
}

TEST_F(RepoBackend, DirectWritesAndEditsReplaceFilesWhole) {
    // write creates missing parent directories and returns the absolute path on disk; a second
    // write replaces the content whole.
    EXPECT_EQ(backend.write("new/dir/file.txt", "first").path, (root / "new" / "dir" / "file.txt").string());
    backend.write("new/dir/file.txt", "second");
    EXPECT_EQ(vt::read_text(root / "new" / "dir" / "file.txt"), "second");

    vt::write_text(root / "e.txt", "x x x");
    // Without replace_all only the first occurrence changes, "x x x" becoming "y x x"; with it,
    // the remaining two change.
    auto one = backend.edit("e.txt", "x", "y", false);
    EXPECT_EQ(one.occurrences, 1);
    EXPECT_EQ(vt::read_text(root / "e.txt"), "y x x");
    EXPECT_EQ(backend.edit("e.txt", "x", "z", true).occurrences, 2);
    vt::write_text(root / "a4.txt", "aaaa");
    // Replace-all works left to right without overlap: "aaaa" holds two "aa", each becomes "a",
    // giving "aa" rather than "a".
    backend.edit("a4.txt", "aa", "a", true);
    EXPECT_EQ(vt::read_text(root / "a4.txt"), "aa");
    EXPECT_EQ(backend.edit("e.txt", "", "q", false).error, "old_string is empty");
    EXPECT_EQ(backend.edit("e.txt", "nope", "q", false).error, "old_string not found");
    EXPECT_EQ(backend.edit("missing.txt", "a", "b", false).error, "file not found");

    // Uploading is not implemented, and the download after it shows no file appeared.
    const auto up = backend.upload_files({{"/a", "b"}});
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].error, "operation not implemented for this backend");
    EXPECT_EQ(backend.download_files({"/a"})[0].error, "file not found") << "nothing was uploaded";
}

// A write that fails part way (here: the file-size limit) leaves the old
// content whole; truncating first would have lost it.
TEST_F(RepoBackend, AFailedWriteLeavesTheFileAsItWas) {
    const std::string old_content = "precious content\n";
    vt::write_text(root / "keep.txt", old_content);
    // Forking keeps the file-size limit in the child; ignoring SIGXFSZ makes an over-limit write
    // fail with an error instead of killing the process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // 100,000 bytes exceeds the 4096-byte limit; the child exits 0 only if both the write and
        // the edit reported an error, and _exit leaves the parent's test state alone.
        const auto w = backend.write("keep.txt", std::string(100000, 'z'));
        const auto e = backend.edit("keep.txt", "precious", std::string(100000, 'q'), false);
        ::_exit(w.error && e.error ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the oversized write and edit should have reported an error";
    EXPECT_EQ(vt::read_text(root / "keep.txt"), old_content);
    // Any name beginning "keep.txt." counts as a temporary left beside the target.
    for (const auto& e : fs::directory_iterator(root)) {
        EXPECT_EQ(e.path().filename().string().find("keep.txt."), std::string::npos) << "temporary left: " << e.path();
    }
}

TEST_F(RepoBackend, HostRoutedWritesReadFirstAndCarryHostErrors) {
    std::vector<std::pair<std::string, std::string>> calls;
    std::optional<std::string> answer;
    // The callback records each tool name and its JSON arguments; it answers read_file with
    // nullopt and every other tool with answer, empty until later, which these expectations treat
    // as success.
    ab::ZrRepoBackend routed(root.string(), [&](std::string_view tool, std::string_view args) {
        calls.emplace_back(std::string(tool), std::string(args));
        return tool == "read_file" ? std::nullopt : answer;
    });
    // For an existing file the write first asks the host to read it, then to write; arguments
    // carry the root-relative path without a leading slash, keys in sorted order.
    auto w = routed.write("/src/main.cpp", "int x;");
    EXPECT_EQ(w.path, (root / "src" / "main.cpp").string());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"read_file", R"({"path":"src/main.cpp"})"}));
    EXPECT_EQ(calls[1], (std::pair<std::string, std::string>{"write_file", R"({"content":"int x;","path":"src/main.cpp"})"}));
    EXPECT_EQ(vt::read_text(root / "src" / "main.cpp"), "int main() {}\nreturn a(b;\n") << "the host writes, not the backend";

    calls.clear();
    // docs/new.md does not exist, so no read is asked for.
    routed.write("docs/new.md", "n");
    ASSERT_EQ(calls.size(), 1u);  // nothing to read first
    EXPECT_EQ(calls[0].first, "write_file");

    calls.clear();
    auto e = routed.edit("docs/guide.md", "guide", "manual", true);
    // A replace-all edit through the host reports -1 occurrences, while a single replacement
    // reports 1.
    EXPECT_EQ(e.occurrences, -1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "read_file");
    EXPECT_EQ(calls[1].second, R"({"edits":[{"find":"guide","replace":"manual","replaceAll":true}],"path":"docs/guide.md"})");
    EXPECT_EQ(routed.edit("docs/guide.md", "a", "b", false).occurrences, 1);

    // A non-empty host answer becomes the error text, unchanged, for both edit and write.
    answer = "edit_file: permission denied by rule";
    EXPECT_EQ(routed.edit("docs/guide.md", "a", "b", false).error, "edit_file: permission denied by rule");
    EXPECT_EQ(routed.write("docs/guide.md", "b").error, "edit_file: permission denied by rule");
    calls.clear();
    // An escaping path is refused before any host call.
    EXPECT_EQ(routed.write("leak.txt", "b").error, "path escapes repo root");
    EXPECT_TRUE(calls.empty());
}

}  // namespace
