// The session maintenance options and the bare --resume listing on the real
// vesko binary: their output in text and JSON form and their exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "run_vesko.hpp"
#include "sessions/store.hpp"
#include "sessions/workspace.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace vt = vesko::testing;

namespace {

// Fixture with fresh home and project directories. Each run points both VESKO_HOME and HOME at
// home, so the binary keeps its session store there, and runs it from inside project.
class SessionMaintenance : public ::testing::Test {
protected:
    vt::TempDir home, project;
    vt::VeskoRun run(std::vector<std::string> args) {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = {{"VESKO_HOME", home.str()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"},
                    {"HOME", home.str()}};
        call.cwd = project.str();
        return vt::run_vesko(call);
    }
    // Briefly sets VESKO_HOME to home, as in the child's environment, so sessions_dir gives the
    // same directory the binary uses. It unsets the variable afterwards so the test process is not
    // changed.
    std::string sessions() const {
        ::setenv("VESKO_HOME", home.str().c_str(), 1);
        const std::string dir = vesko::sessions::sessions_dir(project.str());
        ::unsetenv("VESKO_HOME");
        return dir;
    }
};

TEST_F(SessionMaintenance, DoctorGcAndMigratePrintTheirResults) {
    auto r = run({"--session-doctor"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // An empty workspace reports zero for every count and no issues. nlohmann::json dumps object
    // keys in sorted order, so this dump matches the binary's output.
    const nlohmann::json healthy{{"bytes", 0},
                                 {"issues", nlohmann::json::array()},
                                 {"legacy_sessions", 0},
                                 {"sessions", 0},
                                 {"trashed", 0}};
    // Text mode prints a message line, then the result object indented by two spaces.
    EXPECT_EQ(r.out, "session workspace healthy\n" + healthy.dump(2) + "\n");

    // Several options: migrate before doctor before gc.
    r = run({"--session-gc", "--session-doctor", "--json"});
    EXPECT_EQ(r.exit_code, 0);
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["message"], "session workspace healthy");
    EXPECT_EQ(doc["recovery_action"], "");
    // With --json the whole output is one indented document, and the message is a field inside it.
    EXPECT_EQ(r.out, doc.dump(2) + "\n");

    // A directory under the sessions dir with no session file counts as an issue. Doctor then
    // exits with 2 and suggests session-migrate.
    fs::create_directories(fs::path(sessions()) / "broken");
    r = run({"--session-doctor", "--json"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(nlohmann::json::parse(r.out)["recovery_action"], "session-migrate");

    // Backdated 45 days so the trashed workspace is old enough for gc to remove it.
    fs::create_directories(fs::path(sessions()) / ".trash" / "old");
    fs::last_write_time(fs::path(sessions()) / ".trash" / "old",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 45));
    r = run({"--session-gc"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "1 workspace(s) removed\n{\n  \"removed\": 1\n}\n");

    // A JSON file under project/.vesko/sessions is the legacy layout that --session-migrate picks
    // up.
    fs::create_directories(project / ".vesko" / "sessions");
    std::ofstream(project / ".vesko" / "sessions" / "old.json") << "[]";
    r = run({"--session-migrate"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "1 session(s) migrated\n{\n  \"migrated\": 1\n}\n");
}

TEST_F(SessionMaintenance, BareResumeListsTheSessionsNewestFirst) {
    // With no sessions, stdout stays empty, the notice goes to stderr, and the exit code is still
    // 0.
    auto r = run({"--resume"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[vesko] --resume: no sessions under " + sessions() + "\n");

    const fs::path dir(sessions());
    ASSERT_TRUE(vesko::sessions::save_history((dir / "older" / "session.json").string(),
                                              R"([{"role":"user","content":"first   question\nhere"},)"
                                              R"({"role":"assistant","content":"a"}])")
                    .ok);
    fs::last_write_time(dir / "older" / "session.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Two prompts the model never answered: no turn yet.
    ASSERT_TRUE(vesko::sessions::save_history((dir / "unanswered" / "session.json").string(),
                                              R"([{"role":"user","content":"hello?"},{"role":"user","content":"anyone?"}])")
                    .ok);
    fs::last_write_time(dir / "unanswered" / "session.json", fs::file_time_type::clock::now() - std::chrono::minutes(30));
    ASSERT_TRUE(vesko::sessions::save_history((dir / "newer" / "session.json").string(), "[]").ok);
    // The unparseable session is the oldest (two hours back), so it is listed last and marked
    // instead of summarised.
    fs::create_directories(dir / "junk");
    std::ofstream(dir / "junk" / "session.json") << "{broken";
    fs::last_write_time(dir / "junk" / "session.json", fs::file_time_type::clock::now() - std::chrono::hours(2));
    r = run({"--resume"});
    EXPECT_EQ(r.exit_code, 0);
    // Sessions are sorted by modification time: newer (now), unanswered (30 minutes), older (1
    // hour), junk (2 hours). Only the assistant reply counts as a turn, and a count of one gets
    // the singular. The first user message has its whitespace collapsed, so "first
    // question\nhere" prints as "first question here".
    EXPECT_EQ(r.out,
              "Sessions (4, newest first):\n  newer  [0 turns] (no user message yet)\n  unanswered  [0 turns] hello?\n"
              "  older  [1 turn] first question here\n  junk  [unparseable]\n\nResume with:  vesko --resume "
              "<name-or-prefix> [other flags]\n");
}

}  // namespace
