/*
 * Exercises run_cluster_command end to end against a fresh temp project folder: printing the fleet
 * inventory and rejecting bad fleet files, keeping the cordon list under .vesko (including cordons
 * made at the same moment), probing node health, and running MapReduce word-count jobs whose
 * counts are checked against a shell pipeline. The fixture writes a two-node fleet and installs a
 * prepare_run hook whose shell gate allows every command. run() calls the command with fresh
 * output streams and captures exit code, stdout and stderr. Tests change options and hooks between
 * calls, and each call reads them as they stand.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "cluster/command.hpp"
#include "diagnostics/span.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::cluster {
namespace {

using vesko::testing::read_text;
using vesko::testing::write_text;

// Result of one command run; code starts at -1 so a run that never stored its code cannot pass a
// check for 0 or 1.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

struct CommandFixture : ::testing::Test {
    vesko::testing::TempDir dir;
    CommandOptions options;
    CommandHooks hooks;

    void SetUp() override {
        options.root = dir.str();
        options.fleet_path = (dir / "fleet.json").string();
        // The expected total capacity of 8 matches the sum of weight times max_parallel: 1×2 for
        // n1 plus 2×3 for n2.
        write_text(dir / "fleet.json", R"({"name":"lab","nodes":[
            {"id":"n1","transport":"local","max_parallel":2,"labels":["cpu","fast"]},
            {"id":"n2","transport":"local","address":"box","max_parallel":3,"weight":2,"sandbox_profile":"build"}]})");
        // The gate returns a verdict with allowed set and no denial, so map and reduce shell
        // commands run; returning 0 lets the run go on, while FailedTasksAndRefusedCommandsExitOne
        // shows that a non-zero return becomes the exit code.
        hooks.prepare_run = [](RunSetup& setup) {
            setup.shell_gate = [](const std::string&, const std::string&) {
                ShellVerdict v;
                v.allowed = true;
                return v;
            };
            return 0;
        };
    }
    Outcome run() {
        std::ostringstream out, err;
        Outcome o;
        o.code = run_cluster_command(options, hooks, out, err);
        o.out = out.str();
        o.err = err.str();
        return o;
    }
};

TEST_F(CommandFixture, InventoryAndFleetErrors) {
    auto ok = run();
    EXPECT_EQ(ok.code, 0) << ok.err;
    // The expected text shows the defaults: n1 has no address and prints "(local)", has no
    // sandbox_profile and shows restricted-build, and n2 has no labels and shows an empty list.
    EXPECT_EQ(ok.out,
              "Fleet \"lab\": 2 node(s), total capacity 8\n"
              "  - n1           local  (local)                  w=1 x2  labels=[cpu,fast]  sandbox=restricted-build\n"
              "  - n2           local  box                      w=2 x3  labels=[]  sandbox=build\n");

    struct Row {
        const char* name;
        const char* fleet;  // null: no file
        std::string err_prefix;
    };
    // A label of the wrong type fails while the JSON is read, not during validation, whereas an
    // empty node list parses and then fails validation with the whole message fixed.
    const Row rows[] = {
        {"missing file", nullptr, "vesko: cannot open fleet file: "},
        {"not JSON", "{nope", "vesko: bad fleet JSON: "},
        {"wrongly typed label", R"({"nodes":[{"id":"a","labels":[1]}]})", "vesko: bad fleet JSON: "},
        {"no nodes", R"({"nodes":[]})", "vesko: invalid fleet: fleet has no nodes\n"},
    };
    for (const auto& row : rows) {
        // The previous row's file is removed first so that the null row really has no fleet file.
        std::filesystem::remove(dir / "fleet.json");
        if (row.fleet) write_text(dir / "fleet.json", row.fleet);
        auto o = run();
        EXPECT_EQ(o.code, 1) << row.name;
        // Only the prefix is fixed; the text after it is not checked.
        EXPECT_EQ(o.err.substr(0, row.err_prefix.size()), row.err_prefix) << row.name << ": " << o.err;
        EXPECT_EQ(o.out, "") << row.name;
    }
}

TEST_F(CommandFixture, CordonListLivesInTheProjectFolder) {
    const auto file = dir / ".vesko" / "cluster_cordon.json";
    // An object instead of a list is read as an empty list, so the first cordon replaces it with a
    // one-element array.
    write_text(file, R"({"not":"a list"})");  // read as empty, replaced on change

    // A node that is not in the fleet is still cordoned and saved; it only produces a warning and
    // exit code 0.
    options.cordon = "ghost";
    auto o = run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "vesko: warning: 'ghost' not in fleet\n");
    EXPECT_NE(o.out.find("Cordoned 'ghost' — no new work will schedule there.\nCordoned nodes (1): ghost\n"),
              std::string::npos);
    EXPECT_EQ(read_text(file), "[\n  \"ghost\"\n]");

    // Cordon and uncordon are both applied in one run, leaving only n1 in the list.
    options.cordon = "n1";
    options.uncordon = "ghost";
    o = run();
    EXPECT_NE(o.out.find("Uncordoned 'ghost'.\nCordoned nodes (1): n1\n"), std::string::npos);

    options.cordon.clear();
    options.uncordon = "n1";
    o = run();
    EXPECT_NE(o.out.find("Cordoned nodes (0):\n"), std::string::npos);
    EXPECT_EQ(read_text(file), "[]");

    options.uncordon.clear();
    options.list_cordons = true;
    // The non-string entry 7 is skipped, so the count is 1.
    write_text(file, R"(["n2", 7])");
    o = run();
    EXPECT_NE(o.out.find("Cordoned nodes (1): n2\n"), std::string::npos);
    EXPECT_EQ(read_text(file), R"(["n2", 7])");  // listing writes nothing
}

// Runs that cordon nodes at the same moment each read the list, add their
// node and write it back: one at a time, so every cordon holds.
TEST_F(CommandFixture, CordonsMadeAtTheSameMomentAreAllKept) {
    // Names n0 to n15 are all distinct, and most are not in the fleet, so every run succeeds with
    // a warning; a lost read-modify-write would leave fewer than 16 entries in the saved list.
    constexpr int kRuns = 16;
    std::vector<std::thread> runs;
    std::vector<Outcome> outcomes(kRuns);
    for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&, i] {
            // Each thread copies the options so that the cordon fields do not race, while hooks is
            // shared by reference.
            CommandOptions mine = options;
            mine.cordon = "n" + std::to_string(i);
            std::ostringstream out, err;
            outcomes[static_cast<std::size_t>(i)].code = run_cluster_command(mine, hooks, out, err);
        });
    }
    for (auto& t : runs) t.join();
    for (const auto& o : outcomes) EXPECT_EQ(o.code, 0);
    const Json saved = Json::parse(read_text(dir / ".vesko" / "cluster_cordon.json"));
    EXPECT_EQ(saved.size(), static_cast<std::size_t>(kRuns)) << saved.dump();
}

TEST_F(CommandFixture, ACordonThatCannotBeSavedIsAnError) {
    // A plain file named .vesko blocks creation of the folder, so saving the cordon list fails.
    write_text(dir / ".vesko", "a file where the folder should be");
    options.cordon = "n1";
    auto o = run();
    EXPECT_EQ(o.code, 1);
    // rfind from position 0 returning 0 is a starts-with check.
    EXPECT_EQ(o.err.rfind("vesko: cannot write cordon file ", 0), 0u) << o.err;
    EXPECT_EQ(o.out.find("Cordoned 'n1'"), std::string::npos);
}

TEST_F(CommandFixture, StatusProbesEveryNodeInFleetOrder) {
    // The http node points at port 9 on loopback and is expected to be reported offline; the
    // output keeps the order of the fleet file.
    write_text(dir / "fleet.json", R"({"nodes":[{"id":"l"},{"id":"h","transport":"http","address":"http://127.0.0.1:9"}]})");
    options.status = true;
    options.cordon = "l";  // cordoned nodes are probed too
    auto o = run();
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("\nProbing node health...\n  - l            online\n  - h            offline\n"),
              std::string::npos)
        << o.out;
}

// The job and its oracle: word count over a real text, each split a run of
// lines, checked against `tr | sort | uniq -c`.
struct WordCount {
    std::string text_path = "/usr/share/common-licenses/GPL-3";
    std::string expected;  // "word count" lines, sorted by word

    WordCount() {
        auto oracle = vesko::testing::run_command(
            "tr -s '[:space:]' '\\n' < " + text_path + " | sed '/^$/d' | LC_ALL=C sort | uniq -c | awk '{print $2\" \"$1}'");
        expected = oracle.out;
    }

    Json job(const std::string& name, int reducers, int splits) const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(text_path));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        Json chunks = Json::array();
        // per is the ceiling of lines/splits: 10 lines with 3 splits give per=4 and chunks of 4, 4
        // and 2; 10 lines with 6 splits give per=2 and only 5 chunks.
        const std::size_t per = (lines.size() + splits - 1) / splits;
        for (std::size_t i = 0; i < lines.size(); i += per) {
            std::string chunk;
            // getline strips the newline, so it is added back to every line in the chunk.
            for (std::size_t k = i; k < std::min(lines.size(), i + per); ++k) chunk += lines[k] + "\n";
            chunks.push_back(chunk);
        }
        const std::string fixtures = std::string(VESKO_TEST_SOURCE_DIR) + "/tests/cluster/fixtures/";
        return {{"name", name}, {"splits", chunks}, {"map_kind", "shell"},
                {"map_name", "/usr/bin/python3 " + fixtures + "wc_map.py"}, {"reduce_kind", "shell"},
                {"reduce_name", "/usr/bin/python3 " + fixtures + "wc_reduce.py"}, {"num_reducers", reducers}};
    }

    // The printed output array as "word count" lines.
    static std::string counts_of(const std::string& stdout_text) {
        // The output array is printed with "[" and "]" on lines of their own; the substring starts
        // at "[" and runs through "]" and the newline after it.
        auto start = stdout_text.find("\n[\n");
        auto end = stdout_text.find("\n]\n", start);
        // A marker string instead of an exception, so a missing array shows up as a plain mismatch
        // against expected.
        if (start == std::string::npos || end == std::string::npos) return "<no output array>";
        Json output = Json::parse(stdout_text.substr(start + 1, end - start + 2));
        std::string lines;
        for (const auto& pair : output) lines += pair["key"].get<std::string>() + " " + std::to_string(pair["value"].get<int>()) + "\n";
        return lines;
    }
};

TEST_F(CommandFixture, WordCountOverLocalNodesWithMetrics) {
    // The map and reduce fixtures are run through this interpreter.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3")) << "/usr/bin/python3 is needed (scripts/setup.sh installs python3)";
    WordCount wc;
    ASSERT_FALSE(wc.expected.empty());
    write_text(dir / "job.json", wc.job("gpl", 3, 6).dump());
    options.mapreduce = (dir / "job.json").string();
    options.obs_metrics = true;
    {
        // The registry is process-wide: series from earlier tests in this
        // binary (their failed tasks) would raise the error rate.
        auto& registry = trace::MetricRegistry::instance();
        // The registry's own mutex is held while its series are cleared.
        std::lock_guard lock(registry.mutex);
        registry.counters.clear();
        registry.histograms.clear();
    }
    auto o = run();
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("\nMapReduce \"gpl\": 6 split(s) → 3 reducer(s)\n  map:    6 ok, 0 failed → "),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("  reduce: 3 ok, 0 failed → "), std::string::npos);
    EXPECT_EQ(WordCount::counts_of(o.out), wc.expected);
    EXPECT_NE(o.out.find("\n[obs] metrics: {\n  \"counters\": {"), std::string::npos);
    EXPECT_NE(o.out.find("\"cluster.exec.tasks{ok}\": "), std::string::npos);
    // Every task succeeded, so no error-rate alert may appear. Latency alerts
    // depend on how busy the machine is (python start-up under load), so the
    // report may hold those instead of "no alerts".
    const bool no_alerts = o.out.find("[obs] no alerts\n") != std::string::npos;
    // "Only latency" means some alert line is present but none mentions an error rate.
    const bool only_latency = o.out.find("[obs][") != std::string::npos &&
                              o.out.find(" error rate ") == std::string::npos;
    EXPECT_TRUE(no_alerts || only_latency) << o.out;
}

TEST_F(CommandFixture, FailedTasksAndRefusedCommandsExitOne) {
    struct Row {
        const char* name;
        bool deny;
        std::string reduce_name;
        std::string expected_err;
    };
    // "exit 4" replaces the reducer with a command that fails, while the denying gate refuses the
    // first map command, whose text begins with the python3 path.
    const Row rows[] = {
        {"reducer exits non-zero", false, "exit 4", "vesko: task j/reduce/0 failed: exit 4: "},
        {"permission gate refuses", true, "", "vesko: task j/map/0 failed: denied: /usr/bin/python3"},
    };
    for (const auto& row : rows) {
        WordCount wc;
        Json job = wc.job("j", 1, 2);
        if (!row.reduce_name.empty()) job["reduce_name"] = row.reduce_name;
        // A single attempt keeps failures from being retried, so the error is reported.
        job["max_attempts"] = 1;
        write_text(dir / "job.json", job.dump());
        options.mapreduce = (dir / "job.json").string();
        // The denying hook stays installed after this row, which is why the deny row comes last.
        if (row.deny) {
            hooks.prepare_run = [](RunSetup& setup) {
                setup.shell_gate = [](const std::string& command, const std::string&) {
                    ShellVerdict v;
                    v.denial = "denied: " + command;
                    return v;
                };
                return 0;
            };
        }
        auto o = run();
        EXPECT_EQ(o.code, 1) << row.name;
        EXPECT_NE(o.err.find(row.expected_err), std::string::npos) << row.name << ": " << o.err;
        // The per-phase report is still printed when tasks fail.
        EXPECT_NE(o.out.find("  reduce: "), std::string::npos) << row.name;  // the report is printed in full
    }

    // A non-zero return from prepare_run becomes the command's exit code unchanged.
    hooks.prepare_run = [](RunSetup&) { return 78; };
    EXPECT_EQ(run().code, 78);
}

TEST_F(CommandFixture, JobFileErrors) {
    struct Row {
        const char* name;
        const char* job;
        std::string err_prefix;
    };
    // A string num_reducers is a JSON type error, whereas a job that has splits but no map_name
    // parses and then fails validation.
    const Row rows[] = {
        {"missing", nullptr, "vesko: cannot open job file: "},
        {"not JSON", "[", "vesko: bad job JSON: "},
        {"string reducer count", R"({"splits":[1],"num_reducers":"2"})", "vesko: bad job JSON: "},
        {"invalid", R"({"splits":[1]})", "vesko: invalid job: map_name is empty\n"},
    };
    options.mapreduce = (dir / "job.json").string();
    for (const auto& row : rows) {
        std::filesystem::remove(dir / "job.json");
        if (row.job) write_text(dir / "job.json", row.job);
        auto o = run();
        EXPECT_EQ(o.code, 1) << row.name;
        EXPECT_EQ(o.err.substr(0, row.err_prefix.size()), row.err_prefix) << row.name << ": " << o.err;
    }
}

}  // namespace
}  // namespace vesko::cluster
