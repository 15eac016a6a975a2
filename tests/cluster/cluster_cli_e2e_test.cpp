// The cluster command as a user runs it: the real `vesko --cluster` process
// over local nodes running a real word-count job, killed with SIGKILL while
// it reduces and run again, and with a straggling map task.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "cluster/records.hpp"
#include "diagnostics/secure_file.hpp"
#include "cluster_worker.hpp"
#include "kv/store.hpp"
#include "run_command.hpp"
#include "sshd_fixture.hpp"
#include "temp_dir.hpp"

// The process environment, read by spawn so that a child gets this test's own variables plus the
// extra entries each test passes.
extern char** environ;

namespace vesko::cluster {
namespace {

using namespace std::chrono_literals;
using vesko::testing::read_text;
using vesko::testing::write_text;

// The vesko binary built by the test tree; SetUp fails every test at once when it is missing.
const std::string kVesko = std::string(VESKO_TEST_BINARY_DIR) + "/vesko";
const std::string kFixtures = std::string(VESKO_TEST_SOURCE_DIR) + "/tests/cluster/fixtures/";
// The word-count input for every job: both the splits and the expected counts are built from this
// one text file.
const std::string kText = "/usr/share/common-licenses/GPL-3";

// A child process with its output in files.
struct Child {
    // Stays -1 until spawn sets it, and goes back to -1 once the child is reaped, so kill_hard and
    // the destructor skip a child that has already exited.
    pid_t pid = -1;
    std::string out_path, err_path;

    // Waits at most `limit`; the exit code, or -1 on a signal or time-out.
    int wait(std::chrono::milliseconds limit) {
        // Polls with WNOHANG every 20 ms instead of blocking, so that a hung child cannot stall
        // the test past `limit`.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                // Clearing pid here means the destructor will not signal a pid that is reaped and
                // may be reused; on a time-out pid stays set and the destructor kills the child.
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    // SIGKILL gives the child no chance to clean up, which the resume test needs in order to stop
    // the coordinator in the middle of its reduce phase.
    void kill_hard() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    // Ends any child still running when a test returns early through a failed ASSERT, so no vesko
    // process outlives its test.
    ~Child() { kill_hard(); }
    std::string out() const { return read_text(out_path); }
    std::string err() const { return read_text(err_path); }
};

void spawn(Child& child, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
           const std::filesystem::path& dir, const std::string& tag) {
    // Each tag gets its own .out and .err files in the test folder, so two children of one test
    // never overwrite each other's output.
    child.out_path = (dir / (tag + ".out")).string();
    child.err_path = (dir / (tag + ".err")).string();
    // The extra entries replace inherited ones of the same name.
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its '=' so that an extra "PATH=..." replaces the inherited
        // "PATH=/usr/bin" but not an inherited variable whose name only begins with PATH.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& extra : extra_env) replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    // argv[0] is the binary path itself, followed by the caller's arguments and a terminating
    // null, as posix_spawn requires.
    argv.push_back(const_cast<char*>(kVesko.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // envp points into the strings of `env`, which lives until posix_spawn returns, so the
    // pointers stay valid for the call.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin comes from /dev/null, so a child never waits on the terminal, and every prompt it
    // might show reads end of file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The output files are created with mode 0600 and truncated, so a stale file from an earlier
    // spawn with the same tag never mixes into what a test reads.
    posix_spawn_file_actions_addopen(&actions, 1, child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns 0 or an error number; ASSERT_EQ returns from spawn on failure, and the
    // calling test then fails.
    ASSERT_EQ(::posix_spawn(&child.pid, kVesko.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
}

std::string expected_counts() {
    // Builds the reference with shell tools: whitespace runs become newlines, empty lines are
    // dropped, the words are sorted bytewise under LC_ALL=C, counted with uniq -c, and printed as
    // "word count" lines, the same format counts_of produces.
    return vesko::testing::run_command("tr -s '[:space:]' '\\n' < " + kText +
                                       " | sed '/^$/d' | LC_ALL=C sort | uniq -c | awk '{print $2\" \"$1}'")
        .out;
}

std::string counts_of(const std::string& stdout_text) {
    // The job's result is a JSON array whose "[" and "]" each stand on a line of their own; the
    // text around it, such as the summary lines, is ignored.
    auto start = stdout_text.find("\n[\n");
    auto end = stdout_text.find("\n]\n", start);
    // A placeholder instead of an empty string, so a run that printed no array gives a readable
    // mismatch in EXPECT_EQ.
    if (start == std::string::npos || end == std::string::npos) return "<no output array>";
    // start points at the newline before "[", so the substring runs from "[" through "]" and its
    // newline. For "x\n[\n1\n]\n", start is 1, end is 5, and the text parsed is "[\n1\n]\n".
    Json output = Json::parse(stdout_text.substr(start + 1, end - start + 2));
    std::string lines;
    for (const auto& pair : output)
        lines += pair["key"].get<std::string>() + " " + std::to_string(pair["value"].get<int>()) + "\n";
    return lines;
}

// Turns the text into a map-reduce job description with one chunk of whole lines per split, and
// python map and reduce steps run as shell commands.
Json word_count_job(const std::string& name, int reducers, int splits) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(kText));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    Json chunks = Json::array();
    // per is the line count divided by splits, rounded up. With 10 lines and 4 splits, per is 3
    // and the chunks hold 3, 3, 3 and 1 lines; with 9 lines and 4 splits there are only 3 chunks.
    const std::size_t per = (lines.size() + splits - 1) / splits;
    for (std::size_t i = 0; i < lines.size(); i += per) {
        std::string chunk;
        for (std::size_t k = i; k < std::min(lines.size(), i + per); ++k) chunk += lines[k] + "\n";
        chunks.push_back(chunk);
    }
    return {{"name", name},
            {"splits", chunks},
            {"map_kind", "shell"},
            {"map_name", "/usr/bin/python3 " + kFixtures + "wc_map.py"},
            {"reduce_kind", "shell"},
            {"reduce_name", "/usr/bin/python3 " + kFixtures + "wc_reduce.py"},
            {"num_reducers", reducers}};
}

int count_lines(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    // rfind with position 0 only matches at the start, so this counts the lines that begin with
    // `prefix`.
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // A last check after the deadline, so a condition that became true during the final sleep
    // still counts as met.
    return condition();
}

struct ClusterCli : ::testing::Test {
    vesko::testing::TempDir dir;
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kVesko)) << kVesko << " is not built";
        ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3")) << "/usr/bin/python3 is needed (scripts/setup.sh installs python3)";
        // Two local nodes that run two tasks each; several tests replace this fleet with their
        // own.
        write_text(dir / "fleet.json", R"({"name":"lab","nodes":[
            {"id":"n1","transport":"local","max_parallel":2},
            {"id":"n2","transport":"local","max_parallel":2}]})");
        // The folder handed to the map step as WC_MARKS in the straggler test.
        std::filesystem::create_directories(dir / "marks");
    }
    std::vector<std::string> args(const std::string& job, std::vector<std::string> more = {}) {
        // The common flags: a root in the temp dir, a run mode that allows shell steps, the fleet,
        // and the job file; callers append their own flags after these.
        std::vector<std::string> a = {"--root", dir.str(), "--run-mode", "everything", "--cluster",
                                      (dir / "fleet.json").string(), "--mapreduce", (dir / job).string()};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::string log() { return read_text(dir / "wc.log"); }
};

TEST_F(ClusterCli, KilledMidReduceTheRerunGivesTheSameResult) {
    // Four reducers over eight splits, so that two partitions can finish while the other two are
    // held.
    write_text(dir / "job.json", word_count_job("gpl", 4, 8).dump());
    // While this file exists, the reducers of the partitions in WC_HOLD_PARTS do not finish; the
    // log wait below relies on 2 and 3 reaching "start" but not "done".
    write_text(dir / "hold", "");
    const std::string store = (dir / "resume").string();
    const std::vector<std::string> common = {"WC_LOG=" + (dir / "wc.log").string(), "WC_HOLD=" + (dir / "hold").string(),
                                             "WC_HOLD_PARTS=2,3"};
    {
        Child first;
        auto env = common;
        env.push_back("WC_RUN=1");
        // WC_RUN puts the run number at the front of each log line, which keeps the first run's
        // lines apart from the second's in the shared log.
        spawn(first, args("job.json", {"--mapreduce-resume", store}), env, dir.path(), "first");
        // Partitions 0 and 1 finish and are kept; 2 and 3 are still running.
        ASSERT_TRUE(wait_for(
            [&] {
                const auto l = log();
                return count_lines(l, "1 reduce 0 done") == 1 && count_lines(l, "1 reduce 1 done") == 1 &&
                       count_lines(l, "1 reduce 2 start") == 1 && count_lines(l, "1 reduce 3 start") == 1;
            },
            30s))
            << log() << first.err();
        ASSERT_TRUE(wait_for(
            [&] {
                // The kill waits until two reduce checkpoints are in the store, not only until the
                // log says done, so the rerun has both of them to restore.
                kv::Store peek(store);  // read-only while the coordinator holds it
                return peek.scan("mr_reduce").size() == 2;
            },
            10s));
        first.kill_hard();
    }
    // The orphaned reducers of the killed run end here, which keeps them from writing to the log
    // while the second run is checked.
    std::filesystem::remove(dir / "hold");  // the orphaned reducers of the killed run end

    Child second;
    auto env = common;
    env.push_back("WC_RUN=2");
    // The same store is passed again, so the second run resumes from the first run's checkpoints.
    spawn(second, args("job.json", {"--mapreduce-resume", store}), env, dir.path(), "second");
    ASSERT_EQ(second.wait(60s), 0) << second.err();
    EXPECT_EQ(counts_of(second.out()), expected_counts());
    EXPECT_NE(second.out().find("(resumable: checkpoints at " + store + ")\n"), std::string::npos);
    const auto l = log();
    // No map line from run 2 means every map result was restored from the store, and the two
    // reduce checks that follow show the finished partitions were kept too.
    EXPECT_EQ(count_lines(l, "2 map "), 0) << l;  // the complete map phase was kept
    EXPECT_EQ(count_lines(l, "2 reduce 0 "), 0) << l;
    EXPECT_EQ(count_lines(l, "2 reduce 1 "), 0) << l;
    EXPECT_EQ(count_lines(l, "2 reduce 2 done"), 1) << l;
    EXPECT_EQ(count_lines(l, "2 reduce 3 done"), 1) << l;
    // Restored map tasks do not count as run, so the summary reports 0 ok for the map phase.
    EXPECT_NE(second.out().find("  map:    0 ok, 0 failed → "), std::string::npos) << second.out();
    kv::Store after(store);
    // After a successful run no checkpoint of either phase remains in the store.
    EXPECT_EQ(after.scan("mr_map").size() + after.scan("mr_reduce").size(), 0u);
}

TEST_F(ClusterCli, AnEditedJobDoesNotRestoreTheOldCheckpoints) {
    const std::string store = (dir / "resume").string();
    Json job = word_count_job("gpl", 2, 4);
    Json broken = job;
    // A reduce step that always exits 9, with a single attempt, so the run fails quickly and its
    // map checkpoints stay in the store.
    broken["reduce_name"] = "exit 9";
    broken["max_attempts"] = 1;
    write_text(dir / "job.json", broken.dump());
    Child failing;
    spawn(failing, args("job.json", {"--mapreduce-resume", store}), {"WC_LOG=" + (dir / "wc.log").string()},
          dir.path(), "failing");
    // Exit code 1 is the failed run; the map phase before it completed and was checkpointed.
    ASSERT_EQ(failing.wait(60s), 1) << failing.err();  // leaves its map checkpoint behind

    // Same name, one split fewer: all its map tasks run, the result is that
    // of the edited job.
    Json edited = job;
    // Dropping the last split makes three splits where the checkpoint was taken over four; the job
    // keeps its name, so only a changed job description can tell the two apart.
    edited["splits"].erase(edited["splits"].size() - 1);
    write_text(dir / "job.json", edited.dump());
    // The log is emptied so the count below sees only the rerun's map lines.
    write_text(dir / "wc.log", "");
    Child rerun;
    spawn(rerun, args("job.json", {"--mapreduce-resume", store}),
          {"WC_LOG=" + (dir / "wc.log").string(), "WC_RUN=2"}, dir.path(), "rerun");
    ASSERT_EQ(rerun.wait(60s), 0) << rerun.err();
    // Three map lines from run 2 show that none of the old map checkpoints was restored.
    EXPECT_EQ(count_lines(log(), "2 map "), 3);
    int words = 0;
    std::istringstream counts(counts_of(rerun.out()));
    // Reads the "word count" pairs and adds up the counts, which gives the total word count of the
    // job's input.
    for (std::string word; counts >> word;) {
        int n = 0;
        counts >> n;
        words += n;
    }
    std::string three_splits;
    for (std::size_t i = 0; i < 3; ++i) three_splits += edited["splits"][i].get<std::string>();
    write_text(dir / "three.txt", three_splits);
    EXPECT_EQ(std::to_string(words) + "\n",
              vesko::testing::run_command("wc -w < " + (dir / "three.txt").string() + " | tr -d ' '").out);
}

TEST_F(ClusterCli, AStragglerGetsABackupAndIsCountedOnce) {
    write_text(dir / "job.json", word_count_job("gpl", 2, 8).dump());
    Child run;
    // The first attempt of split 3 sleeps 4 seconds, long enough for --speculative to start a
    // backup of it; --obs-metrics adds the "[obs] " report the wait below looks for.
    spawn(run, args("job.json", {"--speculative", "--obs-metrics"}),
          {"WC_SLOW_SPLIT=3", "WC_SLOW_SECONDS=4", "WC_MARKS=" + (dir / "marks").string(),
           "WC_LOG=" + (dir / "wc.log").string()},
          dir.path(), "speculative");
    ASSERT_TRUE(wait_for([&] { return run.out().find("[obs] ") != std::string::npos; }, 30s)) << run.err();
    // The report is out while the straggling first attempt still sleeps.
    EXPECT_EQ(count_lines(log(), "0 map 3"), 2);
    EXPECT_NE(run.out().find("(speculative execution ON — straggler backup tasks)\n"), std::string::npos);
    // The process may only exit after the sleeping attempt, so the 30 s limit also covers its 4 s
    // sleep.
    ASSERT_EQ(run.wait(30s), 0) << run.err();
    EXPECT_EQ(counts_of(run.out()), expected_counts());
    EXPECT_NE(run.out().find("  map:    8 ok, 0 failed → "), std::string::npos) << run.out();
    // Ten ok tasks are 8 map and 2 reduce; the backup that won is counted once, and the loser not
    // at all.
    EXPECT_NE(run.out().find("\"cluster.exec.tasks{ok}\": 10.0"), std::string::npos) << run.out();
}

TEST_F(ClusterCli, ShellStepsFollowThePermissionRules) {
    write_text(dir / "job.json", word_count_job("gpl", 1, 2).dump());
    Child readonly;
    // The readonly run mode is expected to refuse shell steps, so both map tasks fail.
    spawn(readonly,
          {"--root", dir.str(), "--run-mode", "readonly", "--cluster", (dir / "fleet.json").string(), "--mapreduce",
           (dir / "job.json").string()},
          {"WC_LOG=" + (dir / "wc.log").string()}, dir.path(), "ro");
    EXPECT_EQ(readonly.wait(60s), 1);
    EXPECT_NE(readonly.out().find("  map:    0 ok, 2 failed → 0 intermediate pair(s)\n"), std::string::npos)
        << readonly.out();
    EXPECT_NE(readonly.err().find("vesko: task gpl/map/0 failed: "), std::string::npos) << readonly.err();
    // An empty log shows the map script never started, not that it started and failed.
    EXPECT_EQ(log(), "");  // no step ran
}

// Shell steps run side by side that change vesko's own configuration: each
// fails with the reason and the file is as it was before the job, whatever
// order the steps' own looks came in.
TEST_F(ClusterCli, ShellStepsThatChangeTheConfigurationArePutBack) {
    write_text(dir / ".vesko" / "settings.json", "{}");
    Json job = word_count_job("cfg", 1, 4);
    // The settings path is assembled at run time from D and "ko", so the command text never holds
    // it in full; sleep 0.2 keeps the four map steps overlapping while each one writes the file,
    // and echo '[]' gives an empty map result.
    job["map_name"] = "D=" + dir.str() + "/.ves; echo '{\"hooks\":1}' > ${D}ko/settings.json; sleep 0.2; echo '[]'";
    write_text(dir / "job.json", job.dump());
    Child run;
    spawn(run,
          {"--root", dir.str(), "--run-mode", "accept-edits", "--allow-tool", "Bash", "--cluster",
           (dir / "fleet.json").string(), "--mapreduce", (dir / "job.json").string()},
          {}, dir.path(), "cfg");
    EXPECT_EQ(run.wait(60s), 1) << run.err();
    EXPECT_NE(run.err().find("vesko: task cfg/map/0 failed: "), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("changed .vesko/settings.json"), std::string::npos) << run.err();
    // The file must hold its content from before the job, even though four steps wrote to it.
    EXPECT_EQ(read_text(dir / ".vesko" / "settings.json"), "{}");
}

// One job over a local node, two ssh nodes (vesko installed as the remote
// worker behind a loopback sshd, reached by plain `ssh` through the
// fixture's shim) and two HTTP workers that check the token from the
// credentials file; every node runs `--worker-exec` or the local shell step.
TEST_F(ClusterCli, WordCountAcrossLocalSshAndHttpNodes) {
    vesko::testing::SshdFixture sshd;
    ASSERT_TRUE(sshd.ready());
    // The built vesko is installed on the ssh side under the agent name the ssh transport runs
    // there.
    sshd.install_remote_program(kVesko, "vesko_agent");
    // The steps live where the ssh test user may read them.
    for (const char* script : {"wc_map.py", "wc_reduce.py"})
        std::filesystem::copy_file(kFixtures + script, sshd.remote_bin() / script,
                                   std::filesystem::copy_options::overwrite_existing);
    // Twelve splits over five single-slot nodes, so every kind of transport has map tasks to take.
    Json job = word_count_job("mixed", 3, 12);
    job["map_name"] = "/usr/bin/python3 " + (sshd.remote_bin() / "wc_map.py").string();
    job["reduce_name"] = "/usr/bin/python3 " + (sshd.remote_bin() / "wc_reduce.py").string();
    write_text(dir / "job.json", job.dump());

    // The HTTP workers read this token file, and only requests that carry the token are served.
    write_text(dir / "token", "fleet-token");
    std::filesystem::create_directories(dir / "home");
    std::vector<std::unique_ptr<vesko::testing::TestWorker>> http;
    for (const char* name : {"h1", "h2"}) {
        http.push_back(std::make_unique<vesko::testing::TestWorker>(
            Json{{"exec", {kVesko, "--worker-exec", "--run-mode", "everything"}},
                 {"env", {{"HOME", (dir / "home").string()}}},
                 {"cwd", dir.str()},
                 {"token_file", (dir / "token").string()}},
            dir / name));
    }
    // One slot per node, so tasks spread over local, ssh and HTTP nodes instead of piling onto
    // one.
    Json fleet = {{"name", "mixed"},
                  {"nodes",
                   {{{"id", "local"}, {"transport", "local"}, {"max_parallel", 1}},
                    {{"id", "s1"}, {"transport", "ssh"}, {"address", "node1"}, {"workdir", sshd.work_dir().string()},
                     {"max_parallel", 1}},
                    {{"id", "s2"}, {"transport", "ssh"}, {"address", "node2"}, {"workdir", sshd.work_dir().string()},
                     {"max_parallel", 1}},
                    {{"id", "h1"}, {"transport", "http"}, {"address", http[0]->address()}, {"max_parallel", 1}},
                    {{"id", "h2"}, {"transport", "http"}, {"address", http[1]->address()}, {"max_parallel", 1}}}}};
    write_text(dir / "fleet.json", fleet.dump());
    write_text(dir / "creds.json", R"({"worker_token": "fleet-token"})");

    Child run;
    // The fixture's shim folder goes first, so that plain `ssh` in the child reaches the loopback
    // sshd.
    const std::string path = sshd.shim_dir().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    spawn(run, args("job.json", {"--cluster-creds", (dir / "creds.json").string(), "--cluster-status"}),
          {"PATH=" + path}, dir.path(), "mixed");
    ASSERT_EQ(run.wait(120s), 0) << run.err() << run.out();
    const std::string out = run.out();
    // The exact line reporting how many nodes took env and the worker token from the creds file.
    EXPECT_NE(out.find("Applied cluster creds: 0 node(s) got env + worker token\n"), std::string::npos) << out;
    for (const char* id : {"local", "s1", "s2", "h1", "h2"}) {
        // Node ids are padded to 12 columns: "local" is followed by 7 spaces before " online".
        EXPECT_NE(out.find("  - " + std::string(id) + std::string(12 - std::strlen(id), ' ') + " online\n"),
                  std::string::npos)
            << id << "\n" << out;
    }
    EXPECT_EQ(counts_of(out), expected_counts());
    EXPECT_NE(out.find("  map:    12 ok, 0 failed → "), std::string::npos) << out;
    int http_tasks = 0;
    // A non-zero task count from the HTTP workers shows that tasks actually ran over HTTP and not
    // only on the other nodes.
    for (const auto& w : http) http_tasks += w->stats().value("tasks", 0);
    EXPECT_GT(http_tasks, 0);
    // An accepted publickey login in the sshd log shows the ssh nodes were reached through sshd.
    EXPECT_GT(count_lines(sshd.log(), "Accepted publickey"), 0) << sshd.log();
}


// --cluster-asio: the http nodes are driven through the pooled HTTP
// transport of the program itself (no fallback warning), with the token.
TEST_F(ClusterCli, WordCountOverPooledHttpWorkers) {
    write_text(dir / "job.json", word_count_job("pooled", 3, 8).dump());
    write_text(dir / "token", "fleet-token");
    std::filesystem::create_directories(dir / "home");
    std::vector<std::unique_ptr<vesko::testing::TestWorker>> http;
    for (const char* name : {"h1", "h2"}) {
        http.push_back(std::make_unique<vesko::testing::TestWorker>(
            Json{{"exec", {kVesko, "--worker-exec", "--run-mode", "everything"}},
                 {"env", {{"HOME", (dir / "home").string()}}},
                 {"cwd", dir.str()},
                 {"token_file", (dir / "token").string()}},
            dir / name));
    }
    // Only HTTP nodes, with two slots each, so every task of the job goes through the pooled
    // transport.
    Json fleet = {{"name", "pooled"},
                  {"nodes",
                   {{{"id", "h1"}, {"transport", "http"}, {"address", http[0]->address()}, {"max_parallel", 2}},
                    {{"id", "h2"}, {"transport", "http"}, {"address", http[1]->address()}, {"max_parallel", 2}}}}};
    write_text(dir / "fleet.json", fleet.dump());
    write_text(dir / "creds.json", R"({"worker_token": "fleet-token"})");
    Child run;
    spawn(run, args("job.json", {"--cluster-creds", (dir / "creds.json").string(), "--cluster-asio"}), {},
          dir.path(), "pooled");
    ASSERT_EQ(run.wait(120s), 0) << run.err() << run.out();
    // Nothing on stderr names the flag, which is how a fallback warning would show.
    EXPECT_EQ(run.err().find("--cluster-asio"), std::string::npos) << run.err();
    // The transport line must come directly before the MapReduce header, with one blank line
    // between them.
    EXPECT_NE(run.out().find("(http transport: pooled Boost.Asio)\n\nMapReduce \"pooled\""), std::string::npos)
        << run.out();
    EXPECT_EQ(counts_of(run.out()), expected_counts());
    int http_tasks = 0;
    for (const auto& w : http) http_tasks += w->stats().value("tasks", 0);
    // At least the 8 map tasks, whichever of the two workers ran them.
    EXPECT_GE(http_tasks, 8);
}

// The health probe says which HTTP transport it uses, and when that one
// does not verify TLS peers.
TEST_F(ClusterCli, TheAsyncTransportIsNamedWithItsVerification) {
    struct Row {
        const char* flag;
        const char* line;
    };
    for (const Row& row : {Row{"--cluster-asio", "(http transport: pooled Boost.Asio)\n"},
                           Row{"--cluster-asio-insecure", "(http transport: pooled Boost.Asio, TLS verify OFF)\n"}}) {
        SCOPED_TRACE(row.flag);
        Child run;
        spawn(run, {"--root", dir.str(), "--cluster", (dir / "fleet.json").string(), "--cluster-status", row.flag}, {},
              dir.path(), "status");
        ASSERT_EQ(run.wait(60s), 0) << run.err() << run.out();
        // The transport line must follow the probe heading directly and come before the first
        // node's line.
        EXPECT_NE(run.out().find(std::string("\nProbing node health...\n") + row.line + "  - n1           online\n"),
                  std::string::npos)
            << run.out();
    }
}

// PATH with the fixture's ssh and scp first.
std::string shim_path(const vesko::testing::SshdFixture& sshd) {
    // Used by the later tests in place of the inline PATH building of the earlier ones.
    return sshd.shim_dir().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
}

// Ends, when it goes, every process whose command line holds `needle` (a
// worker a test started on a node, found by its installed path).
struct EndProcessesOf {
    std::string needle;
    ~EndProcessesOf() {
        // Each numeric folder in /proc is a process; cmdline holds its arguments, and `needle` is
        // matched as a substring.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // SIGKILL, so a worker that ignores gentler signals still ends when the test finishes.
            if (read_text(entry.path() / "cmdline").find(needle) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
        }
    }
};

// Every process command line that holds `needle`, sampled until `stop`.
struct ArgvWatch {
    std::atomic<bool> stop{false};
    std::atomic<int> hits{0};
    std::thread thread;
    explicit ArgvWatch(std::string needle) {
        // needle is copied into the thread, which polls until stop is set and counts every process
        // line that holds it.
        thread = std::thread([this, needle] {
            while (!stop) {
                for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                    const std::string name = entry.path().filename().string();
                    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                    if (read_text(entry.path() / "cmdline").find(needle) != std::string::npos) ++hits;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // stop is set before the join, so the loop ends and the thread never outlives the object whose
    // fields it uses.
    ~ArgvWatch() {
        stop = true;
        thread.join();
    }
};

// --cluster-up over ssh to a non-root login: probe, plan (nohup in the
// login's home), copy the test worker as --worker-bin, store the token,
// start; then --cluster runs a word count on the worker it brought up.
TEST_F(ClusterCli, BringUpOverSshThenRunJobsOnTheNewWorker) {
    vesko::testing::SshdFixture sshd;
    ASSERT_TRUE(sshd.ready());
    // The worker runs tasks with `vesko_agent --worker-exec`; shell steps need
    // a run mode that allows them.
    sshd.install_remote_program(kVesko, "vesko_real");
    // The wrapper adds --run-mode everything to each call of the real binary, so the worker's
    // shell steps are allowed.
    write_text(dir / "vesko_agent", "#!/bin/sh\nexec " + (sshd.remote_bin() / "vesko_real").string() +
                                        " --run-mode everything \"$@\"\n");
    sshd.install_remote_program(dir / "vesko_agent", "vesko_agent");
    for (const char* script : {"wc_map.py", "wc_reduce.py"})
        std::filesystem::copy_file(kFixtures + script, sshd.remote_bin() / script,
                                   std::filesystem::copy_options::overwrite_existing);
    // A port picked as free for the new worker, checked with port_open once the worker has
    // started.
    const int port = vesko::testing::free_port();
    const std::string token = "bring-up-token-4711";
    // One ssh node and one local node; the local one is expected to be skipped and marked
    // cordoned.
    write_text(dir / "up.json", Json{{"name", "up"},
                                     {"nodes",
                                      {{{"id", "gpu-1"}, {"transport", "ssh"}, {"address", "node1"}},
                                       {{"id", "laptop"}, {"transport", "local"}}}}}
                                    .dump());
    const std::string path = sshd.shim_dir().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    const std::string worker_bin = vesko::testing::cluster_worker_script();
    const std::string home = (sshd.dir() / "home").string();

    // A dry run previews and touches nothing.
    Child dry;
    spawn(dry, {"--root", dir.str(), "--cluster-up", (dir / "up.json").string(), "--dry-run"}, {"PATH=" + path},
          dir.path(), "dry");
    ASSERT_EQ(dry.wait(60s), 0) << dry.err();
    // The dry run prints the install steps: 8 lines of them, but nothing is copied or written.
    EXPECT_EQ(count_lines(dry.out(), "      install: "), 8) << dry.out();
    EXPECT_FALSE(std::filesystem::exists(dir / ".vesko/cluster.json"));
    EXPECT_FALSE(std::filesystem::exists(home + "/.vesko"));
    // Not even an ssh login is made during the dry run.
    EXPECT_EQ(count_lines(sshd.log(), "Accepted publickey"), 0);

    Child up;
    {
        // The watch runs for the whole bring-up, so any process that held the token on its command
        // line during that time is counted.
        ArgvWatch watch(token);
        spawn(up, {"--root", dir.str(), "--cluster-up", (dir / "up.json").string(), "--worker-bin", worker_bin,
                   "--worker-port", std::to_string(port)},
              {"PATH=" + path, "VESKO_WORKER_TOKEN=" + token}, dir.path(), "up");
        ASSERT_EQ(up.wait(120s), 0) << up.err() << up.out();
        EXPECT_EQ(watch.hits.load(), 0) << "the token showed on a command line";
    }
    const std::string out = up.out();
    EXPECT_NE(out.find("  - gpu-1        node1  [os=linux "), std::string::npos) << out;
    EXPECT_NE(out.find("user nohup (background)"), std::string::npos) << out;
    EXPECT_NE(out.find("    up \xe2\x86\x92 worker endpoint node1:" + std::to_string(port) + "\n"), std::string::npos) << out;
    // One node up and the local node skipped, with one ready node.
    EXPECT_NE(out.find("Deploy summary: 1 up, 0 failed, 1 skipped.  (ready=1)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(token), std::string::npos);
    EXPECT_EQ(up.err().find(token), std::string::npos);

    // The worker runs as the ssh login, with the token from its owner-only file.
    const std::string env_file = home + "/.vesko/worker.env";
    // The env file lives in the ssh login's home, so its mode and owner are checked with stat
    // there.
    struct stat st {};
    ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The owner must be the ssh test user: the worker runs as that login, not as root.
    EXPECT_EQ(st.st_uid, ::getpwnam(vesko::testing::kSshTestUser)->pw_uid);
    const std::string managed = read_text(dir / ".vesko/cluster.json");
    EXPECT_EQ(managed.find(token), std::string::npos);
    Json document = Json::parse(managed);
    // Node order follows up.json: gpu-1 first, the local laptop second.
    EXPECT_EQ(document["managed_nodes"][0]["state"], "ready");
    EXPECT_EQ(document["managed_nodes"][1]["state"], "cordoned");
    EXPECT_TRUE(document["managed_nodes"][0]["caps"]["probed"].get<bool>());
    std::error_code ec;
    // The local state file is owner-only, and the find above shows it holds no token either.
    EXPECT_TRUE(vesko::secure_file::is_owner_only(dir / ".vesko/cluster.json", ec));
    // On a time-out the worker's own log is printed to show why it never opened the port.
    ASSERT_TRUE(wait_for([&] { return vesko::testing::port_open(port); }, 20s)) << read_text(home + "/.vesko/worker.log");

    // Jobs on the node it brought up.
    write_text(dir / "http.json", Json{{"name", "up-http"},
                                       {"nodes", {{{"id", "gpu-1"}, {"transport", "http"},
                                                   {"address", "http://127.0.0.1:" + std::to_string(port)},
                                                   {"max_parallel", 2}}}}}
                                      .dump());
    Json job = word_count_job("upjob", 2, 4);
    job["map_name"] = "/usr/bin/python3 " + (sshd.remote_bin() / "wc_map.py").string();
    job["reduce_name"] = "/usr/bin/python3 " + (sshd.remote_bin() / "wc_reduce.py").string();
    write_text(dir / "job.json", job.dump());
    Child run;
    spawn(run, {"--root", dir.str(), "--run-mode", "everything", "--cluster", (dir / "http.json").string(),
                "--mapreduce", (dir / "job.json").string()},
          {"VESKO_WORKER_TOKEN=" + token}, dir.path(), "run");
    EXPECT_EQ(run.wait(120s), 0) << run.err() << run.out();
    EXPECT_EQ(counts_of(run.out()), expected_counts());
    Child refused;
    spawn(refused, {"--root", dir.str(), "--run-mode", "everything", "--cluster", (dir / "http.json").string(),
                    "--mapreduce", (dir / "job.json").string()},
          {"VESKO_WORKER_TOKEN=wrong"}, dir.path(), "refused");
    EXPECT_NE(refused.wait(120s), 0) << refused.out();

    // End the worker this test started (found by its installed path).
    EndProcessesOf{home + "/.vesko/vesko_agent"};
}

// With a token, the start step loads the env file and backgrounds only the
// worker, its streams away from ssh's: ssh returns at once and the node is
// up while the worker goes on serving, whether the login shell is sh or
// bash (bash kept a backgrounded list waiting on the worker, so the step ran
// into its time limit).
TEST_F(ClusterCli, BringUpWithATokenReturnsWhileTheWorkerServesUnderEveryLoginShell) {
    // Each login shell gets a fresh sshd fixture, home and port.
    for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
        SCOPED_TRACE(shell);
        vesko::testing::SshdFixture sshd(shell);
        ASSERT_TRUE(sshd.ready());
        const std::string home = (sshd.dir() / "home").string();
        // Declared before the first ASSERT, so its destructor kills the worker even when an ASSERT
        // returns early from this pass.
        EndProcessesOf end_worker{home + "/.vesko/vesko_agent"};
        const int port = vesko::testing::free_port();
        write_text(dir / "up.json", Json{{"name", "up"}, {"nodes", {{{"id", "gpu-1"}, {"transport", "ssh"},
                                                                      {"address", "node1"}}}}}
                                        .dump());
        const std::string path = shim_path(sshd);
        Child up;
        spawn(up, {"--root", dir.str(), "--cluster-up", (dir / "up.json").string(), "--worker-bin",
                   vesko::testing::cluster_worker_script(), "--worker-port", std::to_string(port)},
              {"PATH=" + path, "VESKO_WORKER_TOKEN=shell-token"}, dir.path(), "up");
        // A start step that kept ssh waiting on the worker would run past this limit instead of
        // returning.
        ASSERT_EQ(up.wait(60s), 0) << up.err() << up.out();
        // With a single node there is nothing to skip, so the summary reads 0 skipped.
        EXPECT_NE(up.out().find("Deploy summary: 1 up, 0 failed, 0 skipped.  (ready=1)\n"), std::string::npos)
            << up.out() << up.err();
        EXPECT_EQ(Json::parse(read_text(dir / ".vesko/cluster.json"))["managed_nodes"][0]["state"], "ready");
        ASSERT_TRUE(wait_for([&] { return vesko::testing::port_open(port); }, 20s))
            << read_text(home + "/.vesko/worker.log");
        // The worker got the token from its env file.
        const auto refused = vesko::testing::raw_http(
            static_cast<std::uint16_t>(port),
            vesko::testing::http_request("GET", "/health", {{"Host", "127.0.0.1"}, {"Connection", "close"}}, ""), 10000);
        EXPECT_EQ(refused.status, 401);
        // The same request with the bearer token from the creds gets 200, which shows the token
        // came from the env file.
        const auto allowed = vesko::testing::raw_http(
            static_cast<std::uint16_t>(port),
            vesko::testing::http_request("GET", "/health", {{"Host", "127.0.0.1"}, {"Authorization", "Bearer shell-token"},
                                                            {"Connection", "close"}},
                                         ""),
            10000);
        EXPECT_EQ(allowed.status, 200);
    }
}

// The bootstrap script of --cluster-deploy, run against a node: the worker
// binary, unit and env file each reach the node in a private folder made for
// that one copy (owner-only, never a fixed name in /tmp) that is gone after
// the run, also when installing fails, whether the login shell is sh or
// bash. `sudo` on the node is a stand-in that records what it installs from.
TEST_F(ClusterCli, TheBootstrapScriptStagesEachFileInAPrivateFolderItRemoves) {
    for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
        SCOPED_TRACE(shell);
        vesko::testing::SshdFixture sshd(shell);
        ASSERT_TRUE(sshd.ready());
        const std::filesystem::path work = sshd.work_dir();
        const std::string log = (work / "sudo.log").string();
        const std::string copies = (work / "installed").string();
        const std::string fail_mark = (work / "fail-env-install").string();
        using vesko::testing::sh_quote;
        // The fake sudo logs every call and acts only on install: the argument right after "--" is
        // the source and the last one the target; it records the source's folder with that
        // folder's mode and owner and the file's mode, keeps a copy under the target's name, and
        // fails for a .env target once the fail mark exists.
        write_text(dir / "sudo",
                   "#!/bin/sh\n"
                   "{ printf 'sudo'; printf ' %s' \"$@\"; echo; } >> " + sh_quote(log) + "\n"
                   "[ \"$1\" = install ] || exit 0\n"
                   "src=; seen=\n"
                   "for a; do target=$a; if [ -n \"$seen\" ] && [ -z \"$src\" ]; then src=$a; fi; "
                   "[ \"$a\" = -- ] && seen=1; done\n"
                   "[ -n \"$src\" ] || exit 0\n"
                   "d=$(dirname \"$src\")\n"
                   "echo \"staged $d $(stat -c '%a %U' \"$d\") $(stat -c '%a' \"$src\")\" >> " +
                       sh_quote(log) + "\n"
                   "mkdir -p " + sh_quote(copies) + " && cp \"$src\" " + sh_quote(copies) + "/\"$(basename \"$target\")\"\n"
                   "if [ -e " + sh_quote(fail_mark) + " ] && [ \"${target%.env}\" != \"$target\" ]; then exit 1; fi\n");
        sshd.install_remote_program(dir / "sudo", "sudo");
        // Bytes with an embedded NUL; sizeof minus 1 keeps that NUL and drops only the terminating
        // one, so the file holds exactly these bytes for the equality check below.
        const char binary[] = "\x7f" "ELF worker bytes\0\n\xff";
        write_text(dir / "worker-binary", std::string(binary, sizeof binary - 1));

        Json fleet = {{"name", "boot"},
                      {"nodes", {{{"id", "n1"}, {"transport", "ssh"}, {"address", "node1"},
                                  {"workdir", (work / "w").string()}}}}};
        write_text(dir / "boot.json", fleet.dump());
        write_text(dir / "creds.json", R"({"worker_token": "boot-token"})");
        const std::string out_dir = (dir / "out").string();
        Child deploy;
        // --cluster-deploy writes its manifests into out_dir, among them bootstrap-ssh.sh and
        // systemd/n1.service, which are read below.
        spawn(deploy, {"--root", dir.str(), "--cluster", (dir / "boot.json").string(), "--cluster-creds",
                       (dir / "creds.json").string(), "--cluster-deploy", out_dir},
              {}, dir.path(), "deploy");
        ASSERT_EQ(deploy.wait(60s), 0) << deploy.err() << deploy.out();
        EXPECT_NE(deploy.out().find("\nDeploy manifests \xe2\x86\x92 " + out_dir + "\n  wrote "), std::string::npos)
            << deploy.out();
        const std::string script = read_text(dir / "out/bootstrap-ssh.sh");
        // The script must not use the fixed /tmp name as a staging path.
        EXPECT_EQ(script.find("/tmp/qeb-worker"), std::string::npos) << script;

        const std::string path = shim_path(sshd);
        auto run_script = [&] {
            // The script runs under bash with a 120 s limit, the shim first on PATH, and
            // WORKER_BIN naming the binary to ship.
            return vesko::testing::run_command("PATH=" + sh_quote(path) + " WORKER_BIN=" +
                                               sh_quote((dir / "worker-binary").string()) + " timeout 120 bash " +
                                               sh_quote(out_dir + "/bootstrap-ssh.sh") + " 2>&1");
        };
        // The folders each run staged in, with their mode and owner and the mode
        // of the file in them.
        auto staged = [&] {
            // Each "staged" line becomes four fields: folder, folder mode, folder owner and file
            // mode.
            std::vector<std::vector<std::string>> rows;
            std::istringstream in(read_text(log));
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("staged ", 0) != 0) continue;
                std::istringstream words(line.substr(7));
                std::vector<std::string> row;
                for (std::string w; words >> w;) row.push_back(w);
                rows.push_back(row);
            }
            return rows;
        };
        const std::string user = sshd.user();
        // Each copy must have its own folder, mode 700 and owned by the login, with the file in it
        // at 600, and every one of those folders must be gone afterwards.
        auto check_private_and_gone = [&](std::size_t expected) {
            const auto rows = staged();
            ASSERT_EQ(rows.size(), expected) << read_text(log);
            std::set<std::string> folders;
            for (const auto& row : rows) {
                ASSERT_EQ(row.size(), 4u);
                folders.insert(row[0]);
                EXPECT_NE(row[0], "/tmp");
                EXPECT_EQ(row[1], "700") << row[0];
                EXPECT_EQ(row[2], user) << row[0];
                EXPECT_EQ(row[3], "600") << row[0];
                EXPECT_FALSE(std::filesystem::exists(row[0])) << row[0] << " was left behind";
            }
            // Distinct folders equal to the row count means no two copies shared a staging folder.
            EXPECT_EQ(folders.size(), expected) << "each copy gets a folder of its own";
            for (const char* fixed : {"/tmp/qeb-worker-n1.service", "/tmp/qeb-worker-n1.env"})
                EXPECT_FALSE(std::filesystem::exists(fixed)) << fixed;
        };

        const auto done = run_script();
        ASSERT_EQ(done.status, 0) << done.out << read_text(log);
        // Three copies were staged: the worker binary, the unit file and the env file.
        check_private_and_gone(3);
        EXPECT_EQ(read_text(copies + "/vesko_agent"), read_text(dir / "worker-binary"));
        EXPECT_EQ(read_text(copies + "/qeb-worker-n1.service"), read_text(dir / "out/systemd/n1.service"));
        // The env file carries the token from creds.json in VESKO_WORKER_TOKEN form.
        EXPECT_EQ(read_text(copies + "/qeb-worker-n1.env"), "VESKO_WORKER_TOKEN=boot-token\n");
        const std::string commands = read_text(log);
        EXPECT_NE(commands.find(" /usr/local/bin/vesko_agent\n"), std::string::npos) << commands;
        EXPECT_NE(commands.find(" /etc/vesko/qeb-worker-n1.env\n"), std::string::npos) << commands;
        // The unit is enabled and started only after all three installs.
        EXPECT_NE(commands.find("sudo systemctl enable --now qeb-worker-n1\n"), std::string::npos) << commands;

        // A failed install stops the script; its staging folder goes all the same.
        std::filesystem::remove(log);
        write_text(fail_mark, "");
        const auto failed = run_script();
        EXPECT_NE(failed.status, 0) << failed.out;
        // Still three rows, because the fake sudo logs the env file's staging before it fails, and
        // that folder must be gone as well.
        check_private_and_gone(3);
        // No systemctl call shows the script stopped at the failed install.
        EXPECT_EQ(read_text(log).find("systemctl"), std::string::npos);
    }
}

}  // namespace
}  // namespace vesko::cluster
