// Session workspaces and the maintenance operations: the layout, migration of
// legacy session files with their backups, the health check, purging and
// restoring the trash, and the uniform results with their trace lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sessions/listing.hpp"
#include "sessions/maintenance.hpp"
#include "sessions/workspace.hpp"
#include "temp_dir.hpp"
#include "trace_capture.hpp"

namespace fs = std::filesystem;
namespace vs = vesko::sessions;
namespace vt = vesko::testing;

using vesko::testing::read_text;
using vesko::testing::write_text;

namespace {

// Moves the modification time back by whole days, e.g. age(p, 3) sets it 72 hours before now; it
// is used on trash directories as well as on files, so gc_trash and restore_from_trash see them as
// old or recent.
void age(const fs::path& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// Each test gets its own empty home and project folders. SetUp points VESKO_HOME at the temporary
// home for the whole test and TearDown removes the variable, so no test sees another test's home.
class Workspace : public ::testing::Test {
protected:
    vt::TempDir home, project;
    void SetUp() override { ::setenv("VESKO_HOME", home.str().c_str(), 1); }
    void TearDown() override { ::unsetenv("VESKO_HOME"); }
    // The sessions folder is taken from the library rather than built here, so these tests follow
    // wherever sessions_dir places it; the trash is its ".trash" child.
    fs::path sessions() const { return vs::sessions_dir(project.str()); }
    fs::path trash() const { return sessions() / ".trash"; }
};

// The layout is pure path arithmetic: every place is workspace_dir plus a fixed suffix, and the
// final check shows nothing is created until materialize_workspace runs.
TEST_F(Workspace, LayoutNamesEveryPlaceAndSessionFilesMapToTheirSession) {
    const auto l = vs::workspace_layout(project.str(), "abc");
    EXPECT_EQ(l.workspace_dir, (sessions() / "abc").generic_string());
    EXPECT_EQ(l.session_json, l.workspace_dir + "/session.json");
    EXPECT_EQ(l.message_timeline_jsonl, l.workspace_dir + "/events/message-timeline.jsonl");
    EXPECT_EQ(l.submission_queue_json, l.workspace_dir + "/tasks/submission-queue.json");
    EXPECT_EQ(l.idempotency_dir, l.workspace_dir + "/idempotency");
    EXPECT_EQ(l.tmp_dir, l.workspace_dir + "/tmp");
    EXPECT_FALSE(fs::exists(l.workspace_dir));  // computing it touches nothing

    // A session.json inside a folder names its session by the folder, a loose .json or .jsonl by
    // its stem; any other extension and the empty path give no layout.
    struct Case {
        const char* path;
        const char* session;  // nullptr: no layout
    };
    for (const Case& c : {Case{"/x/abc/session.json", "abc"}, Case{"/x/abc.jsonl", "abc"}, Case{"/x/abc.json", "abc"},
                          Case{"/x/abc.txt", nullptr}, Case{"", nullptr}}) {
        const auto got = vs::layout_for_session_file(project.str(), c.path);
        if (c.session == nullptr) {
            EXPECT_FALSE(got) << c.path;
        } else {
            ASSERT_TRUE(got) << c.path;
            EXPECT_EQ(got->session_id, c.session);
            // project_id comes from the project argument, not from the file path, so "/x/..."
            // still yields the project of the layout computed above.
            EXPECT_EQ(got->project_id, l.project_id);
        }
    }

    // The second call must succeed and keep events_jsonl as written, so materializing an existing
    // workspace adds what is missing without truncating files.
    ASSERT_TRUE(vs::materialize_workspace(l).ok);
    write_text(l.events_jsonl, "{\"e\":1}\n");
    ASSERT_TRUE(vs::materialize_workspace(l).ok);
    EXPECT_EQ(read_text(l.events_jsonl), "{\"e\":1}\n");
    EXPECT_TRUE(fs::is_regular_file(l.state_sqlite));
    EXPECT_TRUE(fs::is_directory(l.canvases_dir));
    // A regular file named "blocker" makes any directory below it impossible to create, so
    // materializing fails and the error names the exact directory it could not make.
    write_text(fs::path(home.path()) / "blocker", "");
    auto blocked = vs::workspace_layout(project.str(), "b");
    blocked.events_dir = (home.path() / "blocker" / "events").string();
    EXPECT_EQ(vs::materialize_workspace(blocked).error, "cannot create session workspace: " + blocked.events_dir);
}

TEST_F(Workspace, MigrationMovesLegacyFilesIntoWorkspacesAndKeepsABackup) {
    // count starts at 7 so the test shows the call writes 0 and does not leave the old value; with
    // no legacy files it also creates no project folder.
    uint64_t count = 7;
    ASSERT_TRUE(vs::migrate_legacy_sessions(project.str(), &count).ok);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(fs::exists(vs::project_dir(project.str())));

    const fs::path legacy = vs::legacy_sessions_dir(project.str());
    write_text(legacy / "a.json", R"([{"role":"user","content":"from a"}])");
    age(legacy / "a.json", 3);
    const auto a_time = fs::last_write_time(legacy / "a.json");
    write_text(legacy / "b.jsonl", R"([{"role":"user","content":"legacy b"}])");
    write_text(legacy / "notes.txt", "stays");
    // A file named after the trash stays: its session would be in the trash.
    write_text(legacy / ".trash.json", R"([{"role":"user","content":"not into the trash"}])");
    // This legacy idempotency file for session "a" ends up as ops.jsonl inside a's workspace.
    write_text(project / ".vesko" / "idempotency" / "a.jsonl", "{\"op\":1}\n");
    const auto b = vs::workspace_layout(project.str(), "b");
    write_text(b.session_json, R"([{"role":"user","content":"newer b"}])");

    // The count is 2, for a and b: b counts even though its existing, newer session.json is kept,
    // while notes.txt and .trash.json count for nothing and stay behind.
    ASSERT_TRUE(vs::migrate_legacy_sessions(project.str(), &count).ok);
    EXPECT_EQ(count, 2u);
    const auto a = vs::workspace_layout(project.str(), "a");
    EXPECT_EQ(read_text(a.session_json), R"([{"role":"user","content":"from a"}])");
    EXPECT_EQ(fs::last_write_time(a.session_json), a_time);
    EXPECT_EQ(read_text(fs::path(a.idempotency_dir) / "ops.jsonl"), "{\"op\":1}\n");
    EXPECT_TRUE(fs::is_directory(a.trajectories_dir));
    EXPECT_EQ(read_text(b.session_json), R"([{"role":"user","content":"newer b"}])");  // kept
    EXPECT_FALSE(fs::exists(legacy / "a.json"));
    EXPECT_FALSE(fs::exists(legacy / "b.jsonl"));
    EXPECT_TRUE(fs::exists(legacy / "notes.txt"));
    EXPECT_TRUE(fs::exists(legacy / ".trash.json"));
    EXPECT_FALSE(fs::exists(trash()));
    // Exactly one backup entry exists after this run, and it holds copies of both moved files, b's
    // included though its content was not applied.
    const fs::path backups = fs::path(vs::project_dir(project.str())) / "migration-backup";
    ASSERT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator()), 1);
    const fs::path backup = fs::directory_iterator(backups)->path();
    EXPECT_TRUE(fs::exists(backup / "a.json"));
    EXPECT_TRUE(fs::exists(backup / "b.jsonl"));

    // A listing migrates first: a legacy file put there later is listed.
    write_text(legacy / "c.json", "[]");
    // The three listed sessions are a, b and c; c has been moved into a workspace by the listing
    // itself.
    const auto listed = vs::list_sessions(project.str());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(fs::exists(vs::workspace_layout(project.str(), "c").session_json));
}

// On an empty project the report is healthy and every counter is zero.
TEST_F(Workspace, DoctorCountsAndReportsIssues) {
    auto report = vs::doctor(project.str());
    EXPECT_TRUE(report.healthy);
    EXPECT_EQ(report.sessions + report.legacy_sessions + report.trashed + report.bytes, 0u);

    write_text(sessions() / "good" / "session.json", "[]");
    write_text(sessions() / "good" / "resources.json", "{}");
    fs::create_directories(sessions() / "bare");
    write_text(sessions() / "bad" / "session.json", "[]");
    write_text(sessions() / "bad" / "resources.json", "");
    write_text(sessions() / "bad" / "tasks" / "submission-queue.json", "{not json");
    fs::create_directories(trash() / "x--old");
    write_text(trash() / "loose.txt", "");
    write_text(fs::path(vs::legacy_sessions_dir(project.str())) / "l.json", "[]");
    write_text(fs::path(vs::legacy_sessions_dir(project.str())) / "l.txt", "");
    // The symlink to "good" is not counted as a fourth session below, nor are its bytes counted a
    // second time.
    fs::create_directory_symlink(sessions() / "good", sessions() / "link");

    report = vs::doctor(project.str());
    EXPECT_FALSE(report.healthy);
    // Sessions are good, bare and bad; trashed counts both the x--old folder and the loose file;
    // both legacy files count, the .txt one included.
    EXPECT_EQ(report.sessions, 3u);
    EXPECT_EQ(report.trashed, 2u);
    EXPECT_EQ(report.legacy_sessions, 2u);
    // Bytes are the session folders' files only: "[]" 2 + "{}" 2 + bad's "[]" 2 + "{not json" 9 =
    // 15; the empty resources.json adds 0, and the legacy l.json's 2 bytes are not included, or
    // the total would be 17.
    EXPECT_EQ(report.bytes, 2u + 2u + 2u + 9u);
    std::vector<std::string> issues = report.issues;
    // The test sorts the issues so that their order does not matter; an empty resources.json
    // counts as malformed, and paths use forward slashes.
    std::sort(issues.begin(), issues.end());
    const std::string base = sessions().generic_string();
    EXPECT_EQ(issues, (std::vector<std::string>{"malformed session state: " + base + "/bad/resources.json",
                                                "malformed session state: " + base + "/bad/tasks/submission-queue.json",
                                                "missing session.json: " + base + "/bare"}));
}

TEST_F(Workspace, TrashPurgeAndRestore) {
    std::string restored;
    EXPECT_EQ(vs::restore_from_trash(project.str(), &restored).error, "session trash is empty");
    fs::create_directories(trash() / "old1");
    fs::create_directories(trash() / "p--old2");
    fs::create_directories(trash() / "recent");
    write_text(trash() / "old-file", "");
    // Trash ages: old1 40 days, p--old2 31 days, old-file 400 days, recent just made.
    age(trash() / "old1", 40);
    age(trash() / "p--old2", 31);
    age(trash() / "old-file", 400);
    // removed starts at 9 so the test shows gc_trash overwrites it.
    std::uint64_t removed = 9;
    // With 30 days both old folders go (2 removed), but old-file survives despite 400 days, so
    // only directories are purged.
    ASSERT_TRUE(vs::gc_trash(project.str(), 30, &removed).ok);
    EXPECT_EQ(removed, 2u);
    EXPECT_TRUE(fs::exists(trash() / "recent"));
    EXPECT_TRUE(fs::exists(trash() / "old-file"));

    fs::create_directories(trash() / "x--abc");
    // recent is aged 2 days so the new x--abc is the newest entry and is the one restored; the
    // part after "x--" names session abc.
    age(trash() / "recent", 2);
    fs::create_directories(sessions() / "abc");
    ASSERT_TRUE(vs::restore_from_trash(project.str(), &restored).ok);
    // Because sessions/abc already exists, the restored workspace gets a name beginning
    // "abc-restored-"; restored points at its session.json.
    const std::string prefix = (sessions() / "abc-restored-").generic_string();
    EXPECT_EQ(restored.rfind(prefix, 0), 0u) << restored;
    EXPECT_EQ(fs::path(restored).filename(), "session.json");
    EXPECT_TRUE(fs::is_directory(fs::path(restored).parent_path()));
    EXPECT_FALSE(fs::exists(trash() / "x--abc"));

    // A zero age removes the remaining folder "recent"; the loose file still stays, and a trash
    // holding only a file counts as empty for restore.
    ASSERT_TRUE(vs::gc_trash(project.str(), 0, &removed).ok);
    EXPECT_EQ(removed, 1u);
    EXPECT_TRUE(fs::exists(trash() / "old-file"));
    EXPECT_EQ(vs::restore_from_trash(project.str(), &restored).error, "session trash is empty");
}

TEST_F(Workspace, CommandResultsAndTraceLines) {
    vt::TraceCapture trace(0);
    // One row per operation: its arguments, the expected result fields and the trace area it
    // should log, or nullptr when none is checked.
    struct Case {
        const char* operation;
        nlohmann::json arguments;
        bool ok;
        const char* message;
        nlohmann::json data;
        const char* recovery;
        const char* area;
    };
    const Case cases[] = {
        {"doctor", nullptr, true, "session workspace healthy",
         {{"bytes", 0}, {"issues", nlohmann::json::array()}, {"legacy_sessions", 0}, {"sessions", 0}, {"trashed", 0}},
         "", "session.doctor.completed"},
        {"migrate", nullptr, true, "0 session(s) migrated", {{"migrated", 0}}, "", "session.migrate.completed"},
        {"gc", nullptr, true, "0 workspace(s) removed", {{"removed", 0}}, "", "session.gc.completed"},
        {"restore", nullptr, false, "session trash is empty", {{"path", ""}}, "open-trash", "session.restore.failed"},
        {"list", nullptr, true, "0 session(s)", nlohmann::json::array(), "", nullptr},
        {"", nullptr, false, "unknown session operation", nullptr, "help", "session.command.rejected"},
        {"Doctor", nullptr, false, "unknown session operation", nullptr, "help", "session.command.rejected"},
    };
    // All rows run against the empty project. The two rejected rows share one area, so their
    // records are counted together after the loop rather than per row; "Doctor" shows names are
    // matched with case.
    for (const auto& c : cases) {
        const auto r = vs::run_session_command(project.str(), c.operation, c.arguments);
        EXPECT_EQ(r.ok, c.ok) << c.operation;
        EXPECT_EQ(r.message, c.message) << c.operation;
        EXPECT_EQ(r.data, c.data) << c.operation;
        EXPECT_EQ(r.recovery_action, c.recovery) << c.operation;
        if (c.area && std::string(c.area) != "session.command.rejected") EXPECT_EQ(trace.in_area(c.area).size(), 1u) << c.area;
    }
    EXPECT_EQ(trace.in_area("session.command.rejected").size(), 2u);

    // "gc" takes its age from the arguments; a workspace without its file
    // makes the doctor fail with its recovery action.
    fs::create_directories(trash() / "t");
    // The freshly made trash folder t is younger than 5 days and stays; a zero age removes it.
    EXPECT_EQ(vs::run_session_command(project.str(), "gc", {{"max_age_days", 5}}).data["removed"], 0);
    EXPECT_EQ(vs::run_session_command(project.str(), "gc", {{"max_age_days", 0}}).data["removed"], 1);
    // A workspace folder without session.json is enough to make the doctor fail with one issue and
    // the "session-migrate" recovery action.
    fs::create_directories(sessions() / "lost");
    const auto sick = vs::run_session_command(project.str(), "doctor", nullptr);
    EXPECT_FALSE(sick.ok);
    EXPECT_EQ(sick.message, "session workspace has issues");
    EXPECT_EQ(sick.recovery_action, "session-migrate");
    EXPECT_EQ(sick.data["issues"].size(), 1u);
}

}  // namespace
