// A small map-reduce engine over the cluster executor. A job lists input
// splits, a map step and a reduce step (each a task kind, "tool", "agent"
// or "shell", and a name) and a reducer count. run() sends one map task per
// split through Executor::run, groups the pairs of the map tasks that
// succeeded by key into partitions (XXH3-64 of the key modulo the reducer
// count), sends one reduce task per non-empty partition and returns the
// reduce pairs sorted by key. Nothing runs outside the executor.
//
// Checkpoints (IResumeStore, optional): a complete map phase is kept and
// restored instead of re-running it; each reduce partition is kept as soon
// as its task succeeds (so a coordinator killed mid-reduce loses only the
// partitions still running) under a digest of its input groups, and is
// restored only for exactly the same input. Reduce output is kept only when
// the map output it came from is complete, so a partial map phase never
// leaves partial partitions behind. A fully successful run clears the job's
// checkpoints. run() is called on one thread; the store is called from it
// and from executor threads, one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/executor.hpp"
#include "cluster/records.hpp"
#include "cluster/shell_gate.hpp"

namespace vesko::cluster::mapreduce {

struct JobSpec {
    std::string name = "mapreduce";
    std::vector<Json> splits;
    std::string map_kind = "agent";
    std::string map_name;
    std::string reduce_kind = "agent";
    std::string reduce_name;
    std::int32_t num_reducers = 4;
    std::vector<std::string> map_labels;
    std::vector<std::string> reduce_labels;
    std::int32_t max_attempts = 3;
    std::uint32_t timeout_ms = 0;
    Json map_extra = Json::object();
    Json reduce_extra = Json::object();
};

struct KeyValue {
    std::string key;
    Json value;
};

struct KeyGroup {
    std::string key;
    std::vector<Json> values;  // arrival order
};

struct Partition {
    std::int32_t index = 0;
    std::vector<KeyGroup> groups;  // ascending byte order of the key
};

struct JobResult {
    BatchResult map;
    BatchResult reduce;
    std::vector<KeyValue> output;
    std::int32_t map_pairs = 0;
    std::int32_t distinct_keys = 0;
    std::int32_t reducers_used = 0;
    std::int64_t total_ms = 0;
    std::string error;
};

// The checkpoint store of a job. Implementations key a job's checkpoints by
// its name and job_digest, so an edited job never restores another
// version's checkpoints. A reduce checkpoint also carries the digest of the
// groups it was reduced from and is found only for the same digest. A
// damaged checkpoint loads as none.
class IResumeStore {
public:
    virtual ~IResumeStore() = default;
    virtual bool save_map_output(const JobSpec& job, const std::vector<KeyValue>& pairs) = 0;
    virtual std::optional<std::vector<KeyValue>> load_map_output(const JobSpec& job) = 0;
    virtual bool save_reduce_output(const JobSpec& job, std::int32_t partition, std::string_view input_digest,
                                    const std::vector<KeyValue>& pairs) = 0;
    virtual std::optional<std::vector<KeyValue>> load_reduce_output(const JobSpec& job, std::int32_t partition,
                                                                    std::string_view input_digest) = 0;
    virtual void clear(const JobSpec& job) = 0;
};

using Partitioner = std::function<std::int32_t(const std::string& key, std::int32_t count)>;
using ShuffleWriter =
    std::function<std::optional<std::string>(const JobSpec& job, std::int32_t partition, const std::vector<KeyGroup>&)>;
using MapOutputTransform = std::function<std::vector<KeyValue>(std::vector<KeyValue>)>;

// Reads the job file's object. Missing keys keep the defaults; a present
// scalar of the wrong type (or null) raises nlohmann::json::type_error, as
// does a non-string label or a value that is not an object.
JobSpec job_from_json(const Json& value);
// The first problem, or "" when the job can run.
std::string validate(const JobSpec& job);

// 32 hex digits over what decides the job's results: splits, both steps,
// both extras and the reducer count.
std::string job_digest(const JobSpec& job);

std::int32_t default_partition(const std::string& key, std::int32_t count);
std::vector<Partition> partition_pairs(const std::vector<KeyValue>& pairs, std::int32_t num_reducers,
                                       const Partitioner& partitioner);
std::vector<TaskSpec> build_map_tasks(const JobSpec& job);
std::vector<TaskSpec> build_reduce_tasks(const JobSpec& job, const std::vector<Partition>& partitions);
std::vector<TaskSpec> build_reduce_tasks_with_shuffle(const JobSpec& job, const std::vector<Partition>& partitions,
                                                      const ShuffleWriter& writer);

// An array of pair objects, or an object whose "pairs" is one; anything
// else gives no pairs. Elements without a string "key" are skipped.
std::vector<KeyValue> parse_pairs(const Json& output);
Json pair_to_json(const KeyValue& pair);
// Raises nlohmann::json::type_error for a non-string "key".
KeyValue pair_from_json(const Json& value);

JobResult run(const Executor& executor, const JobSpec& job, const ExecutorOptions& options,
              const Partitioner& partitioner, const ShuffleWriter& shuffle, IResumeStore* store,
              const MapOutputTransform& transform);

Json result_to_json(const JobResult& result);

// The runner of the cluster command's local nodes: "shell" tasks only. The
// command (the payload's "command") must pass `gate` first; an empty gate
// refuses every command.
LocalResult run_local_shell_phase_task(const TaskSpec& task, const ShellGate& gate);

}  // namespace vesko::cluster::mapreduce
