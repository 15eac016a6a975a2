/*
 * Implements the map-reduce engine: parsing, validating and hashing a job, turning splits and
 * partitions into executor tasks, and run(), which drives the two phases in order. run() either
 * restores a map checkpoint or runs the map tasks, then flattens their pairs through the optional
 * transform and partitions them by key. It skips reduce partitions whose checkpoint matches their
 * input digest, runs the rest, and saves each successful partition from the on_result callback.
 * The output is the restored and freshly reduced pairs, stable-sorted by key. The file also holds
 * the local shell runner, which gates a command, feeds it the payload on standard input and parses
 * its standard output as JSON.
 */
#include "cluster/mapreduce.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include <xxhash.h>

#include "cluster/shell_task.hpp"

namespace vesko::cluster::mapreduce {

namespace {

// The three kinds validate accepts and make_payload can name.
bool is_known_kind(std::string_view kind) { return kind == "tool" || kind == "agent" || kind == "shell"; }

// A missing key or a non-array value gives no labels; a non-string element makes get<std::string>
// throw out of job_from_json.
std::vector<std::string> read_labels(const Json& value, const char* key) {
    std::vector<std::string> labels;
    auto it = value.find(key);
    if (it == value.end() || !it->is_array()) return labels;
    for (const auto& element : *it) labels.push_back(element.get<std::string>());
    return labels;
}

Json make_payload(const std::string& kind, const std::string& name, const Json& extra) {
    // Starts from a copy of the extra object (a non-object becomes {}). The name set below
    // overrides the same key in extra: tool sets "name", agent sets "agent", shell sets "command".
    Json payload = extra.is_object() ? extra : Json::object();
    if (kind == "tool") payload["name"] = name;
    else if (kind == "agent") payload["agent"] = name;
    else if (kind == "shell") payload["command"] = name;
    return payload;
}

std::string hex128(const std::string& bytes) {
    // XXH3 128-bit hash printed high half first: 16 hex digits per half plus the terminator fill
    // the 33-byte buffer.
    const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                  static_cast<unsigned long long>(h.low64));
    return text;
}

// A compact dump that replaces invalid UTF-8 instead of throwing, so hashing and standard input do
// not fail on bad text.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs a shell step with its payload on standard input; its standard output
// must be one JSON document.
LocalResult run_shell_step(const std::string& command, const std::string& stdin_json, std::int32_t timeout_ms,
                           const ShellVerdict& verdict) {
    LocalResult out;
    // The child gets the verdict's environment additions and removals.
    auto run = run_shell_task(command, stdin_json, timeout_ms, ShellTaskEnv{verdict.env, verdict.env_remove});
    // A run that yields no value is reported as "spawn failed".
    if (!run) {
        out.error = "spawn failed";
        return out;
    }
    const auto& child = run.value();
    // A non-zero exit fails the step with the code and standard error, before stdout is parsed.
    if (child.exit_code != 0) {
        out.error = "exit " + std::to_string(child.exit_code) + ": " + child.err;
        return out;
    }
    try {
        out.output = Json::parse(child.out);
        out.ok = true;
    } catch (const Json::parse_error& e) {
        // When stdout was cut at its limit, the cut text is reported instead of the parser's
        // message.
        out.error = std::string("worker stdout not JSON: ") + (child.stdout_truncated ? shell_output_cut_text() : e.what());
    }
    return out;
}

Json groups_to_json(const std::vector<KeyGroup>& groups) {
    Json array = Json::array();
    // Each group becomes {"key": k, "values": [...]} in partition order.
    for (const auto& g : groups) array.push_back({{"key", g.key}, {"values", g.values}});
    return array;
}

TaskSpec reduce_task_base(const JobSpec& job, const Partition& partition) {
    TaskSpec task;
    // The id carries the partition index, so skipping empty partitions leaves gaps: non-empty
    // partitions 0 and 2 give ".../reduce/0" and ".../reduce/2".
    task.id = job.name + "/reduce/" + std::to_string(partition.index);
    task.kind = job.reduce_kind;
    task.payload = make_payload(job.reduce_kind, job.reduce_name, job.reduce_extra);
    task.payload["phase"] = "reduce";
    task.payload["partition"] = partition.index;
    task.required_labels = job.reduce_labels;
    task.cost = 1;
    task.max_attempts = job.max_attempts;
    // timeout_ms is unsigned; the min keeps the cast from wrapping, so 3000000000 becomes
    // 2147483647.
    task.timeout_ms = static_cast<std::int32_t>(std::min<std::uint32_t>(job.timeout_ms, std::numeric_limits<std::int32_t>::max()));
    return task;
}

}  // namespace

JobSpec job_from_json(const Json& value) {
    // Raises the same type_error code (302) that the value() calls below raise for a wrongly typed
    // key.
    if (!value.is_object()) throw Json::type_error::create(302, "job must be a JSON object, not " + std::string(value.type_name()), &value);
    JobSpec job;
    // value(key, default) keeps the JobSpec default when the key is missing.
    job.name = value.value("name", job.name);
    // Non-array splits are ignored, leaving the list empty, which validate then reports.
    if (auto it = value.find("splits"); it != value.end() && it->is_array()) job.splits.assign(it->begin(), it->end());
    job.map_kind = value.value("map_kind", job.map_kind);
    job.map_name = value.value("map_name", job.map_name);
    job.reduce_kind = value.value("reduce_kind", job.reduce_kind);
    job.reduce_name = value.value("reduce_name", job.reduce_name);
    job.num_reducers = value.value("num_reducers", job.num_reducers);
    job.map_labels = read_labels(value, "map_labels");
    job.reduce_labels = read_labels(value, "reduce_labels");
    job.max_attempts = value.value("max_attempts", job.max_attempts);
    job.timeout_ms = value.value("timeout_ms", job.timeout_ms);
    // Extras are taken only when they are objects; otherwise the empty default stays.
    if (auto it = value.find("map_extra"); it != value.end() && it->is_object()) job.map_extra = *it;
    if (auto it = value.find("reduce_extra"); it != value.end() && it->is_object()) job.reduce_extra = *it;
    return job;
}

// Checks run in a fixed order and only the first problem is returned; labels and timeout_ms are
// not checked.
std::string validate(const JobSpec& job) {
    if (job.splits.empty()) return "no input splits";
    if (job.num_reducers < 1) return "num_reducers must be >= 1";
    if (!is_known_kind(job.map_kind)) return "unknown map_kind: " + job.map_kind;
    if (!is_known_kind(job.reduce_kind)) return "unknown reduce_kind: " + job.reduce_kind;
    if (job.map_name.empty()) return "map_name is empty";
    if (job.reduce_name.empty()) return "reduce_name is empty";
    if (job.max_attempts < 1) return "max_attempts must be >= 1";
    return "";
}

std::string job_digest(const JobSpec& job) {
    // Name, labels, max_attempts and timeout_ms are left out, so changing them keeps the same
    // digest.
    const Json identity = {{"splits", job.splits},           {"map_kind", job.map_kind},
                           {"map_name", job.map_name},       {"reduce_kind", job.reduce_kind},
                           {"reduce_name", job.reduce_name}, {"num_reducers", job.num_reducers},
                           {"map_extra", job.map_extra},     {"reduce_extra", job.reduce_extra}};
    // nlohmann's default object keeps keys sorted, so the digest does not depend on insertion
    // order.
    return hex128(compact(identity));
}

std::int32_t default_partition(const std::string& key, std::int32_t count) {
    // A count of 1 or less sends every key to partition 0 without hashing.
    if (count <= 1) return 0;
    const std::uint64_t h = XXH3_64bits(key.data(), key.size());
    // For example, a hash of 10 with count 4 gives partition 2.
    return static_cast<std::int32_t>(h % static_cast<std::uint64_t>(count));
}

std::vector<Partition> partition_pairs(const std::vector<KeyValue>& pairs, std::int32_t num_reducers,
                                       const Partitioner& partitioner) {
    // A reducer count below 1 is treated as 1, so there is always at least one partition.
    const std::int32_t n = std::max<std::int32_t>(num_reducers, 1);
    // A std::map per bucket orders keys bytewise, which gives each partition's groups ascending
    // key order.
    std::vector<std::map<std::string, std::vector<Json>>> buckets(static_cast<std::size_t>(n));
    for (const auto& pair : pairs) {
        std::int32_t r = partitioner ? partitioner(pair.key, n) : default_partition(pair.key, n);
        // An out-of-range index from a custom partitioner, such as -1 or n, falls into partition
        // 0.
        if (r < 0 || r >= n) r = 0;
        // Values are appended in input order, so each group keeps arrival order.
        buckets[static_cast<std::size_t>(r)][pair.key].push_back(pair.value);
    }
    std::vector<Partition> partitions(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        auto& p = partitions[static_cast<std::size_t>(i)];
        p.index = i;
        for (auto& [key, values] : buckets[static_cast<std::size_t>(i)]) p.groups.push_back({key, std::move(values)});
    }
    return partitions;
}

std::vector<TaskSpec> build_map_tasks(const JobSpec& job) {
    std::vector<TaskSpec> tasks;
    tasks.reserve(job.splits.size());
    for (std::size_t i = 0; i < job.splits.size(); ++i) {
        TaskSpec task;
        // For example, "mapreduce/map/0" for the first split of a job with the default name.
        task.id = job.name + "/map/" + std::to_string(i);
        task.kind = job.map_kind;
        task.payload = make_payload(job.map_kind, job.map_name, job.map_extra);
        task.payload["phase"] = "map";
        task.payload["index"] = i;
        task.payload["split"] = job.splits[i];
        task.required_labels = job.map_labels;
        task.cost = 1;
        task.max_attempts = job.max_attempts;
        task.timeout_ms = static_cast<std::int32_t>(std::min<std::uint32_t>(job.timeout_ms, std::numeric_limits<std::int32_t>::max()));
        tasks.push_back(std::move(task));
    }
    return tasks;
}

std::vector<TaskSpec> build_reduce_tasks(const JobSpec& job, const std::vector<Partition>& partitions) {
    std::vector<TaskSpec> tasks;
    for (const auto& p : partitions) {
        // Empty partitions get no task, so reducers_used can be below num_reducers.
        if (p.groups.empty()) continue;
        TaskSpec task = reduce_task_base(job, p);
        task.payload["groups"] = groups_to_json(p.groups);
        tasks.push_back(std::move(task));
    }
    return tasks;
}

std::vector<TaskSpec> build_reduce_tasks_with_shuffle(const JobSpec& job, const std::vector<Partition>& partitions,
                                                      const ShuffleWriter& writer) {
    std::vector<TaskSpec> tasks;
    for (const auto& p : partitions) {
        if (p.groups.empty()) continue;
        // The writer is called once per non-empty partition. A returned URI replaces the inline
        // groups; none falls back to embedding them.
        auto uri = writer(job, p.index, p.groups);
        TaskSpec task = reduce_task_base(job, p);
        task.payload["job"] = job.name;
        if (uri) task.payload["shuffle_uri"] = *uri;
        else task.payload["groups"] = groups_to_json(p.groups);
        tasks.push_back(std::move(task));
    }
    return tasks;
}

Json pair_to_json(const KeyValue& pair) { return {{"key", pair.key}, {"value", pair.value}}; }

KeyValue pair_from_json(const Json& value) {
    KeyValue pair;
    // A missing key gives an empty string; a non-string key throws type_error.
    pair.key = value.value("key", std::string());
    // A missing value stays null.
    if (auto it = value.find("value"); it != value.end()) pair.value = *it;
    return pair;
}

std::vector<KeyValue> parse_pairs(const Json& output) {
    const Json* list = nullptr;
    if (output.is_array()) list = &output;
    else if (output.is_object()) {
        auto it = output.find("pairs");
        if (it != output.end() && it->is_array()) list = &*it;
    }
    std::vector<KeyValue> pairs;
    if (!list) return pairs;
    for (const auto& element : *list) {
        // Non-objects and keyless objects are skipped; a wrongly typed key throws in
        // pair_from_json and the empty catch skips that element too.
        if (!element.is_object() || !element.contains("key")) continue;
        try {
            pairs.push_back(pair_from_json(element));
        } catch (const Json::exception&) {
        }
    }
    return pairs;
}

namespace {

// The digest of the groups a reduce task works on: its checkpoint counts
// only for exactly this input.
std::string reduce_input_digest(const TaskSpec& task) {
    // value() with a null default means inline tasks hash their groups beside a null URI and
    // shuffled tasks the reverse, so a checkpoint matches only the same groups or the same URI.
    const Json input = {{"groups", task.payload.value("groups", Json())},
                        {"shuffle_uri", task.payload.value("shuffle_uri", Json())}};
    return hex128(compact(input));
}

}  // namespace

JobResult run(const Executor& executor, const JobSpec& job, const ExecutorOptions& options,
              const Partitioner& partitioner, const ShuffleWriter& shuffle, IResumeStore* store,
              const MapOutputTransform& transform) {
    JobResult result;
    // An invalid job runs nothing; both BatchResults stay default.
    if (auto problem = validate(job); !problem.empty()) {
        result.error = problem;
        return result;
    }

    // Map phase, or its checkpoint.
    std::vector<KeyValue> map_output;
    bool map_complete = false;
    std::optional<std::vector<KeyValue>> restored;
    // A restored map output counts as complete. No map task runs, so result.map keeps zero counts
    // and zero total_ms.
    if (store) restored = store->load_map_output(job);
    if (restored) {
        map_output = std::move(*restored);
        map_complete = true;
    } else {
        result.map = executor.run(build_map_tasks(job), options);
        // Only successful tasks contribute, in task order; the pairs of failed tasks are lost.
        for (const auto& r : result.map.results) {
            if (!r.ok) continue;
            auto pairs = parse_pairs(r.output);
            if (transform) pairs = transform(std::move(pairs));
            for (auto& p : pairs) map_output.push_back(std::move(p));
        }
        // The map output is saved only when no map task failed or was unschedulable.
        map_complete = result.map.failed == 0 && result.map.unschedulable == 0;
        if (store && map_complete) store->save_map_output(job, map_output);
    }
    // The count is clamped to the int32 maximum.
    result.map_pairs = static_cast<std::int32_t>(std::min<std::size_t>(map_output.size(), std::numeric_limits<std::int32_t>::max()));

    // Cancellation is checked only here, between the phases: reduce is skipped and total_ms covers
    // the map phase alone.
    if (options.cancel && options.cancel->load()) {
        result.error = "cancelled";
        result.total_ms = result.map.total_ms;
        return result;
    }

    const auto partitions = partition_pairs(map_output, job.num_reducers, partitioner);
    // Sum of the group counts over all partitions.
    for (const auto& p : partitions) result.distinct_keys += static_cast<std::int32_t>(p.groups.size());
    const auto reduce_tasks = shuffle ? build_reduce_tasks_with_shuffle(job, partitions, shuffle)
                                      : build_reduce_tasks(job, partitions);
    result.reducers_used = static_cast<std::int32_t>(reduce_tasks.size());

    struct PendingReduce {
        std::int32_t partition;
        std::string input_digest;
    };
    std::unordered_map<std::string, PendingReduce> by_task_id;
    std::vector<TaskSpec> pending;
    for (const auto& task : reduce_tasks) {
        // A missing partition reads as -1, which turns off both checkpoint lookup and saving for
        // that task.
        const std::int32_t p = task.payload.value("partition", -1);
        const std::string digest = reduce_input_digest(task);
        if (store && p >= 0) {
            // A restored partition's pairs go straight into the output and its task is not run.
            if (auto kept = store->load_reduce_output(job, p, digest)) {
                for (auto& pair : *kept) result.output.push_back(std::move(pair));
                continue;
            }
        }
        // Lets the save callback find a task's partition and digest by id; the map is not changed
        // while the executor runs, so lookups need no lock.
        by_task_id[task.id] = {p, digest};
        pending.push_back(task);
    }

    if (!pending.empty()) {
        ExecutorOptions reduce_options = options;
        // Serialises save calls arriving from several executor threads. It lives on this frame,
        // which works because executor.run returns only after every on_result call has returned.
        std::mutex store_mutex;
        // Without a complete map output nothing is saved, and the caller's on_result stays as it
        // is.
        if (store && map_complete) {
            // Each partition is kept the moment its task succeeds.
            reduce_options.on_result = [&, caller = options.on_result](const TaskResult& r) {
                if (r.ok) {
                    auto it = by_task_id.find(r.task_id);
                    if (it != by_task_id.end() && it->second.partition >= 0) {
                        std::lock_guard<std::mutex> lock(store_mutex);
                        // Saves the same parsed pairs that are added to the output below.
                        store->save_reduce_output(job, it->second.partition, it->second.input_digest,
                                                  parse_pairs(r.output));
                    }
                }
                // The caller's callback runs after the save, for failed results too.
                if (caller) caller(r);
            };
        }
        result.reduce = executor.run(pending, reduce_options);
        for (const auto& r : result.reduce.results) {
            if (!r.ok) continue;
            for (auto& pair : parse_pairs(r.output)) result.output.push_back(std::move(pair));
        }
    }

    // Stable, so equal keys keep their order: restored partitions first, then reduce results in
    // task order.
    std::stable_sort(result.output.begin(), result.output.end(),
                     [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });

    // Restored partitions are not rerun and count as successes; with no pending task, reduce
    // counts stay zero.
    const bool all_ok = map_complete && result.reduce.failed == 0 && result.reduce.unschedulable == 0;
    if (store && all_ok) store->clear(job);
    // A restored map phase adds zero.
    result.total_ms = result.map.total_ms + result.reduce.total_ms;
    return result;
}

Json result_to_json(const JobResult& result) {
    Json output = Json::array();
    for (const auto& pair : result.output) output.push_back(pair_to_json(pair));
    // ok needs no error and no failed or unschedulable task in either phase.
    const bool ok = result.error.empty() && result.map.failed == 0 && result.map.unschedulable == 0 &&
                    result.reduce.failed == 0 && result.reduce.unschedulable == 0;
    return {{"ok", ok},
            {"error", result.error},
            {"map", result.map.to_json()},
            {"reduce", result.reduce.to_json()},
            {"output", std::move(output)},
            {"map_pairs", result.map_pairs},
            {"distinct_keys", result.distinct_keys},
            {"reducers_used", result.reducers_used},
            {"total_ms", result.total_ms}};
}

LocalResult run_local_shell_phase_task(const TaskSpec& task, const ShellGate& gate) {
    LocalResult out;
    // Local nodes refuse every kind but shell.
    if (task.kind != "shell") {
        out.error = "local node runs only 'shell' phase workers in --cluster mode (got kind=" + task.kind + ")";
        return out;
    }
    std::string command;
    // The command comes only from a string "command" in an object payload; anything else ends as
    // "missing command".
    if (task.payload.is_object()) {
        auto it = task.payload.find("command");
        if (it != task.payload.end() && it->is_string()) command = it->get<std::string>();
    }
    if (command.empty()) {
        out.error = "missing command";
        return out;
    }
    ShellVerdict verdict;
    // With no gate every command is denied with a fixed message; a denial with empty text becomes
    // "permission denied".
    if (gate) verdict = gate(command, task.id);
    else verdict.denial = "cluster: no permission check for shell commands";
    if (!verdict.allowed) {
        out.error = verdict.denial.empty() ? "permission denied" : verdict.denial;
        return out;
    }
    // The whole payload, compacted, is the step's standard input, under the task's timeout.
    LocalResult out_of_step = run_shell_step(command, compact(task.payload), task.timeout_ms, verdict);
    // after_run is called whether the step succeeded or not. A non-empty note fails the result and
    // is appended to any existing error after "; ".
    if (verdict.after_run) {
        std::string note = verdict.after_run();
        if (!note.empty()) {
            out_of_step.ok = false;
            out_of_step.error = out_of_step.error.empty() ? std::move(note) : out_of_step.error + "; " + note;
        }
    }
    return out_of_step;
}

}  // namespace vesko::cluster::mapreduce
