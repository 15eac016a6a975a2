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
#include "diagnostics/trace.hpp"
#include "platform/thread_start.hpp"

namespace vesko::cluster {

namespace {

constexpr std::string_view kUnschedulable = "unschedulable";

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
            if (!carries_labels(*s.node, task.required_labels)) continue;
            label_match = true;
            if (!s.eligible || task.cost > s.free || task.cost > global) continue;
            double score = (1.0 - std::clamp(s.load, 0.0, 1.0)) * s.free;
            if (score > best_score) {
                best_score = score;
                best = &s;
            }
        }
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

std::string worker_failure_text(const WorkerFailure& failure) {
    return std::string(failure.non_standard ? "worker_unknown_exception" : "worker_exception") + "[" +
           failure.label + "]: " + failure.message;
}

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
            const auto* indices = &by_node[node_id];
            threads.push_back(spawn_worker_thread("cluster.batch_thread." + node_id, [&, node, indices] {
                run_guarded(
                    "cluster.batch." + node->id,
                    [&] {
                        std::vector<TaskSpec> list;
                        list.reserve(indices->size());
                        for (auto i : *indices) list.push_back(tasks[i]);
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
        join_all(threads);
        throw;
    }
    join_all(threads);
    if (options.on_result) {
        for (const auto& r : results) options.on_result(r);
    }
    return results;
}

namespace {

struct InFlight {
    std::string node_id;
    std::int64_t start_ms = 0;
};

struct RunState {
    FleetSpec fleet;
    std::shared_ptr<ITransport> transport;
    std::vector<TaskSpec> tasks;
    ExecutorOptions options;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::size_t> pending;
    std::vector<TaskResult> results;
    std::vector<char> done;
    std::unordered_map<std::size_t, InFlight> in_flight_attempts;
    std::unordered_map<std::string, std::vector<std::string>> tried_nodes;
    std::unordered_map<std::string, std::int32_t> node_load;
    std::vector<std::int64_t> durations_ms;
    std::atomic<std::int32_t> remaining{0};
    std::int32_t live_workers = 0;

    bool tried(const std::string& task_id, const std::string& node_id) {
        auto it = tried_nodes.find(task_id);
        return it != tried_nodes.end() && std::find(it->second.begin(), it->second.end(), node_id) != it->second.end();
    }

    const NodeSpec* pick_node(const TaskSpec& task, bool avoid_tried) {
        std::vector<NodeHealth> reports;
        reports.reserve(fleet.nodes.size());
        for (const auto& node : fleet.nodes) {
            NodeHealth h;
            h.node_id = node.id;
            h.capacity = node_capacity(node);
            h.in_flight = node_load[node.id];
            bool off = options.draining_nodes.count(node.id) > 0 || (avoid_tried && tried(task.id, node.id));
            h.state = off ? NodeState::offline : NodeState::online;
            reports.push_back(std::move(h));
        }
        auto plan = plan_placements(fleet, {task}, reports);
        return plan[0].node_id.empty() ? nullptr : fleet.find_node(plan[0].node_id);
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

    bool record_result(std::size_t index, TaskResult result, std::int32_t attempts, std::int64_t start_ms) {
        if (done[index]) return false;
        done[index] = 1;
        result.attempts = attempts;
        if (!result.ok && trace::enabled(3))
            trace::log(3, "cluster.task.failed", "attempts=" + std::to_string(attempts));
        results[index] = std::move(result);
        if (start_ms >= 1) {
            auto elapsed = monotonic_ms() - start_ms;
            if (elapsed >= 0) durations_ms.push_back(elapsed);
        }
        remaining.fetch_sub(1);
        wake.notify_all();
        return true;
    }

    // Ends every queued task with the same failure text.
    void fail_queue(const std::string& error) {
        for (auto i : pending) {
            TaskResult r;
            r.task_id = tasks[i].id;
            r.error = error;
            record_result(i, std::move(r), 0, 0);
        }
        pending.clear();
        wake.notify_all();
    }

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
            while (pending.empty()) {
                if (remaining.load() == 0) return;
                wake.wait(lock);
            }
            if (options.cancel && options.cancel->load()) {
                fail_queue("cancelled");
                return;
            }
            const NodeSpec* node = nullptr;
            auto pos = pending.begin();
            for (; pos != pending.end(); ++pos) {
                const auto& task = tasks[*pos];
                node = pick_node(task, true);
                if (node) break;
                if (untried_usable_node(task)) continue;
                node = pick_node(task, false);
                if (node) break;
            }
            if (!node) {
                if (static_cast<std::size_t>(remaining.load()) <= pending.size()) {
                    fail_queue("unschedulable: no eligible node");
                    return;
                }
                wake.wait_for(lock, std::chrono::milliseconds(25));
                continue;
            }
            const std::size_t index = *pos;
            pending.erase(pos);
            const TaskSpec& task = tasks[index];
            node_load[node->id] += task.cost;
            in_flight_attempts[index] = InFlight{node->id, monotonic_ms()};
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
            if (done[index]) {
                wake.notify_all();
                continue;
            }
            std::int32_t a = ++results[index].attempts;
            if (result.ok || a >= task.max_attempts) {
                // run_per_task joins every worker before it returns, so this
                // callback never outlives the run.
                bool final = record_result(index, std::move(result), a, start_ms);
                lock.unlock();
                if (final && options.on_result) options.on_result(results_copy(index));
                continue;
            }
            tried_nodes[task.id].push_back(node->id);
            result.attempts = a;
            results[index] = std::move(result);
            pending.push_back(index);
            wake.notify_all();
        }
    }

    TaskResult results_copy(std::size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        return results[index];
    }

    // A worker whose loop failed ends the task it held, and when it was the
    // last worker, every queued task, so the run never waits forever.
    void worker_failed(std::ptrdiff_t current, const WorkerFailure& failure) {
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
            record_result(index, std::move(r), results[index].attempts + 1, 0);
        }
        if (--live_workers == 0) fail_queue(text);
    }
};

}  // namespace

std::vector<TaskResult> Executor::run_per_task(const std::vector<TaskSpec>& tasks,
                                               const ExecutorOptions& options) const {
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
                if (!failed) {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    --state->live_workers;
                }
            }));
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->live_workers = static_cast<std::int32_t>(threads.size());
            // The workers that did start end once the queue is empty.
            state->fail_queue("cluster: no thread for this run");
        }
        join_all(threads);
        throw;
    }
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->wake.wait(lock, [&] { return state->remaining.load() == 0; });
    }
    join_all(threads);
    return state->results;
}

}  // namespace vesko::cluster
