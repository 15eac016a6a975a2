/*
 * Tests the map-reduce layer: reading and validating a job, turning it into map tasks, grouping
 * map output pairs into reducer partitions and reduce tasks, the resume store that checkpoints map
 * and reduce output between runs, and the local shell phase runner. ResumeFixture drives whole
 * jobs through an Executor backed by WordCountNodes, an in-process transport that counts words and
 * sums groups. Tests can make chosen splits or partitions fail and then count how many tasks a
 * second run repeats. Each run opens a fresh KvResumeStore over the same directory, so checkpoints
 * carry over only through the kv store on disk.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "cluster/mapreduce.hpp"
#include "cluster/mr_store.hpp"
#include "kv/store.hpp"
#include "temp_dir.hpp"

namespace vesko::cluster::mapreduce {
namespace {

// Each row changes one member of a passing base job and expects the first message validate
// returns; an empty string means the job passes. The rows fix an order: splits are checked before
// anything else, and map_name before the kinds and reduce_name, since the "map name" row lacks
// those too.
TEST(MapReduceJob, ValidationAndReading) {
    struct Row {
        const char* name;
        Json job;
        std::string error;
    };
    const Json base = {{"splits", {"a"}}, {"map_kind", "shell"}, {"map_name", "m"},
                       {"reduce_kind", "shell"}, {"reduce_name", "r"}};
    // Copies base and overrides a single key, so each row differs from a passing job in exactly
    // that key.
    auto with = [&](const char* key, Json value) {
        Json j = base;
        j[key] = std::move(value);
        return j;
    };
    const Row rows[] = {
        {"usable", base, ""},
        {"no splits member", Json{{"map_name", "m"}}, "no input splits"},
        {"splits not an array", with("splits", "abc"), "no input splits"},
        {"zero reducers", with("num_reducers", 0), "num_reducers must be >= 1"},
        {"kinds are case-sensitive", with("map_kind", "Tool"), "unknown map_kind: Tool"},
        {"unknown reduce kind", with("reduce_kind", "x"), "unknown reduce_kind: x"},
        {"map name tested first", Json{{"splits", {1}}}, "map_name is empty"},
        {"reduce name", with("reduce_name", ""), "reduce_name is empty"},
        {"attempts", with("max_attempts", 0), "max_attempts must be >= 1"},
    };
    for (const auto& row : rows) EXPECT_EQ(validate(job_from_json(row.job)), row.error) << row.name;

    // A wrongly typed num_reducers, a non-string label, or a document that is not an object makes
    // job_from_json throw instead of falling back to a default.
    EXPECT_THROW(job_from_json(with("num_reducers", "4")), Json::type_error);
    EXPECT_THROW(job_from_json(with("map_labels", Json::array({1}))), Json::type_error);
    EXPECT_THROW(job_from_json(Json::array()), Json::type_error);
    // A fractional reducer count is truncated: 2.9 reads as 2.
    EXPECT_EQ(job_from_json(with("num_reducers", 2.9)).num_reducers, 2);
    // A map_extra that is not an object still reads back as an object; the string is not kept.
    EXPECT_TRUE(job_from_json(with("map_extra", "x")).map_extra.is_object());
}

// build_map_tasks makes one task per split, with id "<name>/map/<index>".
TEST(MapReduceJob, TasksPartitionsAndPairs) {
    JobSpec job = job_from_json({{"name", "wc"}, {"splits", {"x", {{"k", 1}}}}, {"map_kind", "shell"},
                                 {"map_name", "mapper"}, {"reduce_kind", "tool"}, {"reduce_name", "red"},
                                 {"map_extra", {{"phase", "keep?"}, {"command", "other"}, {"extra", 1}}}});
    auto maps = build_map_tasks(job);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[1].id, "wc/map/1");
    // map_extra's keys are copied into the payload, then command, phase and index are set from the
    // job, so map_extra's own "command" and "phase" are overwritten while "extra" survives. The
    // split goes in unchanged, here as an object.
    EXPECT_EQ(maps[1].payload, (Json{{"command", "mapper"}, {"extra", 1}, {"phase", "map"}, {"index", 1},
                                     {"split", {{"k", 1}}}}));

    // Same key from two map tasks: one group, values in arrival order. A
    // partitioner outside the range sends to partition 0.
    std::vector<KeyValue> pairs = {{"b", 1}, {"a", 2}, {"b", 3}};
    // The partitioner returns n for "a" and -1 for everything else, so both keys land in partition
    // 0 and partition 1 stays empty.
    auto parts = partition_pairs(pairs, 2, [](const std::string& key, std::int32_t n) { return key == "a" ? n : -1; });
    ASSERT_EQ(parts.size(), 2u);
    // The "a" group comes first although "b" arrived first, so groups are not in first-arrival
    // order.
    ASSERT_EQ(parts[0].groups.size(), 2u);
    EXPECT_EQ(parts[0].groups[0].key, "a");
    EXPECT_EQ(parts[0].groups[1].values, (std::vector<Json>{1, 3}));
    // Reduce task ids use the partition index, the payload names reduce_name, and each group is
    // written as a {key, values} object.
    auto reduces = build_reduce_tasks(job, parts);
    ASSERT_EQ(reduces.size(), 1u);  // the empty partition gets no task
    EXPECT_EQ(reduces[0].id, "wc/reduce/0");
    EXPECT_EQ(reduces[0].payload["name"], "red");
    EXPECT_EQ(reduces[0].payload["groups"][1], (Json{{"key", "b"}, {"values", {1, 3}}}));

    // The default partitioner is XXH3-64 of the key modulo the count:
    // `printf hello | xxhsum -H3` gives 9555e8555c62dcfd.
    EXPECT_EQ(default_partition("anything", 1), 0);
    // The hash is taken modulo the count and cast to int32; with a count of 1 every key goes to
    // partition 0.
    EXPECT_EQ(default_partition("hello", 7), static_cast<std::int32_t>(0x9555e8555c62dcfdull % 7));

    struct Row {
        const char* name;
        Json output;
        std::size_t count;
    };
    // parse_pairs reads a top-level array or an object's "pairs" array; anything else gives no
    // pairs. Elements are kept only if they are objects with a string key, so in the mixed row
    // only {"key":"a"} counts: 3 is not an object, key 5 is not a string, and {"value":1} has no
    // key.
    const Row rows[] = {
        {"array", Json::parse(R"([{"key":"a","value":1},{"key":"b"}])"), 2},
        {"object with pairs", Json::parse(R"({"pairs":[{"key":"a"}]})"), 1},
        {"object without pairs", Json::parse(R"({"x":1})"), 0},
        {"string", "text", 0},
        {"null", nullptr, 0},
        {"mixed elements", Json::parse(R"([{"key":"a"},3,{"key":5},{"value":1}])"), 1},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_pairs(row.output).size(), row.count) << row.name;
    // A pair without a value is kept, with a null value.
    EXPECT_TRUE(parse_pairs(Json::parse(R"([{"key":"b"}])"))[0].value.is_null());
}

// An in-process worker for word count: a map task counts the words of its
// split, a reduce task sums each group. Reduce partitions named in
// `failing_partitions` fail; every run is counted by task id.
class WordCountNodes : public ITransport {
public:
    std::set<std::int32_t> failing_partitions;
    // Map tasks whose payload index is in this set return ok false with an empty error.
    std::set<std::size_t> failing_splits;

    // Every call is counted before anything else, so failed attempts count too. Map output comes
    // from a std::map, so pairs are ordered by word; reduce sums the integer values of each group.
    TaskResult run(const NodeSpec& node, const TaskSpec& task) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++runs_[task.id];
        }
        TaskResult r;
        r.task_id = task.id;
        r.node_id = node.id;
        const auto& p = task.payload;
        Json pairs = Json::array();
        if (p["phase"] == "map") {
            // TaskResult starts with ok false, so returning here reports a failure with no
            // message.
            if (failing_splits.count(p["index"].get<std::size_t>())) return r;
            std::map<std::string, int> counts;
            std::string word;
            // The appended space flushes the last word, and repeated spaces give empty words that
            // are skipped; "a a h h" yields a:2 and h:2.
            for (char c : p["split"].get<std::string>() + " ") {
                if (c == ' ') {
                    if (!word.empty()) ++counts[word];
                    word.clear();
                } else {
                    word.push_back(c);
                }
            }
            for (const auto& [k, v] : counts) pairs.push_back({{"key", k}, {"value", v}});
        } else {
            if (failing_partitions.count(p["partition"].get<std::int32_t>())) {
                r.error = "reducer down";
                return r;
            }
            for (const auto& g : p["groups"]) {
                int sum = 0;
                for (const auto& v : g["values"]) sum += v.get<int>();
                pairs.push_back({{"key", g["key"]}, {"value", sum}});
            }
        }
        r.ok = true;
        r.output = pairs;
        return r;
    }
    // The node always reports itself online.
    NodeHealth health(const NodeSpec& node) override { return {node.id, NodeState::online, 0, 4, 0, 0}; }
    // rfind at position 0 tests for a prefix, so runs_of("wc/map/") sums the runs of every map
    // task.
    int runs_of(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& [id, count] : runs_) {
            if (id.rfind(prefix, 0) == 0) n += count;
        }
        return n;
    }
    void reset_counts() {
        std::lock_guard<std::mutex> lock(mutex_);
        runs_.clear();
    }

private:
    // run, runs_of and reset_counts each take this lock before touching runs_.
    std::mutex mutex_;
    std::map<std::string, int> runs_;
};

JobSpec word_count_job(std::vector<Json> splits, int reducers) {
    JobSpec job;
    job.name = "wc";
    job.splits = std::move(splits);
    job.map_kind = job.reduce_kind = "tool";
    job.map_name = job.reduce_name = "count";
    job.num_reducers = reducers;
    // One attempt means a failing split or partition is not retried within a run and shows up in
    // the failed counts.
    job.max_attempts = 1;
    return job;
}

// Values are summed per key, so a key repeated in output still gives the right total; the size
// check beside it catches duplicates.
std::map<std::string, int> as_map(const std::vector<KeyValue>& output) {
    std::map<std::string, int> m;
    for (const auto& kv : output) m[kv.key] += kv.value.get<int>();
    return m;
}

struct ResumeFixture : ::testing::Test {
    vesko::testing::TempDir dir;
    std::shared_ptr<WordCountNodes> nodes = std::make_shared<WordCountNodes>();
    // A one-node fleet, "n1", whose tasks all go to `nodes`.
    Executor executor{[] {
                          FleetSpec f;
                          NodeSpec n;
                          n.id = "n1";
                          f.nodes = {n};
                          return f;
                      }(),
                      nodes};
    ExecutorOptions options = [] {
        ExecutorOptions o;
        o.probe_health = false;
        return o;
    }();

    // A new store over the same directory is opened for each run and closed when the call returns,
    // so one run sees another's checkpoints only through what reached disk.
    JobResult run_with_store(const JobSpec& job) {
        KvResumeStore store(std::make_unique<kv::Store>((dir / "resume").string()));
        EXPECT_TRUE(store.is_open());
        return run(executor, job, options, {}, {}, &store, {});
    }
    // Opens the kv store directly and counts keys under the "mr_map" and "mr_reduce" prefixes.
    std::size_t stored_keys() {
        kv::Store s((dir / "resume").string());
        return s.scan("mr_map").size() + s.scan("mr_reduce").size();
    }
};

const std::vector<Json> kSplits = {"a b c d e f g h", "a b c d", "a a h h"};
// Totals across all three splits: "a" appears 1 + 1 + 2 = 4 times and "h" 1 + 0 + 2 = 3 times.
const std::map<std::string, int> kCounts = {{"a", 4}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 1}, {"f", 1}, {"g", 1},
                                            {"h", 3}};

// With 4 reducers and partitions 1 and 3 failing, the second run must restore the map output and
// the good partitions, and run only as many reduce tasks as failed the first time.
TEST_F(ResumeFixture, FailedReducersResumeWithoutRunningFinishedWorkAgain) {
    const JobSpec job = word_count_job(kSplits, 4);
    nodes->failing_partitions = {1, 3};
    auto first = run_with_store(job);
    ASSERT_GT(first.reduce.failed, 0);
    EXPECT_GT(stored_keys(), 1u);  // the map output and the partitions that succeeded

    nodes->failing_partitions.clear();
    nodes->reset_counts();
    auto second = run_with_store(job);
    EXPECT_EQ(nodes->runs_of("wc/map/"), 0);
    EXPECT_EQ(nodes->runs_of("wc/reduce/"), first.reduce.failed);
    EXPECT_EQ(as_map(second.output), kCounts);
    EXPECT_EQ(second.output.size(), kCounts.size());  // nothing counted twice
    EXPECT_EQ(second.reducers_used, first.reducers_used);
    EXPECT_EQ(stored_keys(), 0u);  // a clean run clears its checkpoints
}

// A failed split means no map output is saved and, since no reduce ran on partial input, no
// partition either; the next run starts from nothing.
TEST_F(ResumeFixture, IncompleteMapPhaseLeavesNoPartialPartitions) {
    const JobSpec job = word_count_job(kSplits, 2);
    nodes->failing_splits = {2};
    auto partial = run_with_store(job);
    EXPECT_EQ(partial.map.failed, 1);
    EXPECT_EQ(stored_keys(), 0u);

    nodes->failing_splits.clear();
    auto full = run_with_store(job);
    EXPECT_EQ(as_map(full.output), kCounts);
}

// Checkpoints are looked up by job contents, not just by name. Each changed job here (fewer
// splits, another reducer count, a different map_extra) must run every one of its map tasks again.
TEST_F(ResumeFixture, AChangedJobNeverRestoresStaleCheckpoints) {
    nodes->failing_partitions = {0, 1, 2};
    run_with_store(word_count_job(kSplits, 4));
    ASSERT_GT(stored_keys(), 0u);
    nodes->failing_partitions.clear();

    struct Row {
        const char* name;
        JobSpec job;
        std::map<std::string, int> expected;
    };
    JobSpec fewer_splits = word_count_job({kSplits[0]}, 4);
    JobSpec other_reducers = word_count_job(kSplits, 3);
    JobSpec other_step = word_count_job(kSplits, 4);
    other_step.map_extra = {{"lowercase", true}};
    std::map<std::string, int> one_split;
    // The first split alone holds each of "a" to "h" once.
    for (char c = 'a'; c <= 'h'; ++c) one_split[std::string(1, c)] = 1;
    const Row rows[] = {
        {"fewer splits", fewer_splits, one_split},
        {"other reducer count", other_reducers, kCounts},
        {"other map extra", other_step, kCounts},
    };
    for (const auto& row : rows) {
        nodes->reset_counts();
        auto result = run_with_store(row.job);
        EXPECT_EQ(nodes->runs_of("wc/map/"), static_cast<int>(row.job.splits.size())) << row.name;
        EXPECT_EQ(as_map(result.output), row.expected) << row.name;
    }
    // A clean run of the name clears the checkpoints of every version of it.
    EXPECT_EQ(stored_keys(), 0u);
}

TEST_F(ResumeFixture, DamagedCheckpointsCountAsAbsent) {
    const JobSpec job = word_count_job(kSplits, 1);
    {
        kv::Store s((dir / "resume").string());
        // Writes unparsable text under the exact map key this job would use, name + "@" +
        // job_digest(job); the run must ignore it and run all 3 map tasks.
        s.put("mr_map", job.name + "@" + job_digest(job), "{not json");
    }
    auto result = run_with_store(job);
    EXPECT_EQ(nodes->runs_of("wc/map/"), 3);
    EXPECT_EQ(as_map(result.output), kCounts);

    struct Row {
        const char* text;
        bool found;
        std::size_t pairs;
    };
    // Unlike parse_pairs, pairs_from_json_text rejects the whole text when it is not an array or
    // when any element is not an object with a string key; a null value is accepted, and an empty
    // array is found with zero pairs.
    const Row rows[] = {
        {"[]", true, 0},
        {R"([{"key":"k","value":null}])", true, 1},
        {"{}", false, 0},
        {R"([{"key":1}])", false, 0},
        {"[3]", false, 0},
    };
    for (const auto& row : rows) {
        auto pairs = pairs_from_json_text(row.text);
        EXPECT_EQ(pairs.has_value(), row.found) << row.text;
        if (pairs) EXPECT_EQ(pairs->size(), row.pairs) << row.text;
    }
    // Each pair is written as key then value, with non-ASCII keys left as UTF-8 rather than
    // escaped.
    EXPECT_EQ(pairs_to_json_text({{"k", nullptr}, {"é", 1}}), R"([{"key":"k","value":null},{"key":"é","value":1}])");
}

// "wc/extra" begins with "wc", so clearing "wc" must not remove keys that merely share the prefix.
TEST_F(ResumeFixture, ClearingOneJobLeavesAJobWithALongerName) {
    JobSpec a = word_count_job(kSplits, 1);
    JobSpec b = a;
    b.name = "wc/extra";
    KvResumeStore store(std::make_unique<kv::Store>((dir / "resume").string()));
    store.save_map_output(a, {{"x", 1}});
    store.save_map_output(b, {{"y", 2}});
    // Reduce output is keyed by job, partition and an input string; loading with a different input
    // string finds nothing.
    store.save_reduce_output(b, 0, "d", {{"y", 2}});
    store.clear(a);
    EXPECT_FALSE(store.load_map_output(a));
    EXPECT_TRUE(store.load_map_output(b));
    EXPECT_TRUE(store.load_reduce_output(b, 0, "d"));
    EXPECT_FALSE(store.load_reduce_output(b, 0, "other input"));
}

// The runner checks the task kind, then the command, then the gate; it gives the gate's env to the
// process, feeds it the payload, and parses stdout as JSON.
TEST(LocalShellPhase, RunsOnlyAllowedShellCommands) {
    ShellGate allow = [](const std::string&, const std::string&) {
        ShellVerdict v;
        v.allowed = true;
        v.env = {{"PHASE_GREETING", "hi"}};
        return v;
    };
    // The gate's denial text becomes the task error verbatim.
    ShellGate deny = [](const std::string& command, const std::string&) {
        ShellVerdict v;
        v.denial = "bash: denied by rule for " + command;
        return v;
    };
    auto shell = [](std::string command) {
        TaskSpec t;
        t.id = "j/map/0";
        t.kind = "shell";
        t.payload = {{"command", std::move(command)}, {"phase", "map"}, {"split", "é"}};
        return t;
    };
    struct Row {
        const char* name;
        TaskSpec task;
        const ShellGate* gate;
        bool ok;
        std::string error_prefix;
        Json output;
    };
    // A tool task is refused on its kind before its command is looked at.
    TaskSpec tool = shell("x");
    tool.kind = "tool";
    const Row rows[] = {
        {"not a shell task", tool, &allow, false,
         "local node runs only 'shell' phase workers in --cluster mode (got kind=tool)", nullptr},
        {"no command", shell(""), &allow, false, "missing command", nullptr},
        {"denied", shell("true"), &deny, false, "bash: denied by rule for true", nullptr},
        {"no gate refuses", shell("echo []"), nullptr, false, "cluster: no permission check", nullptr},
        {"empty array", shell("echo '[]'"), &allow, true, "", Json::array()},
        {"reads the payload and the gate's env",
         shell(R"(/usr/bin/python3 -c 'import json,sys,os; p=json.load(sys.stdin); print(json.dumps([{"key":p["split"],"value":os.environ["PHASE_GREETING"]}]))')"),
         &allow, true, "", Json::parse(R"([{"key":"é","value":"hi"}])")},
        {"nothing printed", shell("true"), &allow, false, "worker stdout not JSON: ", nullptr},
        {"exit code", shell("echo oops >&2; exit 3"), &allow, false, "exit 3: oops", nullptr},
        // Cut at the cap: said as such, not as the parser's quote of 16 MiB.
        {"output past the cap",
         shell("printf '[{\"key\":\"k\",\"value\":\"'; head -c 17000000 /dev/zero | tr '\\0' x; printf '\"}]'"), &allow,
         false, "worker stdout not JSON: the output is larger than the 16777216-byte cap and was cut", nullptr},
    };
    for (const auto& row : rows) {
        // A default-constructed ShellGate is empty, which the runner refuses with "cluster: no
        // permission check".
        static const ShellGate none;
        auto r = run_local_shell_phase_task(row.task, row.gate ? *row.gate : none);
        EXPECT_EQ(r.ok, row.ok) << row.name << ": " << r.error;
        // Only prefixes are compared, because some errors carry extra text after the fixed part.
        EXPECT_EQ(r.error.substr(0, row.error_prefix.size()), row.error_prefix) << row.name;
        // Errors stay short even when the worker prints about 17 MB.
        EXPECT_LT(r.error.size(), 1000u) << row.name;
        if (row.ok) EXPECT_EQ(r.output, row.output) << row.name;
    }
}

}  // namespace
}  // namespace vesko::cluster::mapreduce
