// Output styles with their front matter, and the status line: where its
// setting comes from, its payload and its command run through the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "settings/output_styles.hpp"
#include "settings/status_line.hpp"
#include "temp_dir.hpp"

namespace vesko {
namespace {

namespace sfs = std::filesystem;
using output_styles::FrontMatter;
using output_styles::OutputStyle;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;
using vesko::testing::write_text;

// Each row's input must split into the given front matter and body. An empty front matter together
// with the whole input as body means no block was recognized.
TEST(FrontMatter, ScannerFollowsTheOpeningAndClosingRules) {
    struct Row {
        const char* name;
        std::string text;
        std::string front;
        std::string body;
    };
    // The rows fix these rules. The opening "---" may carry trailing spaces but must end its line.
    // Blank lines after it are skipped. A closing "---" ends the block even inside a line. The
    // line feed after the closing marker, and any blank lines after it, leave the body. Without a
    // closing marker, or if the text does not start with "---" (even behind a byte-order mark),
    // nothing is split.
    const std::vector<Row> rows = {
        {"simple", "---\nname: a\n---\nbody\n", "name: a\n", "body\n"},
        {"crlf", "---\r\nname: a\r\n---\r\nbody", "name: a\r\n", "body"},
        {"blank lines after opening", "---  \n\n \nname: a\n---\n\n\nbody", "name: a\n", "body"},
        {"closing inside a line", "---\nname: a---x\nrest", "name: a", "x\nrest"},
        {"no closing", "---\nname: a\nbody", "", "---\nname: a\nbody"},
        {"no line feed after opening", "--- name\n---\n", "", "--- name\n---\n"},
        {"bom first", "\xEF\xBB\xBF---\nname: a\n---\nb", "", "\xEF\xBB\xBF---\nname: a\n---\nb"},
        {"not at start", "x\n---\nname: a\n---\n", "", "x\n---\nname: a\n---\n"},
        {"empty front matter", "---\n---\nbody", "", "body"},
    };
    // row.name is streamed into each failure so the failing row identifies itself.
    for (const Row& row : rows) {
        const FrontMatter fm = output_styles::split_front_matter(row.text);
        EXPECT_EQ(fm.front_matter, row.front) << row.name;
        EXPECT_EQ(fm.body, row.body) << row.name;
    }
    // Linear in the input: a long file with no closing line is no trouble.
    const std::string big = "---\n" + std::string(4 << 20, 'a');
    // With no closing marker the body is the whole input: 4 << 20 = 4194304 letters plus the
    // four-byte opening line, so its size equals big.size().
    EXPECT_EQ(output_styles::split_front_matter(big).body.size(), big.size());
}

TEST(FrontMatter, KeysAreExactTrimmedAndUnquoted) {
    std::string name;
    std::string description;
    // Only the exact lower-case keys are read, so "Name" and the comment line are ignored.
    // Surrounding quotes and a trailing carriage return are stripped. The later "name:" with an
    // empty value leaves "terse" in place, and the line without a colon is skipped.
    output_styles::read_front_matter_keys(
        "# comment: x\nName: no\nname: \"terse\"\r\ndescription: 'Short answers'\nname:\nbad line\n", name,
        description);
    EXPECT_EQ(name, "terse");
    EXPECT_EQ(description, "Short answers");
}

// User styles are read from cfg/output-styles and project styles from root/.vesko/output-styles.
class Styles : public ::testing::Test {
protected:
    TempDir cfg;
    TempDir root;
    // Members are built in declaration order, so cfg already exists when env points
    // VESKO_CONFIG_DIR at it. The variable is restored when the test ends.
    ScopedEnv env{"VESKO_CONFIG_DIR", cfg.str().c_str()};
    sfs::path project_dir() const { return root / ".vesko/output-styles"; }
    sfs::path user_dir() const { return cfg / "output-styles"; }
};

// With neither folder present only the builtin style exists. An empty name resolves to it, and an
// unknown name gives no value.
TEST_F(Styles, BuiltinOnlyWithoutFolders) {
    const std::vector<OutputStyle> list = output_styles::list_output_styles(root.str());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "default");
    EXPECT_EQ(list[0].description, "Vesko's standard concise CLI behavior.");
    EXPECT_EQ(list[0].source, "builtin");
    EXPECT_FALSE(output_styles::find_output_style("terse", root.str()).has_value());
    EXPECT_EQ(output_styles::find_output_style("", root.str())->source, "builtin");
}

TEST_F(Styles, ProjectHidesUserAndNamesComeFromFrontMatter) {
    write_text(project_dir() / "a.md", "---\nname: terse\ndescription: d\n---\nBe short.\n");
    write_text(user_dir() / "terse.md", "user terse");
    write_text(user_dir() / "b.md", "---\nname: terse\n---\nsecond");
    // Without front matter the name comes from the file stem. Here "plain" keeps a "---" line
    // because it is not at the start.
    write_text(user_dir() / "plain.md", "  Just text.\n---\nrule kept\n");
    // The file named "default" never shadows the builtin style, and the upper-case ".MD" file is
    // not read at all.
    write_text(user_dir() / "default.md", "never listed");
    write_text(user_dir() / "NOTES.MD", "upper-case extension");
    write_text(user_dir() / "only.md", "---\nname: only\n---\n");
    const std::vector<OutputStyle> list = output_styles::list_output_styles(root.str());
    std::vector<std::string> names;
    for (const OutputStyle& s : list) names.push_back(s.name + "/" + s.source);
    // A project style and a user style with the same name are both listed. The two user files
    // named "terse" (by stem and by front matter) give one entry.
    EXPECT_EQ(names, (std::vector<std::string>{"default/builtin", "only/user", "plain/user", "terse/project",
                                               "terse/user"}));
    const auto plain = output_styles::find_output_style("plain", root.str());
    ASSERT_TRUE(plain.has_value());
    // Leading and trailing whitespace of the body is trimmed, but the inner "---" line is kept.
    EXPECT_EQ(plain->body, "Just text.\n---\nrule kept");
    EXPECT_EQ(plain->path, (user_dir() / "plain.md").string());
    const auto only = output_styles::find_output_style("only", root.str());
    // A style with an empty body adds no text to the prompt.
    EXPECT_EQ(output_styles::append_style_prompt(*only), "");
    EXPECT_FALSE(output_styles::find_output_style("notes", root.str()).has_value());
    EXPECT_TRUE(output_styles::find_output_style("NOTES", root.str()).has_value() == false);
}

// A project style named "terse" is found. Blank lines around its body are trimmed, and the prompt
// adds two line feeds, a heading with the style name, a fixed instruction and the body with one
// final line feed.
TEST_F(Styles, PromptText) {
    write_text(project_dir() / "terse.md", "---\nname: terse\n---\n\nBe short.\n\n");
    const auto s = output_styles::find_output_style("terse", root.str());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->source, "project");
    EXPECT_EQ(output_styles::append_style_prompt(*s),
              "\n\n# Output Style: terse\n\nThe user has selected a custom output style. Follow these response "
              "instructions, which take precedence over the default formatting guidance above:\n\nBe short.\n");
}

// ---- Status line ----

class StatusLine : public ::testing::Test {
protected:
    TempDir cfg;
    TempDir root;
    ScopedEnv env{"VESKO_CONFIG_DIR", cfg.str().c_str()};
    // The command is pasted into the JSON text without escaping, so callers pass plain words.
    // Padding is always 2.
    void entry(const sfs::path& file, const std::string& type, const std::string& command) {
        write_text(file, R"J({"statusLine":{"type":")J" + type + R"J(","command":")J" + command + R"J(","padding":2}})J");
    }
};

// Files are tried in this order: project settings.local.json, project settings.json, then user
// settings.json. Passing false skips both project files and sets the flag.
TEST_F(StatusLine, FirstUsableEntryWinsAndUntrustedProjectsAreIgnored) {
    entry(root / ".vesko/settings.local.json", "command", "local");
    entry(root / ".vesko/settings.json", "command", "project");
    entry(cfg / "settings.json", "command", "user");
    bool ignored = false;
    EXPECT_EQ(status_line::load_status_line_config(root.str(), true, &ignored)->command, "local");
    EXPECT_FALSE(ignored);
    EXPECT_EQ(status_line::load_status_line_config(root.str(), false, &ignored)->command, "user");
    EXPECT_TRUE(ignored);
    // An entry whose type is not "command" is not usable, so the next file, the project
    // settings.json, supplies the command.
    entry(root / ".vesko/settings.local.json", "text", "local");
    EXPECT_EQ(status_line::load_status_line_config(root.str(), true, &ignored)->command, "project");
    sfs::remove(cfg / "settings.json");
    // When untrusted and with the user file gone, no setting remains, and the project entries
    // still count as ignored.
    EXPECT_FALSE(status_line::load_status_line_config(root.str(), false, &ignored).has_value());
    EXPECT_TRUE(ignored);
}

TEST_F(StatusLine, WronglyTypedOrCommentedFilesGiveNoSetting) {
    // Each text must yield no setting: a non-string command, a non-string type, a string padding,
    // an empty command, a statusLine that is not an object, and a file with a comment, which the
    // parser refuses as a whole.
    const std::vector<std::string> texts = {
        R"J({"statusLine":{"type":"command","command":5}})J",
        R"J({"statusLine":{"type":["command"],"command":"x"}})J",
        R"J({"statusLine":{"type":"command","command":"x","padding":"2"}})J",
        R"J({"statusLine":{"type":"command","command":""}})J",
        R"J({"statusLine":"x"})J",
        "// c\n{\"statusLine\":{\"type\":\"command\",\"command\":\"x\"}}",
    };
    for (const std::string& text : texts) {
        write_text(cfg / "settings.json", text);
        EXPECT_FALSE(status_line::read_status_line_file(cfg / "settings.json").has_value()) << text;
    }
    write_text(cfg / "settings.json", R"J({"statusLine":{"type":"command","command":"x"}})J");
    const auto ok = status_line::read_status_line_file(cfg / "settings.json");
    ASSERT_TRUE(ok.has_value());
    // A valid entry without padding gets padding 0.
    EXPECT_EQ(ok->padding, 0);
}

TEST(StatusPayload, KeysOrderedCompactAndRepaired) {
    status_line::StatusInput in;
    in.output_style = "";
    // Keys are sorted at every level and written without spaces. total_cost_usd does not appear in
    // this first payload.
    EXPECT_EQ(status_line::build_status_payload(in),
              R"J({"cost":{"total_duration_ms":0,"total_lines_added":0,"total_lines_removed":0},"cwd":"",)J"
              R"J("hook_event_name":"Status","model":{"display_name":"","id":""},"output_style":{"name":""},)J"
              R"J("session_id":"","transcript_path":"","version":"","workspace":{"current_dir":"","project_dir":""}})J");
    in.total_cost_usd = 0.5;
    in.cwd = "/p/\xff";
    const std::string p = status_line::build_status_payload(in);
    // Once set, total_cost_usd sorts ahead of total_duration_ms inside "cost".
    EXPECT_TRUE(p.starts_with(R"J({"cost":{"total_cost_usd":0.5,)J")) << p;
    // The invalid byte 0xFF in cwd is replaced by the UTF-8 encoding of U+FFFD, the Unicode
    // replacement character.
    EXPECT_NE(p.find("\"cwd\":\"/p/\xEF\xBF\xBD\""), std::string::npos) << p;
}

TEST(StatusCommand, OutputOfARealShell) {
    status_line::StatusLineConfig c{"command", "", 0};
    c.command = "printf 'one\\ntwo\\n '";
    // Trailing whitespace, including the final line feed and space, is trimmed from the output.
    EXPECT_EQ(status_line::run_status_line_command(c, "{}", "", 5000), "one\ntwo");
    c.command = "head -c 20000 /dev/zero | tr '\\0' x";
    // 20000 bytes are produced, but the result is capped at 16384.
    EXPECT_EQ(status_line::run_status_line_command(c, "{}", "", 5000)->size(), 16384u);
    c.command = "echo failing; exit 1";
    // A non-zero exit status still returns the output.
    EXPECT_EQ(status_line::run_status_line_command(c, "{}", "", 5000), "failing");
    c.command = "cat";  // the payload arrives on standard input
    EXPECT_EQ(status_line::run_status_line_command(c, "{\"a\":1}", "", 5000), "{\"a\":1}");
    c.command = "printf '   '";
    // Output made only of whitespace gives no value, as does an empty command.
    EXPECT_FALSE(status_line::run_status_line_command(c, "{}", "", 5000).has_value());
    c.command = "";
    EXPECT_FALSE(status_line::run_status_line_command(c, "{}", "", 5000).has_value());
    c.command = "pwd";
    // A working directory that does not exist gives no value.
    EXPECT_FALSE(status_line::run_status_line_command(c, "{}", "/no/such/dir", 5000).has_value());
}

}  // namespace
}  // namespace vesko
