// Thinking effort and prompt keywords; agent worktrees made by the real git and
// checked with `git worktree list --porcelain`; transcripts written and read
// back from the same place, hostile agent ids refused, pruning.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "agent_defs/agent_transcripts.hpp"
#include "agent_defs/agent_worktree.hpp"
#include "agent_defs/thinking_effort.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace te = vesko::thinking_effort;
namespace wt = vesko::agent_worktree;
namespace tr = vesko::agent_transcripts;
using vesko::testing::have_program;
using vesko::testing::read_text;
using vesko::testing::run_command;
using vesko::testing::sh_quote;
using vesko::testing::TempDir;
using vesko::testing::write_text;

// Each row feeds parse_effort and pins both the kind and what budget_tokens returns. Level words
// map to fixed budgets (low 1024, medium 4096, high 16000, max 32000) and match in any case, but "
// high" with a leading space is unset. Number text may have leading spaces, a sign and trailing
// junk ("  -250xyz" gives -250). Values past the int32 range clamp to 2147483647 or -2147483648. A
// value with present false is unset even when its text is valid.
TEST(ThinkingEffort, EffortsAndKeywords) {
    // present and is_number choose whether parse_effort reads number or text; budget is the
    // expected budget_tokens result, 0 for every unset row.
    struct Case {
        bool present, is_number;
        double number;
        std::string text;
        std::int32_t budget;
        te::EffortKind kind;
    };
    using K = te::EffortKind;
    // A NaN number must give unset rather than a clamped budget, like the non-integral 2048.5.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {true, false, 0, "HIGH", 16000, K::level},      {true, false, 0, " high", 0, K::unset},
        {true, false, 0, "max", 32000, K::level},       {true, false, 0, "low", 1024, K::level},
        {true, false, 0, "medium", 4096, K::level},     {true, false, 0, "  -250xyz", -250, K::explicit_tokens},
        {true, false, 0, "+8000", 8000, K::explicit_tokens}, {true, false, 0, "abc", 0, K::unset},
        {true, false, 0, "none", 0, K::unset},          {true, false, 0, "-", 0, K::unset},
        {true, true, 2048.0, "", 2048, K::explicit_tokens},  {true, true, 2048.5, "", 0, K::unset},
        {true, true, nan, "", 0, K::unset},             {false, true, 5, "high", 0, K::unset},
        {true, false, 0, "99999999999999999999", 2147483647, K::explicit_tokens},
        {true, true, 1e12, "", 2147483647, K::explicit_tokens},
        {true, false, 0, "-99999999999", -2147483647 - 1, K::explicit_tokens},
    };
    for (const auto& c : cases) {
        const te::Effort e = te::parse_effort(c.present, c.is_number, c.number, c.text);
        EXPECT_EQ(e.kind, c.kind) << c.text;
        EXPECT_EQ(te::budget_tokens(e), c.budget) << c.text;
    }
    // parse_effort_text takes only the text path, so "3000" gives an explicit budget of 3000.
    EXPECT_EQ(te::budget_tokens(te::parse_effort_text("3000")), 3000);

    // Keywords match in any case and only as whole words: "rethinking" and "thinks" give 0, while
    // "(think)", "think2" and "think_" still count. When several keywords appear, the largest
    // budget is returned: "think about it, megathink" gives 10000, not 4000. "think hardware"
    // gives 10000, so the "think hard" phrase also matches when letters follow it.
    const std::vector<std::pair<std::string, std::int32_t>> prompts = {
        {"Please ULTRATHINK about this", 31999}, {"think about it, megathink", 10000}, {"think hardware", 10000},
        {"I think so", 4000}, {"rethinking", 0}, {"(think)", 4000}, {"", 0}, {"ultrathink", 31999},
        {"think2", 4000}, {"thinking rethink think_", 4000}, {"Think Really Hard", 10000}, {"thinks", 0},
    };
    for (const auto& [p, b] : prompts) EXPECT_EQ(te::prompt_keyword_budget(p), b) << p;
}

namespace {

// Merges stderr into the output and keeps only the text; the exit status is dropped, so callers
// judge git's effect by its output or by later state.
std::string git(const fs::path& repo, const std::string& args) {
    return run_command("git -C " + sh_quote(repo.string()) + " " + args + " 2>&1").out;
}

// Builds a repository with one commit on main, so worktree add has a HEAD to branch from. The
// ASSERT_TRUE stops only this helper, not the calling test.
void make_repo(const fs::path& repo) {
    fs::create_directories(repo);
    ASSERT_TRUE(have_program("git")) << "the worktree tests need git";
    git(repo, "init -q -b main");
    write_text(repo / "README", "hello\n");
    git(repo, "add README");
    // The identity is passed with -c so the commit does not depend on any global git
    // configuration.
    git(repo, "-c user.name=t -c user.email=t@t commit -q -m init");
}

}  // namespace

TEST(AgentWorktree, CreatedWithRealGit) {
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    make_repo(repo);
    // An empty session path puts the worktree under the repository's .vesko/agent-worktrees/<id>;
    // on success text holds that path.
    const auto made = wt::create_worktree(repo.string(), "agent-1", "");
    ASSERT_TRUE(made.ok) << made.text;
    const fs::path expected = repo / ".vesko/agent-worktrees/agent-1";
    EXPECT_EQ(made.text, expected.string());
    const auto session = tmp / "ws/tasks/agent-2";
    // A non-empty session path moves the worktree to <session>/worktrees/<id>.
    const auto in_session = wt::create_worktree(repo.string(), "agent-2", session.string());
    ASSERT_TRUE(in_session.ok) << in_session.text;
    EXPECT_EQ(in_session.text, (session / "worktrees/agent-2").string());

    const std::string list = git(repo, "worktree list --porcelain");
    // git reports resolved paths, so the expected paths go through fs::canonical; a temp folder
    // reached through a symlink still matches.
    const auto canon = [](const fs::path& p) { return fs::canonical(p).string(); };
    EXPECT_NE(list.find("worktree " + canon(expected) + "\nHEAD "), std::string::npos) << list;
    // Each worktree gets its own branch named zr-agent/<agent_id>.
    EXPECT_NE(list.find("branch refs/heads/zr-agent/agent-1\n"), std::string::npos) << list;
    EXPECT_NE(list.find("worktree " + canon(session / "worktrees/agent-2")), std::string::npos) << list;
    EXPECT_NE(list.find("branch refs/heads/zr-agent/agent-2\n"), std::string::npos) << list;
    EXPECT_EQ(read_text(expected / "README"), "hello\n");

    // The target left by the earlier call: refused before git runs.
    const auto again = wt::create_worktree(repo.string(), "agent-1", "");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "worktree: target already exists at " + expected.string());
    // The branch exists already (its worktree folder removed by hand): git's complaint.
    fs::remove_all(expected);
    git(repo, "worktree prune");
    const auto branch_taken = wt::create_worktree(repo.string(), "agent-1", "");
    EXPECT_FALSE(branch_taken.ok);
    // git's exit status and output go into the message behind a fixed prefix.
    EXPECT_EQ(branch_taken.text.rfind("worktree: `git worktree add` failed (exit 255): ", 0), 0u) << branch_taken.text;
    EXPECT_NE(branch_taken.text.find("zr-agent/agent-1"), std::string::npos) << branch_taken.text;
    // git's multi-line output is joined into one line.
    EXPECT_EQ(branch_taken.text.find('\n'), std::string::npos);

    const fs::path plain = tmp / "plain";
    fs::create_directories(plain);
    // A folder that is not a repository reaches git, which fails with exit 128.
    const auto not_repo = wt::create_worktree(plain.string(), "agent-3", "");
    EXPECT_FALSE(not_repo.ok);
    EXPECT_NE(not_repo.text.find("failed (exit 128): fatal: not a git repository"), std::string::npos) << not_repo.text;

    EXPECT_EQ(wt::create_worktree("", "agent-1", "").text, "worktree: project_root is empty");
    EXPECT_EQ(wt::create_worktree(repo.string(), "", "").text, "worktree: agent_id is empty");
    // Refused ids: a path climbing out, one that git would read as an option, a number with a
    // leading zero, and a non-numeric suffix.
    for (const char* id : {"../agent-9", "-b", "agent-01", "agent-x"}) {
        const auto bad = wt::create_worktree(repo.string(), id, "");
        EXPECT_FALSE(bad.ok) << id;
        EXPECT_EQ(bad.text.rfind("worktree: invalid agent_id", 0), 0u) << id;
    }
    // No branch may be left behind by the refused climbing id.
    EXPECT_EQ(git(repo, "branch --list 'zr-agent/*'").find("agent-9"), std::string::npos);
}

TEST(AgentTranscripts, SamePlaceHostileIdsAndPruning) {
    TempDir tmp;
    const std::string project = (tmp / "proj").string();
    const std::string workspace = (tmp / "home/sessions/abc").string();
    // A base whose parent folder is named exactly "sessions" gets tasks/transcripts. The match
    // ignores a trailing slash but not case, so "Sessions" falls back to .vesko/agent-transcripts.
    EXPECT_EQ(tr::transcripts_dir("/work/proj"), fs::path("/work/proj/.vesko/agent-transcripts"));
    EXPECT_EQ(tr::transcripts_dir("/x/sessions/abc"), fs::path("/x/sessions/abc/tasks/transcripts"));
    EXPECT_EQ(tr::transcripts_dir("/x/sessions/abc/"), fs::path("/x/sessions/abc/tasks/transcripts"));
    EXPECT_EQ(tr::transcripts_dir("/x/Sessions/abc"), fs::path("/x/Sessions/abc/.vesko/agent-transcripts"));

    // For both layouts, write returns <dir>/<id>.json and read must give back the same text.
    for (const std::string& base : {project, workspace}) {
        const auto w = tr::write_transcript(base, "agent-7", R"({"status":"done"})");
        ASSERT_TRUE(w.ok) << w.text;
        EXPECT_EQ(w.text, (tr::transcripts_dir(base) / "agent-7.json").string());
        EXPECT_EQ(tr::read_transcript(base, "agent-7"), R"({"status":"done"})");
    }
    // Written to the workspace, read from the workspace only.
    ASSERT_TRUE(tr::write_transcript(workspace, "agent-8", "{}").ok);
    // Each base reads only its own folder, so the workspace's agent-8 is absent from the project.
    EXPECT_FALSE(tr::read_transcript(project, "agent-8"));
    ASSERT_TRUE(tr::write_transcript(project, "agent-9", "[1,2]").ok);
    // "[1,2]" is written but not read back: reading gives a value only for a JSON object.
    EXPECT_FALSE(tr::read_transcript(project, "agent-9"));

    // A planted JSON object outside the transcripts folder stays unread.
    write_text(tmp / "secret.json", R"({"key":"value"})");
    const fs::path dir = tr::transcripts_dir(project);
    // The explicit length 23 is 7 for "agent-1", 1 for the NUL and 15 for "../../../secret"; the
    // char* constructor would stop at the NUL.
    const std::string nul("agent-1\0../../../secret", 23);
    // Every id here is refused for both read and write: a climbing path, an absolute path, an
    // embedded NUL, a 100-digit number, agent-0, and agent- with no digits.
    for (const std::string& id : {std::string("../../../secret"), (tmp / "secret").string(), nul,
                                  "agent-" + std::string(100, '1'), std::string("agent-0"), std::string("agent-")}) {
        EXPECT_FALSE(tr::read_transcript(project, id)) << id;
        const auto w = tr::write_transcript(project, id, "{}");
        EXPECT_FALSE(w.ok) << id;
        EXPECT_EQ(w.text, "transcript: invalid agent_id");
    }
    EXPECT_EQ(tr::write_transcript("", "agent-1", "{}").text, "transcript: project_root is empty");
    EXPECT_EQ(tr::write_transcript(project, "", "{}").text, "transcript: agent_id is empty");
    // The link sits inside the transcripts folder, which earlier writes created, but points
    // outside it; reading through it must fail.
    fs::create_symlink(tmp / "secret.json", dir / "agent-20.json");
    EXPECT_FALSE(tr::read_transcript(project, "agent-20"));
    fs::remove(dir / "agent-20.json");

    // Pruning: five files of different ages plus a leftover temporary file.
    fs::remove_all(dir);
    const auto now = fs::file_time_type::clock::now();
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(tr::write_transcript(project, "agent-" + std::to_string(i), "{}").ok);
        // Age is 24 × (50 − 10i) hours: agent-1 is 40 days old, agent-2 30, agent-3 20, agent-4 10
        // and agent-5 0.
        fs::last_write_time(dir / ("agent-" + std::to_string(i) + ".json"), now - std::chrono::hours(24 * (50 - i * 10)));
    }
    // Not a .json file, so pruning must never count or remove it.
    write_text(dir / "agent-3.json.tmp", "{");
    // The arguments are a count to keep and a maximum age in days; zero in both means no limit, so
    // nothing goes.
    EXPECT_EQ(tr::prune_transcripts(project, {0, 0}), 0);
    EXPECT_EQ(tr::prune_transcripts(project, {0, 25}), 2);  // 40 and 30 days old
    // With three files left, keeping the two newest (agent-4 and agent-5) removes only agent-3.
    EXPECT_EQ(tr::prune_transcripts(project, {2, 0}), 1);   // keeps the two newest
    EXPECT_TRUE(fs::exists(dir / "agent-4.json"));
    EXPECT_TRUE(fs::exists(dir / "agent-5.json"));
    EXPECT_FALSE(fs::exists(dir / "agent-3.json"));
    EXPECT_TRUE(fs::exists(dir / "agent-3.json.tmp"));
    // Negative limits prune nothing, and a missing folder gives 0 without failing.
    EXPECT_EQ(tr::prune_transcripts(project, {-1, -3}), 0);
    EXPECT_EQ(tr::prune_transcripts((tmp / "none").string(), {1, 0}), 0);
}
