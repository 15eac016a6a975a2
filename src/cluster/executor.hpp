// The executor runs a list of cluster tasks over the nodes of one fleet
// through one transport and returns one result per task, in task order,
// with totals. Two modes, chosen per call:
//   - batch: each task is placed once by plan_placements; every node that got
//     tasks receives them in one run_batch call on a thread of its own; no
//     retries. Tasks that fit nowhere end "unschedulable: <reason>".
//   - per task (the default): a pool of worker threads takes tasks from one
//     queue, chooses a node for every attempt and retries a failed attempt
//     on nodes the task has not tried yet, up to the task's max_attempts.
// run() blocks until every task has a final result and every on_result call
// has returned, so on_result is never called after run() returns. It also
// waits for every thread it started, except those of a speculative run that
// hands them off (ExecutorOptions::hand_off).
// Task failures never throw; run() throws std::system_error only when no
// thread can be started.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cluster/records.hpp"
#include "cluster/transport.hpp"

namespace vesko::cluster {

struct ExecutorOptions {
    std::int32_t max_workers = 0;  // per task: thread cap; below 1 the fleet's capacity
    bool probe_health = true;      // ask every node's health before planning
    std::function<void(const TaskResult&)> on_result;  // once per final result; may run on several threads
    bool batch = false;
    std::int32_t batch_parallel = 0;  // handed to run_batch
    std::unordered_set<std::string> draining_nodes;  // nodes that take no new work
    std::atomic<bool>* cancel = nullptr;  // per task: queued tasks end "cancelled" once set
    // Per task: a watchdog gives an attempt that runs longer than the
    // straggler threshold one backup attempt on another node; the first
    // result recorded decides the task, the later one is dropped.
    bool speculative = false;
    std::uint32_t speculate_after_ms = 0;  // 0: adaptive (straggler_threshold_ms)
    double speculation_factor = 1.5;
    // Takes the threads a speculative run does not wait for (its workers,
    // watchdog and backups), which may still be running a dropped attempt
    // after run() has returned; it must stay callable until they end (the
    // program hands them to its worker drain). Empty: run() joins them all
    // before it returns, stragglers included.
    std::function<void(std::thread)> hand_off;
};

// The straggler threshold in milliseconds: `after_ms` when set; else 3000
// with fewer than 2 recorded durations; else the median (the upper middle
// value for an even count) x `factor`, truncated, but at least 50.
std::int64_t straggler_threshold_ms(const std::vector<std::int64_t>& durations_ms, std::uint32_t after_ms,
                                    double factor);

struct Placement {
    std::string task_id;
    std::string node_id;  // empty: not placed
    std::string reason;   // empty: placed
};

// Places each task on the eligible node with the best (1 - load) x free
// score that carries its labels and fits its cost; ties go to the node
// listed first. Capacity taken by earlier tasks is not available to later
// ones. A pure function.
std::vector<Placement> plan_placements(const FleetSpec& fleet, const std::vector<TaskSpec>& tasks,
                                       const std::vector<NodeHealth>& health);

struct WorkerFailure {
    std::string label;
    bool non_standard = false;
    std::string message;
};

// Runs the body; an escaping exception is logged (area "worker") and handed
// to on_failure, never let out.
void run_guarded(std::string_view label, const std::function<void()>& body,
                 const std::function<void(const WorkerFailure&)>& on_failure);

// "worker_exception[<label>]: <message>" (or "worker_unknown_exception[...").
std::string worker_failure_text(const WorkerFailure& failure);

class Executor {
public:
    Executor(FleetSpec fleet, std::shared_ptr<ITransport> transport)
        : fleet_(std::move(fleet)), transport_(std::move(transport)) {}

    BatchResult run(const std::vector<TaskSpec>& tasks, const ExecutorOptions& options) const;

private:
    std::vector<TaskResult> run_batch_mode(const std::vector<TaskSpec>& tasks, const ExecutorOptions& options,
                                           const std::vector<Placement>& plan) const;
    std::vector<TaskResult> run_per_task(const std::vector<TaskSpec>& tasks, const ExecutorOptions& options) const;

    FleetSpec fleet_;
    std::shared_ptr<ITransport> transport_;
};

}  // namespace vesko::cluster
