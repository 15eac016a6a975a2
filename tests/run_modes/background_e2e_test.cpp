// Background sessions of the real vesko binary against the scripted model
// server: --bg starts a detached run that outlives the command that started
// it, --ps lists it, --logs prints what it wrote, --kill ends it with every
// process it started; a record whose pid now names an unrelated process is
// never signalled.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "os/process.hpp"
#include "run_vesko.hpp"
#include "sessions/background.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace vt = vesko::testing;
namespace bg = vesko::bg_sessions;

using vesko::testing::read_text;

namespace {

template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// The field of /proc/<pid>/stat after the command name: 4 ppid, 6 session.
long stat_field(int pid, int field) {
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream rest(text.substr(paren + 2));
    std::string word;
    for (int f = 3; rest >> word; ++f) {
        if (f == field) return std::stol(word);
    }
    return -1;
}

std::int64_t started_pid(const std::string& out) {
    const std::string lead = "Started background session pid ";
    const auto at = out.find(lead);
    if (at == std::string::npos) return 0;
    return std::stoll(out.substr(at + lead.size()));
}

class Background : public ::testing::Test {
protected:
    vt::TempDir home, project, registry;

    vt::VeskoRun run(std::vector<std::string> args, const vt::ScriptedModelServer* server = nullptr) {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = {{"HOME", home.str()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"VESKO_BG_DIR", registry.str()},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        if (server) call.env["ANTHROPIC_BASE_URL"] = server->base_url();
        call.cwd = project.str();
        return vt::run_vesko(call);
    }
};

TEST_F(Background, ADetachedRunOutlivesItsStarterIsListedLoggedAndKilledWithItsProcesses) {
    const std::string marker = "vesko-bg-e2e-" + std::to_string(::getpid());
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies",
         {{{"content",
            {{{"type", "tool_use"}, {"name", "bash"}, {"input", {{"command", "sleep 120; echo " + marker}}}}}}},
          {{"text", "never reached"}}}}});
    server.start();
    const std::string prompt = "run the long command in the background please";
    const auto started = run({"--bg", "--run-mode", "everything", "--allow-tool", "Read", "--deny-tool", "WebFetch",
                              "--allow-tool", "Glob", prompt},
                             &server);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const std::int64_t pid = started_pid(started.out);
    ASSERT_GT(pid, 0) << started.out;
    EXPECT_NE(started.out.find("  inspect: vesko --ps | vesko --logs " + std::to_string(pid) + " | vesko --kill " +
                               std::to_string(pid) + "\n"),
              std::string::npos)
        << started.out;

    // The starter has exited; the run lives on in a session of its own and
    // is not a child of anything here.
    ASSERT_TRUE(vesko::os::process_alive(static_cast<int>(pid)));
    EXPECT_EQ(stat_field(static_cast<int>(pid), 6), pid);
    EXPECT_NE(stat_field(static_cast<int>(pid), 4), ::getpid());
    // It is this program, started with the prompt and the options that shape
    // a run's permissions, each rule as its own pair.
    std::vector<std::string> argv;
    {
        const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
        std::size_t at = 0;
        while (at < cmdline.size()) {
            const auto end = cmdline.find('\0', at);
            argv.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
    }
    EXPECT_EQ(argv, (std::vector<std::string>{fs::canonical(vt::build_path("vesko")).string(), prompt, "--root",
                                              project.str(), "--quiet", "--run-mode", "everything", "--allow-tool",
                                              "Read", "--allow-tool", "Glob", "--deny-tool", "WebFetch"}));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
    ASSERT_TRUE(eventually([&] { return !vesko::os::processes_with_argument(marker).empty(); }, 30000))
        << read_text(bg::read_record(registry.str(), pid).value_or(bg::BgSession{}).logPath);

    // Its record: the nine members in name order, owner-only, as is the log.
    const fs::path record = registry.path() / (std::to_string(pid) + ".json");
    const std::string text = read_text(record);
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(text, doc.dump());
    EXPECT_EQ(doc["kind"], "bg");
    EXPECT_EQ(doc["status"], "running");
    EXPECT_EQ(doc["name"], "");
    EXPECT_EQ(doc["sessionId"], "");
    EXPECT_EQ(doc["cwd"], project.str());
    EXPECT_EQ(doc["prompt"], prompt);
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    const std::string log = doc["logPath"];
    EXPECT_EQ(fs::path(log).parent_path(), registry.path());
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

    const auto ps = run({"--ps"});
    EXPECT_EQ(ps.exit_code, 0);
    EXPECT_EQ(ps.out, "1 background session(s):\n  pid " + std::to_string(pid) + "  running  " + project.str() + "  " +
                          prompt + "\n      log: " + log + "\n");

    const auto logs = run({"--logs", std::to_string(pid)});
    EXPECT_EQ(logs.exit_code, 0) << logs.err;
    EXPECT_EQ(logs.out, read_text(log));

    const auto killed = run({"--kill", std::to_string(pid)});
    EXPECT_EQ(killed.exit_code, 0) << killed.err;
    EXPECT_EQ(killed.out, "Killed background session pid " + std::to_string(pid) + ".\n");
    EXPECT_TRUE(eventually([&] { return !vesko::os::process_alive(static_cast<int>(pid)); }, 5000));
    // The shell command the run started went with it.
    EXPECT_TRUE(eventually([&] { return vesko::os::processes_with_argument(marker).empty(); }, 5000));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(run({"--ps"}).out, "No background sessions.\n");
}

TEST_F(Background, AFinishedRunIsListedAsExitedAndItsLogStaysUntilItIsKilled) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "the background answer is 42"}}}}});
    server.start();
    // A prompt whose 80th byte falls inside a character: the record keeps
    // the 79 bytes before it, the run gets all of it.
    const std::string prompt = std::string(79, 'q') + "\u00e9 what is the answer";
    const auto started = run({"--bg", prompt}, &server);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const std::int64_t pid = started_pid(started.out);
    ASSERT_GT(pid, 0);
    const auto record = bg::read_record(registry.str(), pid);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->prompt, std::string(79, 'q'));
    ASSERT_TRUE(eventually([&] { return !vesko::os::process_alive(static_cast<int>(pid)); }, 30000));
    const auto logs = run({"--logs", std::to_string(pid)});
    EXPECT_EQ(logs.exit_code, 0);
    EXPECT_NE(logs.out.find("the background answer is 42"), std::string::npos) << logs.out;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find("what is the answer"), std::string::npos);
    // A listing shows the ended run as exited and keeps its record, so its
    // log can still be shown afterwards (the launch message suggests
    // "--ps | --logs"); --kill removes it.
    const auto ps = run({"--ps"});
    EXPECT_EQ(ps.exit_code, 0);
    EXPECT_NE(ps.out.find("  pid " + std::to_string(pid) + "  exited  " + project.str()), std::string::npos) << ps.out;
    EXPECT_TRUE(fs::exists(registry.path() / (std::to_string(pid) + ".json")));
    const auto again = run({"--logs", std::to_string(pid)});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, logs.out);
    const auto killed = run({"--kill", std::to_string(pid)});
    EXPECT_EQ(killed.exit_code, 0) << killed.err;
    EXPECT_EQ(killed.out, "Killed background session pid " + std::to_string(pid) + " (process already gone).\n");
    EXPECT_FALSE(fs::exists(registry.path() / (std::to_string(pid) + ".json")));
    EXPECT_EQ(run({"--ps"}).out, "No background sessions.\n");
}

// The detached run is the run the user asked for: the options of the
// starting command line besides --bg reach it, so it continues the chosen
// session, saves into a --session file given relative to the starter's
// folder, and keeps bounds such as --no-bash.
TEST_F(Background, ADetachedRunKeepsTheSessionAndTheBoundsOfItsCommandLine) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "answer"}}}}, {"repeat", true}});
    server.start();
    const auto first = run({"the first question"}, &server);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(server.requests().size(), 1u);
    const auto wait_for_run = [&](const vt::VeskoRun& started) {
        const std::int64_t pid = started_pid(started.out);
        ASSERT_GT(pid, 0) << started.out << started.err;
        ASSERT_TRUE(eventually([&] { return !vesko::os::process_alive(static_cast<int>(pid)); }, 30000));
    };

    const auto continued = run({"--bg", "--continue", "--no-bash", "the second question"}, &server);
    ASSERT_EQ(continued.exit_code, 0) << continued.err;
    wait_for_run(continued);
    ASSERT_EQ(server.requests().size(), 2u);
    const auto body = nlohmann::json::parse(server.requests()[1].body);
    EXPECT_NE(body["messages"].dump().find("the first question"), std::string::npos) << body["messages"].dump();
    for (const auto& tool : body.value("tools", nlohmann::json::array())) EXPECT_NE(tool.value("name", ""), "bash");

    fs::create_directories(project.path() / "notes");
    vt::VeskoCall call;
    call.args = {"--bg", "--root", project.str(), "--session", "mine.json", "into my session"};
    call.env = {{"HOME", home.str()},          {"VESKO_TRACE_OFF", "1"},
                {"VESKO_DUMP_OFF", "1"},       {"VESKO_BG_DIR", registry.str()},
                {"ANTHROPIC_API_KEY", "sk-test"}, {"ANTHROPIC_MODEL", "scripted-model"},
                {"ANTHROPIC_BASE_URL", server.base_url()}};
    call.cwd = (project.path() / "notes").string();
    const auto named = vt::run_vesko(call);
    ASSERT_EQ(named.exit_code, 0) << named.err;
    wait_for_run(named);
    const fs::path mine = project.path() / "notes" / "mine.json";
    ASSERT_TRUE(fs::exists(mine));
    EXPECT_NE(read_text(mine).find("into my session"), std::string::npos);
}

TEST_F(Background, AKillNeverSignalsAProcessThatReusedTheRecordedPid) {
    // A live process that is not the recorded run: its pid with a start time
    // an hour away from its real one, as after the run ended and the pid was
    // given to it. (An hour later, not earlier: start times count from boot,
    // and the machine may have been up for less than an hour.)
    vesko::os::SpawnRequest request;
    request.argv = {"sleep", "60"};
    request.kill_with_parent_thread = false;
    vesko::os::ChildProcess other;
    ASSERT_EQ(vesko::os::spawn_process(request, other), 0);
    const std::uint64_t real_start = vesko::os::process_start_ms(other.pid());
    ASSERT_GT(real_start, 0u);
    bg::BgSession rec;
    rec.pid = other.pid();
    rec.startedAt = static_cast<std::int64_t>(real_start + 3600000u);
    rec.kind = "bg";
    rec.status = "running";
    rec.cwd = project.str();
    ASSERT_TRUE(bg::write_record(registry.str(), rec));

    const auto killed = run({"--kill", std::to_string(other.pid())});
    EXPECT_NE(killed.exit_code, 0);
    EXPECT_EQ(killed.out, "");
    EXPECT_NE(killed.err.find("not signalled"), std::string::npos) << killed.err;
    EXPECT_TRUE(other.running());
    EXPECT_FALSE(fs::exists(registry.path() / (std::to_string(other.pid()) + ".json")));

    // Nor does a listing report it alive.
    ASSERT_TRUE(bg::write_record(registry.str(), rec));
    const auto listed = run({"--ps"}).out;
    EXPECT_NE(listed.find("  pid " + std::to_string(other.pid()) + "  exited  "), std::string::npos) << listed;
    EXPECT_EQ(listed.find("running"), std::string::npos) << listed;
    EXPECT_TRUE(other.running());

    // With its true start time the same process is the recorded one.
    rec.startedAt = static_cast<std::int64_t>(real_start);
    ASSERT_TRUE(bg::write_record(registry.str(), rec));
    const auto real = run({"--kill", std::to_string(other.pid())});
    EXPECT_EQ(real.exit_code, 0) << real.err;
    EXPECT_TRUE(other.wait_for(5000));
}

TEST_F(Background, RefusalsAndAGoneProcess) {
    // Without a prompt nothing is started or written.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bg"}, {"--bg", ""}}) {
        const auto no_prompt = run(args);
        EXPECT_EQ(no_prompt.exit_code, 2);
        EXPECT_EQ(no_prompt.err.rfind("vesko: ", 0), 0u) << no_prompt.err;
        EXPECT_TRUE(fs::is_empty(registry.path()));
    }

    const auto unknown = run({"--kill", "999999999"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.err, "vesko: no background session pid 999999999\n");

    // A record whose process has ended: "already gone", and the record goes.
    vesko::os::SpawnRequest request;
    request.argv = {"true"};
    vesko::os::ChildProcess ended;
    ASSERT_EQ(vesko::os::spawn_process(request, ended), 0);
    ASSERT_TRUE(ended.wait_for(5000));
    bg::BgSession rec;
    rec.pid = ended.pid();
    rec.startedAt = 1;
    ASSERT_TRUE(bg::write_record(registry.str(), rec));
    const auto gone = run({"--kill", std::to_string(ended.pid())});
    EXPECT_EQ(gone.exit_code, 0);
    EXPECT_EQ(gone.out, "Killed background session pid " + std::to_string(ended.pid()) + " (process already gone).\n");
    EXPECT_TRUE(fs::is_empty(registry.path()));

    // A record without a log path.
    rec.pid = 4242424;
    ASSERT_TRUE(bg::write_record(registry.str(), rec));
    const auto nolog = run({"--logs", "4242424"});
    EXPECT_EQ(nolog.exit_code, 0);
    EXPECT_EQ(nolog.out, "(no log for pid 4242424)\n");
}

}  // namespace
