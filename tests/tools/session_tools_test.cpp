// The session tools through the real dispatcher on a temporary project: plan
// mode (entering, what the read-only session refuses, leaving with an
// approved plan that is saved, a rejected plan), the plan's title and file
// name, AskUserQuestion's checks and answer text, and the worktree tools on a
// real git repository.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"
#include "tools/builtin_handlers.hpp"
#include "tools/session_tools.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vesko::query::ToolResult;
using vesko::settings::RunMode;
using vesko::testing::read_text;
using vesko::testing::write_text;

// Each test gets a fresh dispatcher rooted at its own temporary folder, with every builtin handler
// registered and all three session tool groups switched on. plans_shown and questions_asked record
// what the approval and question callbacks were handed.
struct Session {
    vesko::testing::TempDir dir;
    vesko_agent::ToolDispatcher d;
    int next_id = 0;
    std::vector<std::string> plans_shown;
    std::vector<std::string> questions_asked;

    Session() {
        // The root is canonical so that it compares equal to paths the tools report back resolved,
        // such as the worktree path printed by `pwd -P` further down.
        d.root = stdfs::canonical(dir.path());
        d.shell_cwd = d.root.string();
        // The session starts in the everything mode, so plan mode's switch to readonly and its
        // later restore are both visible.
        d.run_mode = RunMode::everything;
        d.run_mode_name = "everything";
        auto table = std::make_shared<vesko_agent::ToolHandlerTable>();
        vesko_agent::register_builtin_tools(*table);
        d.handlers = table;
        d.runaway_guard_enabled = false;
        // These three flags gate the session tools; the tests clear them at the end to check the
        // "tool not enabled" reply.
        d.plan_mode_tools_enabled = true;
        d.ask_user_enabled = true;
        d.worktree_tools_enabled = true;
    }
    // call serialises a JSON value, while call_text sends raw text so a test can pass an array or
    // text that is not JSON at all.
    ToolResult call(const std::string& tool, const json& input) { return call_text(tool, input.dump()); }
    ToolResult call_text(const std::string& tool, const std::string& input) {
        // Every dispatch gets its own id: "call-1", "call-2" and so on.
        auto r = d.dispatch(tool, input, "call-" + std::to_string(++next_id));
        // A missing result fails the test, but value_or still hands back an empty ToolResult so
        // the comparisons that follow run instead of crashing.
        EXPECT_TRUE(r.has_value());
        return r.value_or(ToolResult{});
    }
};

// The error_code overload makes a missing folder yield an empty list rather than throw, which the
// size check on the plans folder relies on.
std::vector<stdfs::path> files_in(const stdfs::path& dir) {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

// Runs the full round trip: enter plan mode, be refused every change, exit with an approved plan,
// find the plan saved, and be writable again.
TEST(PlanMode, EnterRefusesChangesThenApprovedPlanIsSavedAndModeRestored) {
    Session s;
    write_text(s.d.root / "notes.txt", "hello\n");
    // This approver records each plan it is shown and always accepts.
    s.d.approve_plan = [&](const std::string& plan) {
        s.plans_shown.push_back(plan);
        return true;
    };

    ToolResult entered = s.call("EnterPlanMode", json::object());
    EXPECT_FALSE(entered.is_error);
    // rfind with position 0 is a starts-with check; only the opening of the reply is fixed.
    EXPECT_EQ(entered.content.rfind("Entered plan mode", 0), 0u) << entered.content;
    EXPECT_TRUE(s.d.in_plan_mode);
    EXPECT_EQ(s.d.run_mode, RunMode::readonly);
    // The dispatcher's workflow value is 2 while plan mode is on and returns to 0 after
    // ExitPlanMode.
    EXPECT_EQ(s.d.workflow, 2);
    // A second entry changes nothing: the saved mode stays the one before plan mode.
    EXPECT_EQ(s.call("EnterPlanMode", json::object()).content,
              "Already in plan mode (read-only). Present your plan and call ExitPlanMode when ready.");
    // saved_run_mode still holds everything after the second entry, so exiting later restores the
    // mode from before plan mode.
    EXPECT_EQ(s.d.saved_run_mode, RunMode::everything);

    // Inside plan mode: reading works; writing, editing and commands are refused and change nothing.
    EXPECT_FALSE(s.call("read_file", {{"path", "notes.txt"}}).is_error);
    // Each refusal is checked twice: by is_error and by the file system, which shows the refused
    // tool left no trace.
    ToolResult write = s.call("write_file", {{"path", "new.txt"}, {"content", "x"}});
    EXPECT_TRUE(write.is_error) << write.content;
    EXPECT_FALSE(stdfs::exists(s.d.root / "new.txt"));
    ToolResult bash = s.call("bash", {{"command", "touch made_by_bash"}});
    EXPECT_TRUE(bash.is_error) << bash.content;
    EXPECT_FALSE(stdfs::exists(s.d.root / "made_by_bash"));
    ToolResult edit = s.call("edit_file", {{"path", "notes.txt"}, {"old_string", "hello"}, {"new_string", "bye"}});
    EXPECT_TRUE(edit.is_error) << edit.content;
    EXPECT_EQ(read_text(s.d.root / "notes.txt"), "hello\n");

    // The plan's first line becomes the title "Refactor the Parser: step 1"; the slug drops the
    // colon and joins the words with hyphens.
    const std::string plan = "# Refactor the Parser: step 1\n\n1. split the lexer\n";
    ToolResult exited = s.call("ExitPlanMode", {{"plan", plan}});
    ASSERT_FALSE(exited.is_error) << exited.content;
    ASSERT_EQ(s.plans_shown, std::vector<std::string>{plan});
    EXPECT_FALSE(s.d.in_plan_mode);
    EXPECT_EQ(s.d.run_mode, RunMode::everything);
    EXPECT_EQ(s.d.workflow, 0);
    // Approved plans are written under .vesko/plans inside the root, one file per approval.
    const auto saved = files_in(s.d.root / ".vesko" / "plans");
    ASSERT_EQ(saved.size(), 1u);
    const std::string name = saved[0].filename().string();
    // Only the file-name tail "-<slug>.md" is pinned down; whatever comes before the hyphen is not
    // checked.
    EXPECT_NE(name.find("-Refactor-the-Parser-step-1.md"), std::string::npos) << name;
    EXPECT_EQ(read_text(saved[0]), plan);
    // plan_path remembers the saved file, and the reply names the same path after the approval
    // text.
    EXPECT_EQ(s.d.plan_path, saved[0].string());
    EXPECT_EQ(exited.content,
              "Plan approved. Plan mode exited; normal (writable) operation resumed. You may begin implementing.\n"
              "(plan saved to " + saved[0].string() + ")");
    // Writable again.
    EXPECT_FALSE(s.call("write_file", {{"path", "new.txt"}, {"content", "x"}}).is_error);
}

// Covers what keeps the session in plan mode: no approver attached, a rejected plan, malformed
// input, and the tool being disabled.
TEST(PlanMode, RejectionsAndRefusals) {
    Session s;
    s.call("EnterPlanMode", json::object());
    // approve_plan has not been set yet, so exiting is refused before the plan is looked at.
    EXPECT_EQ(s.call("ExitPlanMode", {{"plan", "x"}}).content, "ExitPlanMode: no plan approval handler attached");
    s.d.approve_plan = [](const std::string&) { return false; };
    ToolResult rejected = s.call("ExitPlanMode", {{"plan", "# A plan"}});
    EXPECT_TRUE(rejected.is_error);
    EXPECT_EQ(rejected.content, "ExitPlanMode: plan rejected by user");
    // A rejection leaves plan mode on and creates no plans folder at all.
    EXPECT_TRUE(s.d.in_plan_mode);
    EXPECT_FALSE(stdfs::exists(s.d.root / ".vesko" / "plans"));
    // A JSON array and unparsable text get the same reply; both fail the object check.
    EXPECT_EQ(s.call_text("ExitPlanMode", "[1,2]").content, "ExitPlanMode: input is not a JSON object");
    EXPECT_EQ(s.call_text("ExitPlanMode", "not json").content, "ExitPlanMode: input is not a JSON object");
    // A plan that is a number is refused with a reply of its own, separate from the object check.
    EXPECT_EQ(s.call("ExitPlanMode", {{"plan", 3}}).content, "ExitPlanMode: missing or non-string `plan`");
    s.d.plan_mode_tools_enabled = false;
    EXPECT_EQ(s.call("EnterPlanMode", json::object()).content, "EnterPlanMode: tool not enabled");
}

// Table test of plan_title_and_slug, which takes the title from the first line with content and
// builds a file-name slug from it.
TEST(PlanMode, TitleAndSlugFromTheFirstContentLine) {
    struct Row {
        const char* plan;
        const char* title;
        const char* slug;
    };
    // Heading marks are stripped, and lines that are empty after stripping are skipped ("## " and
    // "###" lead to "Real start here"). A leading CRLF gives an empty title and the fallback slug
    // "plan", whereas a leading LF is skipped. A title with no ASCII letters or digits ("***", the
    // non-ASCII row) also gets slug "plan", trailing hyphens are trimmed ("a----" gives "a"), and
    // an empty plan gets title "Plan".
    const Row rows[] = {
        {"# Refactor the Parser: step 1\nmore", "Refactor the Parser: step 1", "Refactor-the-Parser-step-1"},
        {"## \n\n###\nReal start here\n", "Real start here", "Real-start-here"},
        {"\r\n# Title\r\n", "", "plan"},
        {"\n# Title\n", "Title", "Title"},
        {"### ***", "***", "plan"},
        {"a----", "a----", "a"},
        {"\xE6\x88\x91\xE7\x9A\x84\xE8\xAE\xA1\xE5\x88\x92", "\xE6\x88\x91\xE7\x9A\x84\xE8\xAE\xA1\xE5\x88\x92", "plan"},
        {"", "Plan", "plan"},
    };
    for (const Row& row : rows) {
        const auto t = vesko_agent::plan_title_and_slug(row.plan);
        EXPECT_EQ(t.title, row.title) << row.plan;
        EXPECT_EQ(t.slug, row.slug) << row.plan;
    }
    // With 200 'x' bytes, the title is cut to 120 bytes and the slug to 40.
    const auto long_line = vesko_agent::plan_title_and_slug(std::string(200, 'x'));
    EXPECT_EQ(long_line.title.size(), 120u);
    EXPECT_EQ(long_line.slug.size(), 40u);
    // The 120-byte cut never splits a character.
    std::string wide;
    for (int i = 0; i < 50; ++i) wide += "\xC3\xA9";  // 100 bytes of two-byte letters...
    wide = "abc" + wide + wide;                       // ...cut inside one at byte 120
    // The string is 3 ASCII bytes followed by 100 two-byte letters. Byte 120 falls inside the 59th
    // letter (bytes 119 and 120), so the cut stops after 3 + 58×2 = 119 bytes.
    EXPECT_EQ(vesko_agent::plan_title_and_slug(wide).title.size(), 119u);
}

// Checks AskUserQuestion's input rules in their order of precedence, then how each kind of reply
// from the question callback is turned into the answer text.
TEST(AskUserQuestion, ChecksAndTheAnswerText) {
    Session s;
    // A single question with an empty options array; it is reused as the template for the
    // five-question input.
    const json one = {{"questions", json::array({{{"question", "Which database?"}, {"header", "DB"}, {"options", json::array()}}})}};
    // No front end: refused, but the count check comes first.
    EXPECT_EQ(s.call("AskUserQuestion", one).content, "AskUserQuestion: no interactive front-end (requires the TUI)");
    json five = {{"questions", json::array()}};
    for (int i = 0; i < 5; ++i) five["questions"].push_back(one["questions"][0]);
    // Five questions get the count error even with no front end attached, so the count is checked
    // before the callback.
    EXPECT_EQ(s.call("AskUserQuestion", five).content, "AskUserQuestion: at most 4 questions allowed");
    // An empty array and a non-array value get the same reply.
    EXPECT_EQ(s.call("AskUserQuestion", {{"questions", json::array()}}).content,
              "AskUserQuestion: `questions` must be a non-empty array");
    EXPECT_EQ(s.call("AskUserQuestion", {{"questions", "x"}}).content,
              "AskUserQuestion: `questions` must be a non-empty array");
    EXPECT_EQ(s.call_text("AskUserQuestion", "[1]").content, "AskUserQuestion: input is not a JSON object");

    std::string reply;
    // The callback receives the tool input as JSON text and returns whatever reply the current row
    // set.
    s.d.ask_user = [&](const std::string& q) {
        s.questions_asked.push_back(q);
        return reply;
    };
    struct Row {
        std::string answer;
        std::string text;
        bool error;
    };
    // A JSON object reply becomes one "- key: value" line per key, in the object's sorted key
    // order ("Add tests?" before "Which database?"). Non-string values are written as JSON, text
    // that is not JSON follows the header unchanged, and an empty reply counts as a cancellation
    // and an error.
    const Row rows[] = {
        {R"({"Which database?":"SQLite","Add tests?":"yes"})",
         "User answered your questions:\n- Add tests?: yes\n- Which database?: SQLite\n", false},
        {R"({"Pick":["a","b"]})", "User answered your questions:\n- Pick: [\"a\",\"b\"]\n", false},
        {"go ahead", "User answered your questions:\ngo ahead", false},
        {"", "AskUserQuestion: cancelled by user", true},
    };
    for (const Row& row : rows) {
        reply = row.answer;
        ToolResult r = s.call("AskUserQuestion", one);
        EXPECT_EQ(r.content, row.text) << row.answer;
        EXPECT_EQ(r.is_error, row.error) << row.answer;
    }
    ASSERT_FALSE(s.questions_asked.empty());
    EXPECT_EQ(json::parse(s.questions_asked[0]), one);  // the handler gets the input as sent
}

// ---- Worktrees on the real git

std::string git(const stdfs::path& dir, const std::string& args) {
    // Runs git with -C on the single-quoted folder and stderr merged into the output; a nonzero
    // status fails the test and reports git's own words.
    auto r = vesko::testing::run_command("git -C '" + dir.string() + "' " + args + " 2>&1");
    EXPECT_EQ(r.status, 0) << "git " << args << ": " << r.out;
    return r.out;
}

// Builds a repository on branch main with one commit of main.c; the identity is set in the
// repository so the commit does not depend on global git configuration.
void make_repo(const stdfs::path& dir) {
    git(dir, "init -q -b main");
    git(dir, "config user.email t@example.com");
    git(dir, "config user.name Tester");
    write_text(dir / "main.c", "int main(void) { return 0; }\n");
    git(dir, "add main.c");
    git(dir, "commit -q -m initial");
}

// Walks through a whole worktree session on a real repository: enter, work inside it, leave, be
// refused on a taken name, then enter with a generated name.
TEST(Worktrees, EnterWorkLeaveAndEnterAgainOnTheRealGit) {
    Session s;
    make_repo(s.d.root);
    const stdfs::path main_root = s.d.root;
    // Uncommitted work in the main checkout stays there: the worktree starts from HEAD.
    write_text(main_root / "main.c", "int main(void) { return 1; }  /* uncommitted */\n");

    // A name containing a slash becomes nested folders feature/login under .vesko/worktrees and a
    // branch with the same name.
    ToolResult entered = s.call("EnterWorktree", {{"name", "feature/login"}});
    ASSERT_FALSE(entered.is_error) << entered.content;
    const json reply = json::parse(entered.content);
    const stdfs::path wt = main_root / ".vesko" / "worktrees" / "feature" / "login";
    EXPECT_EQ(reply["worktreePath"], wt.string());
    EXPECT_EQ(reply["worktreeBranch"], "feature/login");
    // The reply JSON begins with its "message" key, which opens with the creation notice and the
    // path.
    EXPECT_EQ(entered.content.find("{\"message\":\"Created worktree at " + wt.string()), 0u);
    // Entering moves both the dispatcher's root and the shell's working directory into the
    // worktree.
    EXPECT_EQ(s.d.root, wt);
    EXPECT_EQ(s.d.shell_cwd, wt.string());
    // git lists the new worktree on its new branch.
    const std::string list = git(main_root, "worktree list --porcelain");
    EXPECT_NE(list.find("worktree " + wt.string()), std::string::npos) << list;
    EXPECT_NE(list.find("branch refs/heads/feature/login"), std::string::npos) << list;

    // The worktree holds the committed main.c, while the main checkout keeps its uncommitted edit.
    EXPECT_EQ(read_text(wt / "main.c"), "int main(void) { return 0; }\n");
    EXPECT_EQ(read_text(main_root / "main.c"), "int main(void) { return 1; }  /* uncommitted */\n");

    // Relative paths of the file tools and the shell now point into the worktree.
    EXPECT_FALSE(s.call("write_file", {{"path", "added.c"}, {"content", "int x;\n"}}).is_error);
    EXPECT_TRUE(stdfs::exists(wt / "added.c"));
    EXPECT_FALSE(stdfs::exists(main_root / "added.c"));
    // `pwd -P` prints the resolved folder, which matches because wt is built from the canonical
    // root.
    ToolResult pwd = s.call("bash", {{"command", "pwd -P; git rev-parse --abbrev-ref HEAD"}});
    EXPECT_NE(pwd.content.find(wt.string() + "\nfeature/login\n"), std::string::npos) << pwd.content;

    // A second session worktree is refused while one is active.
    EXPECT_EQ(s.call("EnterWorktree", {{"name", "other"}}).content,
              "EnterWorktree: already in a worktree session (call ExitWorktree first).");

    // Leaving restores the main checkout as root and working directory, but does not delete the
    // worktree or the branch.
    ToolResult left = s.call("ExitWorktree", json::object());
    ASSERT_FALSE(left.is_error) << left.content;
    EXPECT_EQ(json::parse(left.content)["message"],
              "Left worktree " + wt.string() + " (branch feature/login). Back in the main checkout at " +
                  main_root.string() +
                  ". The worktree and branch were left in place for review / merge / `git worktree remove`.");
    EXPECT_EQ(s.d.root, main_root);
    EXPECT_EQ(s.d.shell_cwd, main_root.string());
    EXPECT_TRUE(stdfs::exists(wt / "added.c"));  // left in place
    // A second exit is refused because no worktree session is active.
    EXPECT_EQ(s.call("ExitWorktree", json::object()).content, "ExitWorktree: not in a worktree session.");

    // A name that is taken fails with git's own message; state unchanged.
    ToolResult taken = s.call("EnterWorktree", {{"name", "feature/login"}});
    EXPECT_TRUE(taken.is_error);
    EXPECT_EQ(taken.content.rfind("EnterWorktree: `git worktree add` failed: ", 0), 0u) << taken.content;
    EXPECT_EQ(s.d.root, main_root);
    EXPECT_FALSE(s.d.in_worktree);

    // A generated name when none (or a number) is given; then the user removes it with git.
    ToolResult generated = s.call("EnterWorktree", {{"name", 5}});
    ASSERT_FALSE(generated.is_error) << generated.content;
    const std::string branch = json::parse(generated.content)["worktreeBranch"];
    ASSERT_EQ(branch.size(), 11u);
    EXPECT_EQ(branch.rfind("zr-", 0), 0u);
    EXPECT_EQ(branch.find_first_not_of("0123456789abcdef", 3), std::string::npos) << branch;
    s.call("ExitWorktree", json::object());
    // Removing the worktree with git is the cleanup left to the user; afterwards the listing no
    // longer names the branch.
    git(main_root, "worktree remove '" + (main_root / ".vesko" / "worktrees" / branch).string() + "'");
    EXPECT_EQ(git(main_root, "worktree list --porcelain").find(branch), std::string::npos);
}

// Outside a repository the tool is refused without creating .vesko; names are then checked
// directly and through the tool.
TEST(Worktrees, RefusedOutsideARepositoryAndForBadNames) {
    Session s;
    ToolResult r = s.call("EnterWorktree", {{"name", "ok-name"}});
    EXPECT_EQ(r.content, "EnterWorktree: \"" + s.d.root.string() + "\" is not a git repository (git worktree needs one).");
    EXPECT_FALSE(stdfs::exists(s.d.root / ".vesko"));

    // 64 characters is the longest accepted name; the list below refuses 65.
    const std::string long_ok(64, 'a');
    for (const std::string name : {std::string("feature/login"), std::string("a.b_c-1"), long_ok}) {
        EXPECT_TRUE(vesko_agent::is_valid_worktree_name(name)) << name;
    }
    // Refused names: empty, too long, a leading or trailing slash, empty, "." or ".." segments, a
    // non-ASCII byte, and a space.
    for (const std::string name : {std::string(""), std::string(65, 'a'), std::string("/x"), std::string("x/"),
                                   std::string("a//b"), std::string("a/./b"), std::string("a/../b"), std::string(".."),
                                   std::string("na\xC3\xAFve"), std::string("has space")}) {
        EXPECT_FALSE(vesko_agent::is_valid_worktree_name(name)) << name;
        // The folder is not a repository, yet the reply is about the invalid name, so names are
        // checked before the repository.
        ToolResult refused = s.call("EnterWorktree", {{"name", name}});
        EXPECT_EQ(refused.content.rfind("EnterWorktree: invalid name \"", 0), 0u) << refused.content;
    }
    s.d.worktree_tools_enabled = false;
    EXPECT_EQ(s.call("EnterWorktree", json::object()).content, "EnterWorktree: tool not enabled");
}

}  // namespace
