// The background-session registry: the record's fixed form and lenient
// reading, listings that drop the records of ended runs, and a kill that the
// system refuses being reported as a failure, not as a run already gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "as_nobody.hpp"
#include "cli/args.hpp"
#include "os/process.hpp"
#include "sessions/background.hpp"
#include "sessions/background_commands.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace bg = vesko::bg_sessions;
namespace vt = vesko::testing;

using vesko::testing::read_text;

namespace {

TEST(BgRegistry, RecordIsCompactInNameOrderAndReadsLeniently) {
    vt::TempDir dir;
    bg::BgSession s;
    s.pid = 77;
    s.cwd = "/p";
    s.startedAt = 5;
    s.kind = "bg";
    s.logPath = "/p/l.log";
    s.status = "running";
    s.prompt = "héllo";
    ASSERT_TRUE(bg::write_record(dir.str(), s));
    EXPECT_EQ(read_text(dir / "77.json"),
              R"({"cwd":"/p","kind":"bg","logPath":"/p/l.log","name":"","pid":77,"prompt":"héllo","sessionId":"",)"
              R"("startedAt":5,"status":"running"})");
    const auto back = bg::read_record(dir.str(), 77);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->prompt, "héllo");
    EXPECT_EQ(back->startedAt, 5);

    std::ofstream(dir / "78.json") << R"({"pid":78,"status":3})";
    const auto partial = bg::read_record(dir.str(), 78);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->status, "");
    EXPECT_EQ(partial->cwd, "");
    std::ofstream(dir / "79.json") << "[1,2]";
    EXPECT_FALSE(bg::read_record(dir.str(), 79));
    EXPECT_FALSE(bg::read_record(dir.str(), 80));
    EXPECT_EQ(bg::record_path("/r", -3), "/r/-3.json");
}

TEST(BgRegistry, ListingRefreshesEveryRecordsStatusAndKeepsTheFiles) {
    vt::TempDir dir;
    vesko::os::SpawnRequest request;
    request.argv = {"sleep", "30"};
    vesko::os::ChildProcess live;
    ASSERT_EQ(vesko::os::spawn_process(request, live), 0);
    bg::BgSession alive;
    alive.pid = live.pid();
    alive.startedAt = static_cast<std::int64_t>(vesko::os::process_start_ms(live.pid()));
    alive.status = "exited";  // refreshed from the process, whatever the file says
    ASSERT_TRUE(bg::write_record(dir.str(), alive));
    bg::BgSession dead;
    dead.pid = 999999999;
    dead.status = "running";
    ASSERT_TRUE(bg::write_record(dir.str(), dead));
    std::ofstream(dir / "garbage.json") << "{";

    auto status_of = [&](std::int64_t pid) {
        for (const auto& r : bg::list_records(dir.str())) {
            if (r.pid == pid) return r.status;
        }
        return std::string("(not listed)");
    };
    EXPECT_EQ(bg::list_records(dir.str()).size(), 2u);
    EXPECT_EQ(status_of(live.pid()), "running");
    EXPECT_EQ(status_of(999999999), "exited");
    EXPECT_TRUE(fs::exists(dir / "999999999.json"));  // an ended run's log stays reachable
    EXPECT_TRUE(fs::exists(dir / "garbage.json"));    // unreadable records stay
    EXPECT_TRUE(bg::list_records((dir / "none").string()).empty());

    live.kill_tree(0);
    live.wait_for(5000);
    EXPECT_EQ(status_of(live.pid()), "exited");
}

TEST(BgRegistry, AKillTheSystemRefusesIsAFailureAndKeepsTheRecord) {
    vt::TempDir dir;
    vesko::os::SpawnRequest request;
    request.argv = {"sleep", "30"};
    vesko::os::ChildProcess root_owned;
    ASSERT_EQ(vesko::os::spawn_process(request, root_owned), 0);
    bg::BgSession rec;
    rec.pid = root_owned.pid();
    rec.startedAt = static_cast<std::int64_t>(vesko::os::process_start_ms(root_owned.pid()));
    rec.kind = "bg";
    ASSERT_TRUE(bg::write_record(dir.str(), rec));
    // nobody may read the registry and its own record, but not signal root.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path record = dir / (std::to_string(rec.pid) + ".json");
    ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
    ::setenv("VESKO_BG_DIR", dir.str().c_str(), 1);

    const std::string report = vt::as_nobody([&]() -> std::string {
        const auto direct = bg::kill_process(rec, 100);
        if (direct.outcome != bg::KillOutcome::failed) return "the refused kill was not a failure";
        if (direct.error.find("not permitted") == std::string::npos) return "error text: " + direct.error;
        vesko::cli::Args args;
        args.kill_pid = rec.pid;
        std::ostringstream out, err;
        const int rc = bg::run_background_command(args, out, err);
        if (rc == 0) return "exit code 0 for a refused kill";
        if (out.str().find("already gone") != std::string::npos) return "reported as gone: " + out.str();
        if (err.str().find("cannot stop background session pid") == std::string::npos) return "stderr: " + err.str();
        return "";
    });
    ::unsetenv("VESKO_BG_DIR");
    EXPECT_EQ(report, "");
    EXPECT_TRUE(root_owned.running());
    EXPECT_TRUE(fs::exists(record));
    root_owned.kill_tree(0);
    root_owned.wait_for(5000);
}

TEST(BgRegistry, SpawnBindsBothStreamsToAnOwnerOnlyLogAndReportsWhyItFailed) {
    vt::TempDir dir;
    const fs::path log = dir / "logs" / "run.log";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "stale content that is much longer than the new one\n";
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::string error;
    const auto pid = bg::spawn({"/bin/sh", "-c", "echo out; echo err 1>&2; read x || echo stdin-empty; pwd"},
                               dir.str(), log.string(), &error);
    ASSERT_GT(pid, 0) << error;
    for (int i = 0; i < 200 && vesko::os::process_alive(static_cast<int>(pid)); ++i) ::usleep(20000);
    EXPECT_EQ(read_text(log), "out\nerr\nstdin-empty\n" + dir.str() + "\n");
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        std::vector<std::string> argv;
        std::string cwd;
        const char* error;
    };
    const Case cases[] = {
        {{"/nonexistent/program"}, dir.str(), "exec: No such file or directory"},
        {{"/bin/true"}, (dir / "no-such-folder").string(), "chdir: No such file or directory"},
        {{"sh", "-c", "true"}, dir.str(), "invalid: Invalid argument"},
    };
    for (const auto& c : cases) {
        error.clear();
        EXPECT_EQ(bg::spawn(c.argv, c.cwd, log.string(), &error), 0) << c.argv[0];
        EXPECT_EQ(error, c.error) << c.argv[0];
    }
    EXPECT_EQ(bg::spawn({}, dir.str(), log.string()), 0);
}

TEST(BgRegistry, AKillEndsTheWholeSessionEvenProcessesThatIgnoreTermOrLeftIt) {
    vt::TempDir dir;
    const std::string tag = std::to_string(::getpid() % 1000);
    // The run ignores SIGTERM (so do its children), one child leaves the
    // run's session; all of them must end.
    const std::string script = "trap '' TERM; setsid sleep 301." + tag + " & sleep 302." + tag + " & sleep 303." + tag;
    const auto pid = bg::spawn({"/bin/sh", "-c", script}, dir.str(), (dir / "log").string());
    ASSERT_GT(pid, 0);
    // The shell and its three sleeps (the shell's own arguments name them all).
    auto count = [&] {
        std::set<int> pids;
        for (const char* prefix : {"301.", "302.", "303."}) {
            for (int p : vesko::os::processes_with_argument(prefix + tag)) pids.insert(p);
        }
        return pids.size();
    };
    // Up to 20 s: on a loaded machine the four processes can take a while to
    // appear. A child the shell has forked but not yet turned into its sleep
    // still carries the shell's arguments and counts for a moment, so the
    // count must hold at four over two looks 50 ms apart.
    bool settled = false;
    for (int i = 0; i < 400 && !settled; ++i) {
        if (count() == 4) {
            ::usleep(50000);
            settled = count() == 4;
        } else {
            ::usleep(50000);
        }
    }
    ASSERT_TRUE(settled) << count();
    bg::BgSession rec;
    rec.pid = pid;
    rec.startedAt = static_cast<std::int64_t>(vesko::os::process_start_ms(static_cast<int>(pid)));
    ASSERT_TRUE(bg::is_alive(rec));
    const auto r = bg::kill_process(rec, 300);
    EXPECT_EQ(r.outcome, bg::KillOutcome::killed) << r.error;
    for (int i = 0; i < 100 && count() > 0; ++i) ::usleep(20000);
    EXPECT_EQ(count(), 0u);
    EXPECT_FALSE(bg::is_alive(rec));
    EXPECT_EQ(bg::kill_process(rec, 300).outcome, bg::KillOutcome::already_gone);
}

}  // namespace
