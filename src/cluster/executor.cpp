/*
 * Runs a list of tasks on a fleet's nodes in one of two ways. Batch mode plans every placement up
 * front with plan_placements, then sends each node its tasks in one transport call on that node's
 * own thread. Per-task mode shares one RunState among worker threads. The workers pull task
 * indices from a queue, place each task against the run's own load accounting and retry failed
 * tasks on untried nodes; a watchdog thread can add speculative backups. In RunState a task
 * becomes final once, through record_result, and its on_result call is made outside the lock
 * through deliver. Every spawned thread body runs under run_guarded, so a throw becomes a
 * WorkerFailure.
 */
#include "cluster/executor.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "cluster/wire.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/span.hpp"
#include "diagnostics/trace.hpp"
#include "platform/thread_start.hpp"

namespace vesko::cluster {

namespace {

// Prefix that run() matches to count a result as unschedulable rather than failed; both execution
// paths write errors that start with it.
constexpr std::string_view kUnschedulable = "unschedulable";

// An empty requirement list matches every node; otherwise every required label must appear
// somewhere in node.labels.
bool carries_labels(const NodeSpec& node, const std::vector<std::string>& required) {
    for (const auto& label : required) {
        if (std::find(node.labels.begin(), node.labels.end(), label) == node.labels.end()) return false;
    }
    return true;
}

using wire::node_capacity;

// Joins every started thread; used on the normal path and when a later
// thread cannot be started (a joinable std::thread must never be destroyed).
void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

}  // namespace

// Greedy, in task order: each task goes to the eligible, label-matching node with the highest
// score, (1 - load clamped to [0,1]) * free, and its cost is taken from that node's free slots and
// from the global cap. A node with no health report stays eligible with its full capacity and zero
// load; only the first report with its id is used. Only a strictly higher score replaces the best,
// so ties keep the earlier node. Example: A (free 4, load 0.5) and B (free 2, load 0) both score
// 2.0, so A wins.
std::vector<Placement> plan_placements(const FleetSpec& fleet, const std::vector<TaskSpec>& tasks,
                                       const std::vector<NodeHealth>& health) {
    struct Slot {
        const NodeSpec* node;
        std::int32_t free;
        double load;
        bool eligible;
    };
    std::vector<Slot> slots;
    slots.reserve(fleet.nodes.size());
    for (const auto& node : fleet.nodes) {
        Slot s{&node, node_capacity(node), 0.0, true};
        for (const auto& h : health) {
            if (h.node_id != node.id) continue;
            s.eligible = h.state == NodeState::online || h.state == NodeState::busy;
            s.free = std::max<std::int32_t>(0, h.capacity - h.in_flight);
            s.load = h.load;
            break;
        }
        slots.push_back(s);
    }
    // A max_total_parallel of zero or below means there is no global cap.
    std::int32_t global = fleet.max_total_parallel > 0 ? fleet.max_total_parallel
                                                        : std::numeric_limits<std::int32_t>::max();
    std::vector<Placement> plan;
    plan.reserve(tasks.size());
    for (const auto& task : tasks) {
        Placement p;
        p.task_id = task.id;
        Slot* best = nullptr;
        double best_score = -1.0;
        bool label_match = false;
        for (auto& s : slots) {
            // label_match is set before the capacity checks, so the reason can tell "no label
            // match" apart from "no room".
            if (!carries_labels(*s.node, task.required_labels)) continue;
            label_match = true;
            if (!s.eligible || task.cost > s.free || task.cost > global) continue;
            double score = (1.0 - std::clamp(s.load, 0.0, 1.0)) * s.free;
            if (score > best_score) {
                best_score = score;
                best = &s;
            }
        }
        // Reasons are chosen in order: labels, then an exhausted cap, then node capacity. A task
        // whose cost exceeds a remaining cap of 1 or more gets the node-capacity reason.
        if (best) {
            best->free -= task.cost;
            global -= task.cost;
            p.node_id = best->node->id;
        } else if (!label_match) {
            p.reason = "no node carries required labels";
        } else if (global < 1) {
            p.reason = "global concurrency cap exhausted";
        } else {
            p.reason = "no eligible node has free capacity";
        }
        plan.push_back(std::move(p));
    }
    return plan;
}

// A std::exception records its what(). Any other throw is marked non_standard and calls
// crash::write_on_demand_dump with "worker-unknown-exc-<label>". on_failure runs only after a
// failure, and anything it throws is swallowed.
void run_guarded(std::string_view label, const std::function<void()>& body,
                 const std::function<void(const WorkerFailure&)>& on_failure) {
    WorkerFailure failure;
    failure.label = std::string(label);
    try {
        body();
        return;
    } catch (const std::exception& e) {
        failure.message = e.what();
        if (trace::enabled(4)) trace::log(4, "worker", failure.label + ": " + failure.message);
    } catch (...) {
        failure.non_standard = true;
        failure.message = "unknown exception";
        if (trace::enabled(4)) trace::log(4, "worker", failure.label + ": unknown exception");
        std::string reason = "worker-unknown-exc-" + failure.label;
        crash::write_on_demand_dump(reason.c_str());
    }
    if (on_failure) {
        try {
            on_failure(failure);
        } catch (...) {
        }
    }
}

// Example: "worker_exception[cluster.submit.n1]: timeout"; a non-standard throw uses the
// "worker_unknown_exception" prefix instead.
std::string worker_failure_text(const WorkerFailure& failure) {
    return std::string(failure.non_standard ? "worker_unknown_exception" : "worker_exception") + "[" +
           failure.label + "]: " + failure.message;
}

// Health is probed only when probe_health is set and there is a transport. Each draining id then
// marks every matching report as draining, or adds a bare draining report for a node that has
// none, so plan_placements treats it as ineligible. Per-task mode never sees this health list; it
// reads draining_nodes itself.
BatchResult Executor::run(const std::vector<TaskSpec>& tasks, const ExecutorOptions& options) const {
    BatchResult out;
    const auto start = monotonic_ms();
    std::vector<NodeHealth> health;
    if (options.probe_health && transport_) {
        for (const auto& node : fleet_.nodes) health.push_back(transport_->health(node));
    }
    for (const auto& id : options.draining_nodes) {
        bool found = false;
        for (auto& h : health) {
            if (h.node_id == id) {
                h.state = NodeState::draining;
                found = true;
            }
        }
        if (!found) {
            NodeHealth h;
            h.node_id = id;
            h.state = NodeState::draining;
            health.push_back(std::move(h));
        }
    }
    if (options.batch && transport_) {
        out.results = run_batch_mode(tasks, options, plan_placements(fleet_, tasks, health));
    } else {
        out.results = run_per_task(tasks, options);
    }
    // Each result is counted exactly once: ok, unschedulable by prefix, or otherwise failed.
    for (const auto& r : out.results) {
        if (r.ok) ++out.succeeded;
        else if (std::string_view(r.error).substr(0, kUnschedulable.size()) == kUnschedulable) ++out.unschedulable;
        else ++out.failed;
    }
    out.total_ms = monotonic_ms() - start;
    if (trace::enabled(2)) {
        bool clean = out.failed == 0 && out.unschedulable == 0;
        trace::log(2, clean ? "cluster.executor.completed" : "cluster.executor.completed_with_errors",
                   "succeeded=" + std::to_string(out.succeeded) + " failed=" + std::to_string(out.failed) +
                       " unschedulable=" + std::to_string(out.unschedulable) +
                       " duration_ms=" + std::to_string(out.total_ms));
    }
    return out;
}

// Groups the planned indices by node, keeping the order in which nodes first appear, and gives
// unplanned tasks their plan's reason. This needs one plan entry per task, in the same order. Each
// node thread maps the k-th returned result to its k-th index; extra results are ignored and
// missing ones become errors. on_result runs only after every thread has joined, on the calling
// thread, in task order.
std::vector<TaskResult> Executor::run_batch_mode(const std::vector<TaskSpec>& tasks, const ExecutorOptions& options,
                                                 const std::vector<Placement>& plan) const {
    std::vector<TaskResult> results(tasks.size());
    std::unordered_map<std::string, std::vector<std::size_t>> by_node;
    std::vector<std::string> node_order;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!plan[i].node_id.empty()) {
            auto& list = by_node[plan[i].node_id];
            if (list.empty()) node_order.push_back(plan[i].node_id);
            list.push_back(i);
        } else {
            results[i].task_id = tasks[i].id;
            results[i].error = "unschedulable: " + plan[i].reason;
        }
    }
    std::mutex mutex;
    std::vector<std::thread> threads;
    try {
        for (const auto& node_id : node_order) {
            const NodeSpec* node = fleet_.find_node(node_id);
            // by_node gains no keys from here on, and references to unordered_map elements stay
            // valid, so each thread may keep this pointer.
            const auto* indices = &by_node[node_id];
            threads.push_back(spawn_worker_thread("cluster.batch_thread." + node_id, [&, node, indices] {
                run_guarded(
                    "cluster.batch." + node->id,
                    [&] {
                        std::vector<TaskSpec> list;
                        list.reserve(indices->size());
                        for (auto i : *indices) list.push_back(tasks[i]);
                        // The transport call runs without the lock; the lock is taken only to
                        // write into the shared results vector.
                        auto returned = transport_->run_batch(*node, list, options.batch_parallel);
                        std::lock_guard<std::mutex> lock(mutex);
                        for (std::size_t k = 0; k < indices->size(); ++k) {
                            auto& slot = results[(*indices)[k]];
                            if (k < returned.size()) {
                                slot = std::move(returned[k]);
                                slot.attempts = 1;
                            } else {
                                // A short reply must not leave nameless, silent failures.
                                slot.task_id = tasks[(*indices)[k]].id;
                                slot.node_id = node->id;
                                slot.error = "transport returned " + std::to_string(returned.size()) + " of " +
                                             std::to_string(indices->size()) + " results";
                            }
                        }
                    },
                    [&](const WorkerFailure& f) {
                        // A throw anywhere in this node's body gives every task sent to this node
                        // the same worker failure text.
                        std::lock_guard<std::mutex> lock(mutex);
                        for (auto i : *indices) {
                            results[i].task_id = tasks[i].id;
                            results[i].node_id = node->id;
                            results[i].error = worker_failure_text(f);
                        }
                    });
            }));
        }
    } catch (...) {
        // A thread that fails to spawn leaves the earlier ones running; they are joined before
        // rethrowing.
        join_all(threads);
        throw;
    }
    join_all(threads);
    if (options.on_result) {
        for (const auto& r : results) options.on_result(r);
    }
    return results;
}

// A nonzero after_ms wins outright, and fewer than two samples give 3000 ms. Otherwise the result
// is the upper median (the element at size/2 after nth_element) times factor, floored at 50.
// Example: {100, 400, 200} with factor 1.5 gives median 200 and threshold 300; {10, 20} with
// factor 2 gives 40, raised to 50.
std::int64_t straggler_threshold_ms(const std::vector<std::int64_t>& durations_ms, std::uint32_t after_ms,
                                    double factor) {
    if (after_ms != 0) return after_ms;
    if (durations_ms.size() < 2) return 3000;
    std::vector<std::int64_t> sorted = durations_ms;
    auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    const double scaled = static_cast<double>(*middle) * factor;
    // 9.0e18 is below the int64 maximum, so the cast never overflows; larger values saturate.
    const auto threshold = scaled >= 9.0e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(scaled);
    return std::max<std::int64_t>(threshold, 50);
}

namespace {

// The primary attempt now running for a task index. backup_started lets the watchdog book at most
// one backup per attempt.
struct InFlight {
    std::string node_id;
    std::int64_t start_ms = 0;
    bool backup_started = false;
};

// A backup the watchdog chose under the run's lock and starts after it.
struct BackupLaunch {
    std::size_t index = 0;
    const NodeSpec* node = nullptr;
    // A winning backup records its duration from this start, so the sample covers the task's whole
    // wall time.
    std::int64_t primary_start_ms = 0;
};

// Held by shared_ptr in every worker, the watchdog and every backup thread, so a handed-off backup
// that outlives run_per_task keeps the state alive. All fields are guarded by mutex. done[i] goes
// to 1 once, remaining counts tasks not yet final, and node_load[n] sums the costs of the
// primaries and backups running on n.
struct RunState : std::enable_shared_from_this<RunState> {
    FleetSpec fleet;
    std::shared_ptr<ITransport> transport;
    std::vector<TaskSpec> tasks;
    ExecutorOptions options;

    std::mutex mutex;
    std::condition_variable wake;
    // Task indices waiting for an attempt. An index whose backup already won may linger here until
    // worker_loop erases it.
    std::deque<std::size_t> pending;
    std::vector<TaskResult> results;
    std::vector<char> done;
    std::unordered_map<std::size_t, InFlight> in_flight_attempts;
    // Keyed by task id rather than index, so tasks that share an id also share this list.
    std::unordered_map<std::string, std::vector<std::string>> tried_nodes;
    std::unordered_map<std::string, std::int32_t> node_load;
    // Samples from final results with a known start; straggler_threshold_ms reads them.
    std::vector<std::int64_t> durations_ms;
    // Decremented only under the lock in record_result; loop conditions also read it without the
    // lock.
    std::atomic<std::int32_t> remaining{0};
    std::int32_t live_workers = 0;
    // While nonzero, a worker that can place nothing keeps waiting rather than failing the queue,
    // since a backup may still finish a task.
    std::int32_t backups_running = 0;
    // Final results whose on_result call has not returned yet; run() waits
    // for them, so no callback outlives it.
    std::int32_t callbacks_in_flight = 0;
    // Backup threads kept for joining when the run has no hand-off.
    std::vector<std::thread> backup_threads;

    bool tried(const std::string& task_id, const std::string& node_id) {
        auto it = tried_nodes.find(task_id);
        return it != tried_nodes.end() && std::find(it->second.begin(), it->second.end(), node_id) != it->second.end();
    }

    // One placement over reports built from the run's own load accounting;
    // `offline(node)` marks the nodes this choice may not use.
    template <typename Offline>
    const NodeSpec* place_one(const TaskSpec& task, Offline offline) {
        std::vector<NodeHealth> reports;
        reports.reserve(fleet.nodes.size());
        for (const auto& node : fleet.nodes) {
            NodeHealth h;
            h.node_id = node.id;
            h.capacity = node_capacity(node);
            h.in_flight = node_load[node.id];
            h.state = offline(node) ? NodeState::offline : NodeState::online;
            reports.push_back(std::move(h));
        }
        auto plan = plan_placements(fleet, {task}, reports);
        return plan[0].node_id.empty() ? nullptr : fleet.find_node(plan[0].node_id);
    }

    // With avoid_tried, nodes where this task already failed are also excluded; draining nodes are
    // always excluded.
    const NodeSpec* pick_node(const TaskSpec& task, bool avoid_tried) {
        return place_one(task, [&](const NodeSpec& node) {
            return options.draining_nodes.count(node.id) > 0 || (avoid_tried && tried(task.id, node.id));
        });
    }

    // Never the primary's node, a draining node or one the task has tried.
    const NodeSpec* pick_backup_node(const TaskSpec& task, const std::string& primary_node) {
        return place_one(task, [&](const NodeSpec& node) {
            return node.id == primary_node || options.draining_nodes.count(node.id) > 0 || tried(task.id, node.id);
        });
    }

    // An untried, usable node that carries the task's labels and could ever
    // fit its cost: worth waiting for instead of going back to a tried node.
    bool untried_usable_node(const TaskSpec& task) {
        for (const auto& node : fleet.nodes) {
            if (options.draining_nodes.count(node.id) || tried(task.id, node.id)) continue;
            if (!carries_labels(node, task.required_labels) || task.cost > node_capacity(node)) continue;
            return true;
        }
        return false;
    }

    // Called with the lock held. True when this result is the task's final
    // one; the caller then owes one deliver() (which balances
    // callbacks_in_flight) when on_result is set.
    bool record_result(std::size_t index, TaskResult result, std::int32_t attempts, std::int64_t start_ms) {
        if (done[index]) return false;
        done[index] = 1;
        result.attempts = attempts;
        if (!result.ok && trace::enabled(3))
            trace::log(3, "cluster.task.failed", "attempts=" + std::to_string(attempts));
        const std::string outcome = result.ok ? "ok" : "err";
        auto& registry = trace::MetricRegistry::instance();
        trace::record_counter(registry, "cluster.exec.tasks", 1, outcome);
        results[index] = std::move(result);
        if (start_ms >= 1) {
            auto elapsed = monotonic_ms() - start_ms;
            if (elapsed >= 0) {
                durations_ms.push_back(elapsed);
                trace::record_histogram(registry, "cluster.exec.task_ms", static_cast<double>(elapsed), outcome);
            }
        }
        if (options.on_result) ++callbacks_in_flight;
        remaining.fetch_sub(1);
        wake.notify_all();
        return true;
    }

    // Calls on_result for a final result, outside the lock.
    void deliver(std::size_t index) {
        // The result is copied under the lock so that the callback runs without it.
        // callbacks_in_flight is decremented on both the normal and the throwing path; otherwise
        // run_per_task would wait forever.
        if (!options.on_result) return;
        TaskResult copy;
        {
            std::lock_guard<std::mutex> lock(mutex);
            copy = results[index];
        }
        try {
            options.on_result(copy);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            --callbacks_in_flight;
            wake.notify_all();
            throw;
        }
        std::lock_guard<std::mutex> lock(mutex);
        --callbacks_in_flight;
        wake.notify_all();
    }

    // Ends every queued task with the same failure text. Returns the indices
    // that became final, for deliver().
    std::vector<std::size_t> fail_queue(const std::string& error) {
        std::vector<std::size_t> ended;
        for (auto i : pending) {
            TaskResult r;
            r.task_id = tasks[i].id;
            r.error = error;
            if (record_result(i, std::move(r), 0, 0)) ended.push_back(i);
        }
        pending.clear();
        wake.notify_all();
        return ended;
    }

    // For tasks ended by a failure path: a throwing callback must not keep
    // the others from being delivered (and counted off).
    void deliver_all(const std::vector<std::size_t>& ended) {
        for (auto i : ended) {
            try {
                deliver(i);
            } catch (...) {
            }
        }
    }

    // Called without the lock. A throw from the transport is turned into an ordinary failed
    // result, so worker_loop applies its normal retry rules to it.
    TaskResult run_attempt(const NodeSpec& node, const TaskSpec& task) {
        TaskResult result;
        result.task_id = task.id;
        result.node_id = node.id;
        result.error = "no transport";
        if (!transport) return result;
        run_guarded(
            "cluster.submit." + node.id, [&] { result = transport->run(node, task); },
            [&](const WorkerFailure& f) {
                result = TaskResult{};
                result.task_id = task.id;
                result.node_id = node.id;
                result.error = worker_failure_text(f);
            });
        return result;
    }

    // `current` names the task this worker has dispatched (or -1), so that
    // the worker's failure handler can end it instead of leaving the run
    // waiting forever.
    void worker_loop(std::ptrdiff_t& current) {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            // A task its backup already decided may still sit in the queue
            // after a failed primary: it must never run again.
            std::erase_if(pending, [&](std::size_t i) { return done[i] != 0; });
            // The worker leaves only when every task is final; until then a running attempt may
            // requeue a failed task.
            if (pending.empty()) {
                if (remaining.load() == 0) return;
                wake.wait(lock);
                continue;
            }
            // Cancellation is checked only while work is queued. It ends the queued tasks; running
            // attempts finish normally.
            if (options.cancel && options.cancel->load()) {
                auto ended = fail_queue("cancelled");
                lock.unlock();
                deliver_all(ended);
                return;
            }
            const NodeSpec* node = nullptr;
            auto pos = pending.begin();
            // For each queued task in turn, an untried node comes first. If none fits now but some
            // untried node could ever take the task, the task stays queued and the next one is
            // tried. Only then may it go back to a tried node. Example: a task failed on A and B
            // is untried but full, so it waits; if B lacks its labels, A is used again.
            for (; pos != pending.end(); ++pos) {
                const auto& task = tasks[*pos];
                node = pick_node(task, true);
                if (node) break;
                if (untried_usable_node(task)) continue;
                node = pick_node(task, false);
                if (node) break;
            }
            if (!node) {
                // remaining <= pending.size() means nothing is running, so with no backups either,
                // nothing will ever free a node. Otherwise the worker polls every 25 ms.
                if (static_cast<std::size_t>(remaining.load()) <= pending.size() && backups_running == 0) {
                    auto ended = fail_queue("unschedulable: no eligible node");
                    lock.unlock();
                    deliver_all(ended);
                    return;
                }
                wake.wait_for(lock, std::chrono::milliseconds(25));
                continue;
            }
            const std::size_t index = *pos;
            pending.erase(pos);
            const TaskSpec& task = tasks[index];
            // The cost is booked before unlocking, so other placements already see the load.
            node_load[node->id] += task.cost;
            in_flight_attempts[index] = InFlight{node->id, monotonic_ms(), false};
            // Lets worker_failed release this booking and end this task if the loop throws while
            // the attempt runs.
            current = static_cast<std::ptrdiff_t>(index);
            lock.unlock();

            TaskResult result = run_attempt(*node, task);

            lock.lock();
            current = -1;
            node_load[node->id] -= task.cost;
            std::int64_t start_ms = 0;
            if (auto it = in_flight_attempts.find(index); it != in_flight_attempts.end()) {
                start_ms = it->second.start_ms;
                in_flight_attempts.erase(it);
            }
            // The attempt is not counted, and node_load was already released above.
            if (done[index]) {
                // Its backup won: this result is dropped.
                wake.notify_all();
                continue;
            }
            // The attempt count lives in results[index] between attempts. Example: with
            // max_attempts 3, attempts 1 and 2 are requeued if they fail, and the third is final
            // either way; a max_attempts of 1 or below makes the first failure final.
            std::int32_t a = ++results[index].attempts;
            if (result.ok || a >= task.max_attempts) {
                bool final = record_result(index, std::move(result), a, start_ms);
                lock.unlock();
                if (final) deliver(index);
                continue;
            }
            // The failed node joins the task's tried list, and the failed result is kept so that
            // its attempt count carries forward; the task goes to the back of the queue.
            tried_nodes[task.id].push_back(node->id);
            result.attempts = a;
            results[index] = std::move(result);
            pending.push_back(index);
            wake.notify_all();
        }
    }

    // A worker whose loop failed ends the task it held, and when it was the
    // last worker, every queued task, so the run never waits forever.
    void worker_failed(std::ptrdiff_t current, const WorkerFailure& failure) {
        // Counts the interrupted attempt as one more attempt. Delivery runs under run_guarded, so
        // a throwing callback cannot escape the worker thread.
        std::vector<std::size_t> ended;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const std::string text = worker_failure_text(failure);
            if (current >= 0) {
                auto index = static_cast<std::size_t>(current);
                if (auto it = in_flight_attempts.find(index); it != in_flight_attempts.end()) {
                    node_load[it->second.node_id] -= tasks[index].cost;
                    in_flight_attempts.erase(it);
                }
                TaskResult r;
                r.task_id = tasks[index].id;
                r.error = text;
                if (record_result(index, std::move(r), results[index].attempts + 1, 0)) ended.push_back(index);
            }
            if (--live_workers == 0) {
                auto rest = fail_queue(text);
                ended.insert(ended.end(), rest.begin(), rest.end());
            }
        }
        run_guarded("cluster.worker.deliver", [&] { deliver_all(ended); }, {});
    }

    // Every 20 ms: give each attempt past the straggler threshold one backup
    // on another node. Backups are chosen under the lock and started after
    // it, so handing a thread to a full drain never waits while holding the
    // lock a finishing backup needs.
    void watchdog_loop() {
        // The threshold is computed again on each tick from the durations recorded so far, and the
        // loop ends once remaining reaches 0.
        while (remaining.load() >= 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::vector<BackupLaunch> launches;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (remaining.load() < 1) return;
                const auto threshold =
                    straggler_threshold_ms(durations_ms, options.speculate_after_ms, options.speculation_factor);
                const auto now = monotonic_ms();
                for (auto& [index, attempt] : in_flight_attempts) {
                    // Skips attempts that already have a backup, tasks already final, and attempts
                    // younger than the threshold.
                    if (attempt.backup_started || done[index] || now - attempt.start_ms < threshold) continue;
                    const TaskSpec& task = tasks[index];
                    const NodeSpec* node = pick_backup_node(task, attempt.node_id);
                    if (!node) continue;
                    attempt.backup_started = true;
                    // The backup's load and backups_running are booked under the lock, before its
                    // thread exists, so workers see them at once.
                    node_load[node->id] += task.cost;
                    ++backups_running;
                    launches.push_back({index, node, attempt.start_ms});
                }
            }
            for (const auto& launch : launches) launch_backup(launch);
        }
    }

    void launch_backup(const BackupLaunch& launch) {
        // The thread captures the shared state and its own copy of the task. If spawning throws,
        // the booking is released and the throw leaves watchdog_loop, whose run_guarded ends the
        // watchdog. The outer run_guarded has no handler; it catches anything thrown by the inner
        // failure handler.
        auto self = shared_from_this();
        TaskSpec task = tasks[launch.index];
        const std::string name = "cluster.backup_thread." + task.id;
        std::thread thread;
        try {
            thread = spawn_worker_thread(name, [self, launch, task, name] {
                bool released = false;
                run_guarded(name, [&] {
                    run_guarded("cluster.backup." + task.id, [&] { self->backup_body(launch, task, released); },
                                [&](const WorkerFailure&) {
                                    // released is true once backup_body has given back the
                                    // booking, so the booking is never released twice.
                                    if (!released) self->backup_ended(launch, task);
                                });
                }, {});
            });
        } catch (...) {
            backup_ended(launch, task);
            throw;
        }
        // Without hand_off, the thread is kept for run_per_task to join.
        if (options.hand_off) {
            options.hand_off(std::move(thread));
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            backup_threads.push_back(std::move(thread));
        }
    }

    // Releases what the watchdog booked for a backup that never reached its
    // own accounting.
    void backup_ended(const BackupLaunch& launch, const TaskSpec& task) {
        std::lock_guard<std::mutex> lock(mutex);
        node_load[launch.node->id] -= task.cost;
        --backups_running;
        wake.notify_all();
    }

    // The booking is released and released is set under one lock. Only a successful backup can
    // make the task final; it is counted as the primary's attempts plus one.
    void backup_body(const BackupLaunch& launch, const TaskSpec& task, bool& released) {
        TaskResult result = run_attempt(*launch.node, task);
        bool final = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            node_load[launch.node->id] -= task.cost;
            --backups_running;
            released = true;
            // A failed backup records nothing: the primary goes on.
            if (result.ok)
                final = record_result(launch.index, std::move(result), results[launch.index].attempts + 1,
                                      launch.primary_start_ms);
            wake.notify_all();
        }
        if (final) deliver(launch.index);
    }
};

}  // namespace

std::vector<TaskResult> Executor::run_per_task(const std::vector<TaskSpec>& tasks,
                                               const ExecutorOptions& options) const {
    // Worker count is max_workers, else the fleet's total capacity, else 1, capped at the number
    // of tasks but never below 1. Example: max_workers 0, capacity 6 and 4 tasks give 4 workers.
    // With no tasks remaining starts at 0, so the single worker exits at once.
    std::int32_t cap = options.max_workers;
    if (cap < 1) cap = fleet_.total_capacity();
    if (cap < 1) cap = 1;
    auto state = std::make_shared<RunState>();
    state->fleet = fleet_;
    state->transport = transport_;
    state->tasks = tasks;
    state->options = options;
    state->results.resize(tasks.size());
    state->done.assign(tasks.size(), 0);
    for (const auto& node : fleet_.nodes) state->node_load[node.id] = 0;
    state->remaining = static_cast<std::int32_t>(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) state->pending.push_back(i);

    const std::int32_t workers =
        std::min<std::int64_t>(cap, std::max<std::int64_t>(static_cast<std::int64_t>(tasks.size()), 1));
    state->live_workers = workers;
    std::vector<std::thread> threads;
    try {
        for (std::int32_t w = 0; w < workers; ++w) {
            threads.push_back(spawn_worker_thread("cluster.worker_thread." + std::to_string(w), [state, w] {
                std::ptrdiff_t current = -1;
                bool failed = false;
                run_guarded(
                    "cluster.worker." + std::to_string(w), [&] { state->worker_loop(current); },
                    [&](const WorkerFailure& f) {
                        failed = true;
                        state->worker_failed(current, f);
                    });
                // A worker whose loop failed was already counted off in worker_failed.
                if (!failed) {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    --state->live_workers;
                }
            }));
        }
        if (options.speculative && !tasks.empty()) {
            threads.push_back(spawn_worker_thread("cluster.watchdog_thread", [state] {
                // A failed watchdog only stops further backups; the run goes on.
                run_guarded("cluster.watchdog", [&] { state->watchdog_loop(); }, {});
            }));
        }
    } catch (...) {
        std::vector<std::size_t> ended;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // The workers that did start are now the only live ones, so the count matches them.
            state->live_workers = static_cast<std::int32_t>(threads.size());
            // The workers that did start end once the queue is empty.
            ended = state->fail_queue("cluster: no thread for this run");
        }
        state->deliver_all(ended);
        join_all(threads);
        throw;
    }
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        // Waits until every task is final and every on_result call has returned.
        state->wake.wait(lock, [&] { return state->remaining.load() == 0 && state->callbacks_in_flight == 0; });
    }
    std::vector<TaskResult> results;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // The copy lets the state outlive this call without sharing its results.
        results = state->results;
    }
    // Workers and the watchdog are handed off unjoined; launch_backup has already handed off the
    // backups.
    if (options.speculative && options.hand_off) {
        // Stragglers may still run; their results are dropped.
        for (auto& t : threads) options.hand_off(std::move(t));
        return results;
    }
    // Joining the watchdog first means backup_threads can no longer grow before it is swapped out
    // and joined.
    join_all(threads);
    // The watchdog has ended, so no backup thread is added any more.
    std::vector<std::thread> backups;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        backups.swap(state->backup_threads);
    }
    join_all(backups);
    return results;
}

}  // namespace vesko::cluster
