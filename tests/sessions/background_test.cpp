// The background-session registry: the record's fixed form and lenient
// reading, listings that drop the records of ended runs, and a kill that the
// system refuses being reported as a failure, not as a run already gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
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

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    EXPECT_EQ(slurp(dir / "77.json"),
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

TEST(BgRegistry, ListingKeepsLiveRunsAndDropsEndedOnes) {
    vt::TempDir dir;
    vesko::os::SpawnRequest request;
    request.argv = {"sleep", "30"};
    vesko::os::ChildProcess live;
    ASSERT_EQ(vesko::os::spawn_process(request, live), 0);
    bg::BgSession alive;
    alive.pid = live.pid();
    alive.startedAt = static_cast<std::int64_t>(vesko::os::process_start_ms(live.pid()));
    ASSERT_TRUE(bg::write_record(dir.str(), alive));
    bg::BgSession dead;
    dead.pid = 999999999;
    ASSERT_TRUE(bg::write_record(dir.str(), dead));
    std::ofstream(dir / "garbage.json") << "{";

    auto listed = bg::list_records(dir.str(), false);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid, live.pid());
    EXPECT_TRUE(fs::exists(dir / "999999999.json"));
    listed = bg::list_records(dir.str(), true);
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "999999999.json"));
    EXPECT_TRUE(fs::exists(dir / "garbage.json"));  // unreadable records stay
    EXPECT_TRUE(bg::list_records((dir / "none").string(), true).empty());

    live.kill_tree(0);
    live.wait_for(5000);
    EXPECT_TRUE(bg::list_records(dir.str(), true).empty());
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

}  // namespace
