// Call summaries, input path members and the argument analysis that lets
// path rules apply to shell commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "perm/call_summary.hpp"
#include "perm/matchers.hpp"
#include "perm/shell_ctx.hpp"
#include "base/text.hpp"

namespace vesko::perm {
namespace {

using nlohmann::json;

// Expects a clean parse with exactly one segment and returns it, or an empty ShellSegment when
// parsing fails or gives none, so the caller's checks still run and only the EXPECT failures
// report the problem.
ShellSegment segment_of(const std::string& command, ShellDialect dialect) {
    ParsedCommand parsed = parse_shell_command(command, dialect);
    EXPECT_TRUE(parsed.ok) << command << ": " << parsed.error;
    EXPECT_EQ(parsed.segments.size(), 1u) << command;
    return parsed.ok && !parsed.segments.empty() ? parsed.segments.front() : ShellSegment{};
}

// tool_input_path takes the first string member in its order: for edit_file "filepath" beats
// "filename", and a non-string "path" is passed over for "file_path". read_file with only
// "file_path", a non-object input and bash all give nullopt.
TEST(PathTools, MembersInOrder) {
    EXPECT_TRUE(is_path_tool("NotebookEdit"));
    EXPECT_FALSE(is_path_tool("bash"));
    EXPECT_FALSE(is_path_tool("render_canvas"));
    EXPECT_EQ(tool_input_path("edit_file", json{{"filepath", "a"}, {"filename", "b"}}), "a");
    EXPECT_EQ(tool_input_path("edit_file", json{{"path", 3}, {"file_path", "x"}}), "x");
    EXPECT_EQ(tool_input_path("read_file", json{{"file_path", "x"}}), std::nullopt);
    EXPECT_EQ(tool_input_path("document_generate", json{{"output_path", "o.md"}}), "o.md");
    EXPECT_EQ(tool_input_path("read_file", json::array({"path"})), std::nullopt);
    EXPECT_EQ(tool_input_path("bash", json{{"path", "x"}}), std::nullopt);
    EXPECT_EQ(json_string_member(json{{"k", "v"}}, "k"), "v");
    EXPECT_EQ(json_string_member(json{{"k", 1}}, "k"), std::nullopt);
}

// Bash commands are shown with each whitespace run turned into one space ("ls\t -la\n" becomes "ls
// -la "), and path tools are shown by their path. Anything else is shown as the compact JSON of
// its whole input, including bash without a "command" member.
TEST(CallSummary, ShellPathAndJsonForms) {
    EXPECT_EQ(summarize_call("bash", json{{"command", "ls\t -la\n"}}), "bash: ls -la ");
    EXPECT_EQ(summarize_call("edit_file", json{{"filepath", "src/a.c"}}), "edit_file: src/a.c");
    EXPECT_EQ(summarize_call("edit_file", json{{"path", 1}, {"file_path", "b"}}), "edit_file: b");
    EXPECT_EQ(summarize_call("bash", json{{"cmd", "x"}}), "bash: {\"cmd\":\"x\"}");
    EXPECT_EQ(summarize_call("agent_list", json::object()), "agent_list: {}");
}

TEST(CallSummary, JsonDetailIsCutAtACharacterBoundary) {
    // 77 ASCII bytes of JSON, then a two-byte character that straddles byte 80.
    std::string value(70, 'a');
    value += "\xC3\xA9\xC3\xA9";
    const std::string summary = summarize_call("mcp__srv__t", json{{"value", value}});
    const std::string prefix = "mcp__srv__t: ";
    ASSERT_TRUE(summary.starts_with(prefix));
    const std::string detail = summary.substr(prefix.size());
    // Either 79 or 80 bytes is accepted, so a cut that keeps only whole characters passes; a cut
    // through the straddling character would break the UTF-8 check below.
    EXPECT_LE(detail.size(), 80u);
    EXPECT_GE(detail.size(), 79u);
    EXPECT_TRUE(text::is_valid_utf8(summary));
}

// 150 bytes of 'x' plus 180 bytes of three-byte characters plus the "bash: " prefix is far past
// 200. The cut, with its "..." included, must land between characters.
TEST(CallSummary, LongSummaryEndsInDotsWithinTwoHundredBytes) {
    std::string command(150, 'x');
    for (int i = 0; i < 60; ++i) command += "\xE2\x82\xAC";  // three-byte characters
    const std::string summary = summarize_call("bash", json{{"command", command}});
    EXPECT_LE(summary.size(), 200u);
    EXPECT_TRUE(summary.ends_with("..."));
    EXPECT_TRUE(text::is_valid_utf8(summary));
}

// join_words puts single spaces between the words, so an empty last word leaves a trailing space.
// dir_prefix keeps the text up to and including the last '/' or '\\', and is empty when there is
// none.
TEST(ArgumentHelpers, JoinAndDirPrefix) {
    EXPECT_EQ(join_words({"a", "b c", ""}), "a b c ");
    EXPECT_EQ(dir_prefix("src/x/*.c"), "src/x/");
    EXPECT_EQ(dir_prefix("a\\b"), "a\\");
    EXPECT_EQ(dir_prefix("*.c"), "");
}

// Only "~/" is expanded against home. "~user/x" is joined to the working directory like any
// relative word.
TEST(ArgumentHelpers, ResolveAgainstHomeAndWorkingDirectory) {
    ShellCtx shell;
    shell.cwd = "/w/proj";
    shell.home = "/home/u";
    EXPECT_EQ(resolve_argument_path(shell, "~/x"), "/home/u/x");
    EXPECT_EQ(resolve_argument_path(shell, "src/a"), "/w/proj/src/a");
    EXPECT_EQ(resolve_argument_path(shell, "/etc/passwd"), "/etc/passwd");
    EXPECT_EQ(resolve_argument_path(shell, "~user/x"), "/w/proj/~user/x");
}

// Counting "grep" as word 0, operand "x" is word 3 and "pat.txt" comes from word 1 through "=".
// The redirection target has no word index, so has_index is false.
TEST(PathArguments, RedirectionsThenOperandsThenOptionValues) {
    const ShellSegment seg = segment_of("grep --file=pat.txt -n x src < in.txt", ShellDialect::posix);
    const std::vector<PathArgument> args = path_arguments(seg, ShellDialect::posix);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0].text, "in.txt");
    EXPECT_FALSE(args[0].has_index);
    EXPECT_EQ(args[1].text, "x");
    EXPECT_EQ(args[1].index, 3u);
    EXPECT_EQ(args[2].text, "src");
    EXPECT_EQ(args[3].text, "pat.txt");
    EXPECT_EQ(args[3].index, 1u);
}

// find, tree, du, rg and git grep (also after -C sub or --no-pager) count as recursive with no
// flag, while grep and ls need a recursive option. "/usr/bin/FIND" is still matched, despite its
// directory and its case.
TEST(RecursiveReading, Table) {
    ShellCtx shell;
    const std::vector<std::pair<std::string, bool>> posix = {
        {"find . -name x", true}, {"tree", true}, {"du -sh", true}, {"rg x", true},
        {"git -C sub grep x", true}, {"git --no-pager grep x", true}, {"git log", false},
        {"grep -rn x .", true}, {"grep -R x", true}, {"grep --recursive x", true},
        {"grep -n x f", false}, {"ls --reverse", false}, {"/usr/bin/FIND x", true},
    };
    for (const auto& [cmd, expected] : posix) {
        EXPECT_EQ(reads_recursively(segment_of(cmd, ShellDialect::posix), shell), expected) << cmd;
    }
    // The dialect comes from shell.dialect: PowerShell takes "-Rec" as recursive but not "-Raw",
    // and cmd uses "/S".
    shell.dialect = ShellDialect::powershell;
    EXPECT_TRUE(reads_recursively(segment_of("Get-ChildItem -Rec", ShellDialect::powershell), shell));
    EXPECT_FALSE(reads_recursively(segment_of("Get-ChildItem -Raw", ShellDialect::powershell), shell));
    shell.dialect = ShellDialect::cmd;
    EXPECT_TRUE(reads_recursively(segment_of("dir /S", ShellDialect::cmd), shell));
}

// value_options gives the short option letters that take a value for a command, and nullopt for an
// unknown one. In a bundle only the last letter can take the value, so "-nA" does and "-An" does
// not, and a long option takes one only when it has no "=".
TEST(OptionValues, Table) {
    const auto grep = value_options("grep");
    EXPECT_EQ(grep, "efmABCdD");
    EXPECT_EQ(value_options("git grep"), "efmABC");
    EXPECT_EQ(value_options("cat"), std::nullopt);
    EXPECT_TRUE(option_takes_value("-A", ShellDialect::posix, grep));
    EXPECT_TRUE(option_takes_value("-nA", ShellDialect::posix, grep));
    EXPECT_FALSE(option_takes_value("-An", ShellDialect::posix, grep));
    EXPECT_FALSE(option_takes_value("-n", ShellDialect::posix, grep));
    EXPECT_TRUE(option_takes_value("--context", ShellDialect::posix, grep));
    EXPECT_FALSE(option_takes_value("--context=3", ShellDialect::posix, grep));
    // With no table, a dash option is assumed to take a value in POSIX. In cmd "-A" never does,
    // and in PowerShell "-Rec" is a switch while "-recursed" and a bare "-" take a value.
    EXPECT_TRUE(option_takes_value("-x", ShellDialect::posix, std::nullopt));
    EXPECT_FALSE(option_takes_value("-A", ShellDialect::cmd, grep));
    EXPECT_TRUE(option_takes_value("-Path", ShellDialect::powershell, std::nullopt));
    EXPECT_FALSE(option_takes_value("-Rec", ShellDialect::powershell, std::nullopt));
    EXPECT_TRUE(option_takes_value("-", ShellDialect::powershell, std::nullopt));
    EXPECT_TRUE(option_takes_value("-recursed", ShellDialect::powershell, std::nullopt));
}

// Recursive roots as texts relative to the working directory, first forms only.
std::vector<std::string> roots_of(const std::string& command, ShellDialect dialect) {
    ShellCtx shell;
    shell.dialect = dialect;
    shell.cwd = "/nonexistent-w";
    std::vector<std::string> out;
    const auto roots = recursive_roots(segment_of(command, dialect), shell);
    // recursive_roots yields two forms per root, so the count is even and only each first form is
    // kept.
    EXPECT_EQ(roots.size() % 2, 0u);
    for (std::size_t i = 0; i < roots.size(); i += 2) {
        std::string text = path_match_text(roots[i]);
        // 14 is the length of "/nonexistent-w", so "/nonexistent-w/src" becomes "./src" and the
        // bare working directory becomes ".".
        if (text.starts_with("/nonexistent-w")) text = "." + text.substr(14);
        out.push_back(text);
    }
    return out;
}

TEST(RecursiveRoots, SearchPatternsAreNotTakenForPaths) {
    using V = std::vector<std::string>;
    EXPECT_EQ(roots_of("grep -A 3 needle src", ShellDialect::posix), (V{"./3", "./needle", "./src"}));
    EXPECT_EQ(roots_of("grep -A 3 needle src", ShellDialect::cmd), (V{"./needle", "./src"}));
    // With -e the pattern is an option value, and without it the first operand is the pattern, so
    // only "src" is a root.
    EXPECT_EQ(roots_of("grep -e needle src", ShellDialect::posix), (V{"./src"}));
    EXPECT_EQ(roots_of("grep needle src", ShellDialect::posix), (V{"./src"}));
    // With no path operand the root is the working directory.
    EXPECT_EQ(roots_of("grep -r needle", ShellDialect::posix), (V{"."}));
    EXPECT_EQ(roots_of("rg --regexp=x", ShellDialect::posix), (V{"."}));
    EXPECT_EQ(roots_of("find . -name x", ShellDialect::posix), (V{"."}));
    EXPECT_EQ(roots_of("find -L src/*.c", ShellDialect::posix), (V{"./src"}));
    EXPECT_EQ(roots_of("find", ShellDialect::posix), (V{"."}));
    EXPECT_EQ(roots_of("git -C sub grep x", ShellDialect::posix), (V{"./sub"}));
    // "--" ends the options, so "-dir" is an operand.
    EXPECT_EQ(roots_of("grep -r x -- -dir", ShellDialect::posix), (V{"./-dir"}));
    // "../up" resolves above the working directory to "/up", which no longer starts with the
    // prefix and stays absolute.
    EXPECT_EQ(roots_of("grep -r x ../up", ShellDialect::posix), (V{"/up"}));
    EXPECT_EQ(roots_of("Select-String -Path *.ps1 -Pattern x -Recurse", ShellDialect::powershell), (V{".", "."}));
    EXPECT_EQ(roots_of("findstr /s /c:x *.txt", ShellDialect::cmd), (V{"."}));
    // In cmd the prefix ends at a backslash, so "sub\\*.txt" gives "./sub".
    EXPECT_EQ(roots_of("findstr /s /c:x sub\\*.txt", ShellDialect::cmd), (V{"./sub"}));
}

}  // namespace
}  // namespace vesko::perm
