// The edit engine on real files: ordered edits, uniqueness, the tolerant
// fallbacks, and a failed edit list leaving the file as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "as_nobody.hpp"
#include "temp_dir.hpp"
#include "tools/edit_engine.hpp"
#include "tools/read_lines.hpp"

namespace vesko::tool {
namespace {

using vesko::testing::read_text;
using vesko::testing::TempDir;
using vesko::testing::write_text;

// One table row: the file's starting text, the edit list handed to edit_apply, and the expected
// file text and outcome. Here applied is the number of replacements made, so one replace-all edit
// on "xx" counts 2. failed_index is -1 and error empty when nothing failed.
struct EditCase {
    const char* name;
    const char* before;
    std::vector<Edit> edits;
    const char* after;       // file content afterwards
    std::int32_t applied;
    std::int32_t failed_index;
    const char* error;
};

class EditApply : public ::testing::TestWithParam<EditCase> {};

// Each row writes a fresh file and checks both the reported outcome and the bytes left on disk. A
// failing list must leave the file untouched, not merely report the failure.
TEST_P(EditApply, AppliesOrLeavesTheFile) {
    const EditCase& c = GetParam();
    TempDir dir;
    const auto path = dir / "f.txt";
    write_text(path, c.before);
    auto outcome = edit_apply(EditRequest{path.string(), c.edits});
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->applied, c.applied) << c.name;
    EXPECT_EQ(outcome->failed_index, c.failed_index) << c.name;
    EXPECT_EQ(outcome->error, c.error) << c.name;
    EXPECT_EQ(read_text(path), c.after) << c.name;
}

// In "aaa" the find text "aa" matches at offsets 0 and 1, so overlapping hits count as not unique.
// Replace-all on "xx" with x→xx gives "xxxx" because the search resumes after each inserted text
// instead of rescanning it. An edit whose find equals its replacement is skipped with nothing
// applied or failed. In the last row applied is 1, yet the file keeps its old text because edit 1
// failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditApply,
    ::testing::Values(
        EditCase{"each_edit_sees_previous", "a", {{"a", "b"}, {"b", "c"}}, "c", 2, -1, ""},
        EditCase{"overlapping_not_unique", "aaa", {{"aa", "b"}}, "aaa", 0, 0, "edit_match_not_unique"},
        EditCase{"equal_pair_skipped", "abc", {{"zz", "zz"}}, "abc", 0, -1, ""},
        EditCase{"empty_find_fails", "abc", {{"", "x"}}, "abc", 0, 0, "edit_match_not_found"},
        EditCase{"empty_find_fails_all", "abc", {{"", "x", true}}, "abc", 0, 0, "edit_match_not_found"},
        EditCase{"replace_all_resumes", "xx", {{"x", "xx", true}}, "xxxx", 2, -1, ""},
        EditCase{"curly_double_quotes", "say \xE2\x80\x9Chi\xE2\x80\x9D", {{"say \"hi\"", "say \"bye\""}},
                 "say \xE2\x80\x9C" "bye\xE2\x80\x9D", 1, -1, ""},
        EditCase{"curly_apostrophe", "don\xE2\x80\x99t", {{"don't", "won't"}}, "won\xE2\x80\x99t", 1, -1, ""},
        EditCase{"expanded_markup", "<function_results>", {{"<fnr>", "<fnr>x"}}, "<function_results>x", 1, -1,
                 ""},
        EditCase{"crlf_not_matched_by_lf", "a\r\nb\r\n", {{"a\nb", "c"}}, "a\r\nb\r\n", 0, 0,
                 "edit_match_not_found"},
        EditCase{"second_of_three_fails_file_kept", "one two three", {{"one", "1"}, {"zzz", "2"}, {"three", "3"}},
                 "one two three", 1, 1, "edit_match_not_found"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// A missing file and an empty path fail the call itself rather than producing an outcome with a
// failed_index.
TEST(EditApplyErrors, MissingFileAndEmptyPath) {
    TempDir dir;
    EXPECT_EQ(edit_apply(EditRequest{(dir / "none").string(), {{"a", "b"}}}).error(), EditError::not_found);
    EXPECT_EQ(edit_apply(EditRequest{"", {{"a", "b"}}}).error(), EditError::empty_path);
}

TEST(EditApplyErrors, FailedWriteLeavesTheOldFile) {
    TempDir dir;
    const auto path = dir / "ro" / "f.txt";
    write_text(path, "keep");
    // The temporary sibling cannot be created in a directory that is not
    // writable: run as nobody, for whom permission bits apply.
    std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    // The file and the temporary root are opened to everyone, so nobody can reach and read the
    // file. Only the missing others-write bit on "ro" is left to make the edit fail.
    std::filesystem::permissions(path, std::filesystem::perms::all);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    // The lambda yields an empty report only when edit_apply fails with io_error, and a message in
    // every other case; the outer check compares that report.
    std::string report = vesko::testing::as_nobody([&] {
        auto r = edit_apply(EditRequest{path.string(), {{"keep", "lost"}}});
        if (r || r.error() != EditError::io_error) return std::string("expected io_error");
        return std::string();
    });
    EXPECT_EQ(report, "");
    // After the refused edit the original "keep" is still on disk.
    EXPECT_EQ(read_text(path), "keep");
}

// The request is path, start line and count, where -1 reads to the end and 0 reads nothing. An
// empty file is one empty line, and CR is stripped while the final newline yields a trailing empty
// line, giving 3 lines. A start past the end (5) still succeeds with total_lines 3, and a start of
// -4 is clamped to the first line.
TEST(ReadLines, WindowsAndLineRules) {
    TempDir dir;
    write_text(dir / "empty", "");
    write_text(dir / "crlf", "a\r\nb\r\n");
    auto r = read_lines({(dir / "empty").string(), 0, -1});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.total_lines, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{""}));
    r = read_lines({(dir / "crlf").string(), 0, -1});
    EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b", ""}));
    r = read_lines({(dir / "crlf").string(), 5, -1});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.total_lines, 3);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_TRUE(read_lines({(dir / "crlf").string(), 0, 0}).lines.empty());
    EXPECT_EQ(read_lines({(dir / "crlf").string(), -4, 1}).lines, (std::vector<std::string>{"a"}));
    EXPECT_EQ(read_lines({(dir / "none").string(), 0, -1}).error, ReadLinesError::not_found);
}

// A character device, a FIFO and a directory are all refused with io_error, while a regular file
// its caller may not read gives permission_denied.
TEST(ReadLines, OnlyRegularFilesAreRead) {
    TempDir dir;
    // mkfifo returns 0 on success; the pipe is owner-only (0600).
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    for (const std::string path : {std::string("/dev/zero"), (dir / "pipe").string(), dir.str()}) {
        auto r = read_lines({path, 0, -1});
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.error, ReadLinesError::io_error) << path;
    }
    write_text(dir / "private", "secret");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(dir / "private", std::filesystem::perms::owner_read);
    std::string report = vesko::testing::as_nobody([&] {
        auto r = read_lines({(dir / "private").string(), 0, -1});
        return r.error == ReadLinesError::permission_denied ? std::string() : std::string("not refused");
    });
    EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace vesko::tool
