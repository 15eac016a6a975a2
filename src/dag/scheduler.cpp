#include "dag/scheduler.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "contract/acceptance.hpp"
#include "dag/run_state.hpp"
#include "dag/validate.hpp"
#include "diagnostics/trace.hpp"
#include "platform/thread_start.hpp"
#include "query/cancellation_token.hpp"
#include "query/run_budget.hpp"

namespace vesko::dag {

namespace detail {

std::size_t RunState::append(Node node) {
    const std::size_t index = nodes.size();
    ids.emplace(node.id, index);
    nodes.push_back(std::move(node));
    remaining.push_back(0);
    dependants.emplace_back();
    upstream.emplace_back();
    started.push_back(0);
    rank.push_back(0);
    return index;
}

// The ready set is a binary heap, so taking the next node and adding one
// cost a logarithm of the ready count, not a scan of it.
void RunState::make_ready(std::size_t index) {
    ready.push_back(Ready{nodes[index].priority, rank[index], index});
    std::push_heap(ready.begin(), ready.end(), starts_after);
}

std::size_t RunState::take_ready() {
    std::pop_heap(ready.begin(), ready.end(), starts_after);
    const std::size_t index = ready.back().index;
    ready.pop_back();
    started[index] = 1;
    return index;
}

namespace {
constexpr std::int64_t kUnranked = -1;
}  // namespace

void RunState::fill_ranks(const std::vector<std::size_t>& roots) {
    // Post-order over dependants with an explicit stack: chains may be as
    // long as the node cap.
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, next dependant to visit
    for (std::size_t root : roots) {
        if (rank[root] != kUnranked) continue;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            auto& [n, next] = stack.back();
            if (next < dependants[n].size()) {
                const std::size_t d = dependants[n][next++];
                if (rank[d] == kUnranked) stack.push_back({d, 0});
                continue;
            }
            std::int64_t best = 0;
            for (std::size_t d : dependants[n]) best = std::max(best, rank[d]);
            const std::int64_t own = nodes[n].estimated_ms < 1 ? 1 : nodes[n].estimated_ms;
            rank[n] = own + best;
            stack.pop_back();
        }
    }
}

void RunState::rank_graph() {
    std::vector<std::size_t> all(nodes.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::fill(rank.begin(), rank.end(), kUnranked);
    fill_ranks(all);
}

void RunState::rank_expansion(std::size_t first) {
    // Only the new nodes and the ones not started that lie upstream of them
    // can have longer chains now: a started node's rank orders nothing, and
    // every node upstream of a started one has started too.
    std::vector<std::size_t> stale;
    for (std::size_t i = first; i < nodes.size(); ++i) {
        rank[i] = kUnranked;
        stale.push_back(i);
    }
    const std::size_t added = stale.size();
    for (std::size_t k = 0; k < stale.size(); ++k) {
        for (std::size_t up : upstream[stale[k]]) {
            if (started[up] || rank[up] == kUnranked) continue;
            rank[up] = kUnranked;
            stale.push_back(up);
        }
    }
    // A node not started with nothing left to wait for is in the ready set.
    bool reorder = false;
    for (std::size_t k = added; k < stale.size() && !reorder; ++k) reorder = remaining[stale[k]] == 0;
    fill_ranks(stale);
    if (!reorder) return;
    for (Ready& r : ready) r.rank = rank[r.index];
    std::make_heap(ready.begin(), ready.end(), starts_after);
}

void RunState::chart() { result.critical_path = critical_path(nodes, charted, dependants); }

void RunState::release_dependants(std::size_t index, std::size_t listed, const char* stall_message,
                                  std::size_t ready_before) {
    for (std::size_t i = 0; i < listed; ++i) {
        const std::size_t d = dependants[index][i];
        if (--remaining[d] == 0) make_ready(d);
    }
    if (!failed && !cancelled && ready.empty() && running == 0 && completed < total) {
        failed = true;
        if (error.empty()) error = stall_message;
    }
    // A stop or the end concerns every worker; a newly ready node needs only
    // one (waiting workers are interchangeable, and busy ones look at the
    // ready set before they wait again). Waking them all per node would make
    // a long chain pay a thundering herd at every step. Workers pausing
    // between attempts wait on the same variable, so while any does, all
    // are woken.
    if (failed || cancelled || completed == total || backing_off > 0) {
        wake.notify_all();
        return;
    }
    // The releasing worker itself takes one of them when it comes back to
    // the ready set.
    for (std::size_t i = ready_before + 1; i < ready.size(); ++i) wake.notify_one();
}

}  // namespace detail

namespace {

using detail::RunState;
using nlohmann::json;
using Lock = std::unique_lock<std::mutex>;

constexpr auto kWaitSlice = std::chrono::milliseconds(100);
constexpr const char* kStallUnexpected = "scheduler stalled (unexpected)";
constexpr const char* kStallExpansion = "scheduler stalled (dynamic expansion cycle?)";

void trace_event(int level, const char* area, const std::string& details) {
    if (trace::enabled(level)) trace::log(level, area, details);
}

// The node's own envelope (a node is not moved while it runs), else the
// default one, made in `fallback`: it allows everything, with no criteria
// and no limits.
const contract::TaskEnvelope& envelope_of(const Node& node, std::optional<contract::TaskEnvelope>& fallback) {
    if (node.task_envelope) return *node.task_envelope;
    fallback.emplace();
    fallback->id = node.id;
    fallback->goal = node.id;
    return *fallback;
}

contract::AcceptanceReport judge(const contract::TaskEnvelope& envelope, const json& output, bool execution_ok) {
    return contract::evaluate_acceptance(envelope, output, execution_ok, json::object(), json::object());
}

class Scheduler {
public:
    explicit Scheduler(RunState& state) : s_(state), o_(state.options) {}

    void worker_loop();

private:
    enum class Gate { go, paused, stopped };

    bool wake_condition() const {
        if (s_.failed || s_.cancelled || s_.completed == s_.total) return true;
        if (o_.control && o_.control->cancel_requested.load()) return true;
        const bool paused = o_.control && o_.control->paused.load();
        if (paused) return false;
        if (o_.cancel_token && o_.cancel_token->is_cancelled()) return true;  // its callback wakes us
        return !s_.ready.empty();
    }

    // Sets the cancelled flag with `reason` (kept only when no text is set).
    void stop_cancelled(const char* reason) {
        s_.cancelled = true;
        if (s_.error.empty()) s_.error = reason;
        s_.wake.notify_all();
    }

    // The stop tests of the worker loop, under the lock. While paused only
    // RunControl's cancel is tested.
    Gate stop_tests() {
        if (o_.control && o_.control->cancel_requested.load()) {
            stop_cancelled("cancelled");
            return Gate::stopped;
        }
        if (o_.control && o_.control->paused.load()) return Gate::paused;
        bool cancel = o_.cancel_token && o_.cancel_token->is_cancelled();
        if (!cancel && o_.should_cancel) {
            try {
                cancel = o_.should_cancel();
            } catch (...) {
                cancel = false;
            }
        }
        if (cancel) {
            stop_cancelled("cancelled");
            return Gate::stopped;
        }
        if (o_.deadline_ms > 0 && s_.elapsed_ms() >= o_.deadline_ms) {
            stop_cancelled("deadline exceeded");
            return Gate::stopped;
        }
        if (o_.budget && o_.budget->exhausted(runtime::unix_now_ms())) {
            stop_cancelled("budget exhausted");
            return Gate::stopped;
        }
        return Gate::go;
    }

    std::size_t take_best() {
        const std::size_t index = s_.take_ready();
        ++s_.running;
        s_.peak = std::max(s_.peak, s_.running);
        return index;
    }

    // The pause before the next attempt, spent waiting on the run: false when
    // the run was stopped meanwhile (by any worker, or by a stop test made
    // here), so the node gives up its retries.
    bool back_off(std::int64_t pause_ms) {
        Lock lock(s_.mutex);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms);
        ++s_.backing_off;
        bool go_on = true;
        for (;;) {
            if (s_.failed || s_.cancelled || stop_tests() == Gate::stopped) {
                go_on = false;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) break;
            s_.wake.wait_until(lock, std::min(until, now + kWaitSlice));
        }
        --s_.backing_off;
        return go_on;
    }

    void deliver_progress();
    void deliver_event(std::size_t index, std::int32_t status, std::int64_t at, std::int64_t duration,
                       const std::string& error);
    // The outputs of a node's dependencies, by id, in depends_on order.
    using Upstream = std::vector<std::pair<const std::string*, const json*>>;
    // Found under the lock when the node is taken, copied into the task's
    // inputs after it: an output never changes once filed, and the map's
    // elements stay where they are while other workers file theirs.
    Upstream upstream_of(std::size_t index) const;
    void run_node(std::size_t index, const Upstream& upstream);
    bool restore(std::size_t index, std::int64_t start);
    // Calls expand outside the lock; nothing when absent or it threw (the
    // failure is then written into the run).
    std::vector<Node> expand(const Node& node, const json& output);
    void merge_and_release(std::size_t index, std::size_t listed, std::vector<Node> added, const char* stall_message);

    RunState& s_;
    const RunOptions& o_;
};

ProgressSnapshot snapshot_of(const RunState& s) {
    ProgressSnapshot p;
    p.total = s.total;
    p.completed = s.completed;
    p.running = s.running;
    p.ready = s.ready.size();
    const std::uint64_t busy = p.ready + p.completed + static_cast<std::uint64_t>(std::max(s.running, 0));
    p.pending = busy >= p.total ? 0 : p.total - busy;
    p.paused = s.options.control && s.options.control->paused.load();
    p.cancelled = s.cancelled || (s.options.control && s.options.control->cancel_requested.load());
    p.fraction = p.total == 0 ? 1.0 : static_cast<double>(p.completed) / static_cast<double>(p.total);
    p.elapsed_ms = s.elapsed_ms();
    if (p.completed > 0 && p.completed < p.total) {
        const double per_node = static_cast<double>(s.busy_ms) / static_cast<double>(p.completed);
        const double workers = s.workers < 2 ? 1.0 : static_cast<double>(s.workers);
        p.eta_ms = static_cast<std::int64_t>(per_node * static_cast<double>(p.total - p.completed) / workers);
    }
    return p;
}

void deliver_snapshot(RunState& s) {
    if (!s.options.on_progress) return;
    ProgressSnapshot snapshot;
    {
        Lock lock(s.mutex);
        snapshot = snapshot_of(s);
    }
    try {
        s.options.on_progress(snapshot);
    } catch (...) {
    }
}

void Scheduler::deliver_progress() { deliver_snapshot(s_); }

void Scheduler::deliver_event(std::size_t index, std::int32_t status, std::int64_t at, std::int64_t duration,
                              const std::string& error) {
    if (!o_.on_node_event) return;
    const Node& node = s_.nodes[index];
    NodeEvent event{node.id, index, status, at, duration, error, node.depends_on};
    try {
        o_.on_node_event(event);
    } catch (...) {
    }
}

void Scheduler::worker_loop() {
    Lock lock(s_.mutex);
    for (;;) {
        s_.wake.wait_for(lock, kWaitSlice, [this] { return wake_condition(); });
        if (s_.failed || s_.cancelled) return;
        if (s_.completed == s_.total) return;
        if (stop_tests() != Gate::go) {
            if (s_.cancelled) return;
            continue;  // paused
        }
        if (s_.ready.empty()) continue;
        const std::size_t index = take_best();
        const Upstream upstream = upstream_of(index);
        lock.unlock();
        deliver_progress();
        run_node(index, upstream);
        lock.lock();
    }
}

std::vector<Node> Scheduler::expand(const Node& node, const json& output) {
    if (!o_.expand) return {};
    std::string failure;
    try {
        return o_.expand(node.id, output);
    } catch (const std::exception& e) {
        failure = "dynamic expansion failed at '" + node.id + "': " + e.what();
    } catch (...) {
        failure = "dynamic expansion failed at '" + node.id + "': unknown error";
    }
    Lock lock(s_.mutex);
    if (s_.error.empty()) s_.error = failure;
    s_.failed = true;
    s_.wake.notify_all();
    return {};
}

void Scheduler::merge_and_release(std::size_t index, std::size_t listed, std::vector<Node> added,
                                  const char* stall_message) {
    const std::size_t ready_before = s_.ready.size();
    if (!added.empty() && !detail::merge_expansion(s_, std::move(added)).empty()) s_.failed = true;
    s_.release_dependants(index, listed, stall_message, ready_before);
}

bool Scheduler::restore(std::size_t index, std::int64_t start) {
    const Node& node = s_.nodes[index];
    {
        // An upstream node that ran again (its definition changed, or it had
        // not finished) may have given other output than this node's stored
        // one was made from: the node runs again.
        Lock lock(s_.mutex);
        for (const std::string& dep : node.depends_on) {
            if (s_.restored.count(dep) == 0) return false;
        }
    }
    std::optional<json> stored;
    try {
        stored = o_.load_result(node.id);
    } catch (...) {
        stored.reset();
    }
    if (!stored) return false;

    std::optional<contract::TaskEnvelope> default_envelope;
    const contract::TaskEnvelope& envelope = envelope_of(node, default_envelope);
    contract::TaskResult task_result;
    task_result.task_id = node.id;
    task_result.ok = true;
    task_result.output = *stored;
    task_result.acceptance = judge(envelope, *stored, true);
    // A stored output that fails the node's required criteria (a rejected
    // output is stored too) is not trusted: the node runs again.
    if (!task_result.acceptance.all_required_passed()) return false;

    std::vector<Node> added = expand(node, *stored);
    const bool added_any = !added.empty();
    const std::int64_t end = s_.elapsed_ms();
    // What is recorded is made before the lock is taken: the lock is held
    // only to file it.
    runtime::CompletionCertificate certificate = runtime::certify_execution(envelope, task_result, "");
    NodeRecord record{node.id, index, to_int(NodeStatus::skipped), start, end, 0, node.depends_on, "", 0};
    {
        Lock lock(s_.mutex);
        const std::size_t listed = s_.dependants[index].size();
        s_.restored.insert(node.id);
        s_.result.outputs[node.id] = std::move(*stored);
        s_.result.certificates[node.id] = std::move(certificate);
        s_.result.task_results[node.id] = std::move(task_result);
        s_.result.order.push_back(node.id);
        s_.result.records.push_back(std::move(record));
        --s_.running;
        ++s_.completed;
        merge_and_release(index, listed, std::move(added), added_any ? kStallExpansion : kStallUnexpected);
    }
    deliver_event(index, to_int(NodeStatus::skipped), end, 0, "");
    deliver_progress();
    return true;
}

Scheduler::Upstream Scheduler::upstream_of(std::size_t index) const {
    const Node& node = s_.nodes[index];
    Upstream upstream;
    upstream.reserve(node.depends_on.size());
    for (const std::string& dep : node.depends_on) {
        auto it = s_.result.outputs.find(dep);
        if (it != s_.result.outputs.end()) upstream.emplace_back(&dep, &it->second);
    }
    return upstream;
}

void Scheduler::run_node(std::size_t index, const Upstream& upstream) {
    const Node& node = s_.nodes[index];
    const std::int64_t start = s_.elapsed_ms();
    if (o_.load_result && restore(index, start)) return;

    deliver_event(index, to_int(NodeStatus::running), start, 0, "");

    Inputs inputs;
    for (const auto& [dep, output] : upstream) inputs[*dep] = *output;

    std::optional<contract::TaskEnvelope> default_envelope;
    const contract::TaskEnvelope& envelope = envelope_of(node, default_envelope);
    const std::int32_t allowed = node.max_attempts < 1 ? 1 : node.max_attempts;
    std::int64_t pause = node.retry_backoff_ms;
    std::int32_t attempt = 0;
    std::string last_error;
    std::optional<json> output;
    contract::AcceptanceReport report;
    bool accepted = false;
    bool abandoned = false;
    for (attempt = 1;; ++attempt) {
        last_error.clear();
        output.reset();
        if (!node.task) {
            output = json();
        } else {
            try {
                output = node.task(inputs);
            } catch (const std::exception& e) {
                last_error = e.what();
            } catch (...) {
                last_error = "unknown exception";
            }
        }
        if (output) {
            report = judge(envelope, *output, true);
            accepted = report.all_required_passed();
            if (accepted) break;
            // An output that fails a required criterion uses up an attempt
            // like an exception; the last one is kept and recorded.
            trace_event(3, "dag.node.rejected", "index=" + std::to_string(index) + " reason=acceptance");
            last_error = "acceptance failed";
        }
        if (attempt >= allowed) break;
        trace_event(3, "dag.node.retrying", "index=" + std::to_string(index) + " attempt=" + std::to_string(attempt + 1));
        if (pause > 0) {
            if (!back_off(pause)) {
                abandoned = true;
                break;
            }
            pause = pause > (INT64_MAX / 2) ? INT64_MAX : pause * 2;
        } else {
            Lock lock(s_.mutex);
            if (s_.failed || s_.cancelled) {
                abandoned = true;
                break;
            }
        }
    }
    const std::int64_t end = s_.elapsed_ms();
    const std::int64_t duration = end - start;

    if (!output) {
        trace_event(4, "dag.node.failed", "index=" + std::to_string(index) + " attempts=" + std::to_string(attempt));
        contract::TaskResult task_result;
        task_result.task_id = node.id;
        task_result.ok = false;
        task_result.error = last_error;
        task_result.acceptance = judge(envelope, json(), false);
        runtime::CompletionCertificate certificate = runtime::certify_execution(envelope, task_result, "");
        NodeRecord record{node.id, index, to_int(NodeStatus::error), start, end, duration,
                          node.depends_on, last_error, attempt};
        {
            Lock lock(s_.mutex);
            // A node that gave up its retries because the run was stopped
            // leaves the stop reason alone.
            if (!s_.failed && !(abandoned && s_.cancelled)) {
                s_.failed = true;
                s_.error = "node '" + node.id + "' failed after " + std::to_string(attempt) +
                           " attempt(s): " + last_error;
            }
            s_.result.records.push_back(std::move(record));
            s_.result.certificates[node.id] = std::move(certificate);
            s_.result.task_results[node.id] = std::move(task_result);
            --s_.running;
            ++s_.completed;
            s_.busy_ms += duration;
            s_.wake.notify_all();
        }
        deliver_event(index, to_int(NodeStatus::error), end, duration, last_error);
        deliver_progress();
        return;
    }

    contract::TaskResult task_result;
    task_result.task_id = node.id;
    task_result.output = *output;
    task_result.acceptance = std::move(report);
    task_result.ok = accepted;
    std::vector<Node> added;
    if (accepted) added = expand(node, *output);
    const std::string record_error = accepted ? "" : "acceptance failed";
    runtime::CompletionCertificate certificate = runtime::certify_execution(envelope, task_result, "");
    NodeRecord record{node.id, index, to_int(accepted ? NodeStatus::ok : NodeStatus::error), start, end,
                      duration, node.depends_on, record_error, attempt};
    json filed = *output;  // the run's copy; *output goes on to store_result
    {
        Lock lock(s_.mutex);
        const std::size_t listed = s_.dependants[index].size();
        s_.result.outputs[node.id] = std::move(filed);
        s_.result.certificates[node.id] = std::move(certificate);
        s_.result.task_results[node.id] = std::move(task_result);
        s_.result.order.push_back(node.id);
        s_.result.records.push_back(std::move(record));
        --s_.running;
        ++s_.completed;
        s_.busy_ms += duration;
        if (!accepted) {
            s_.failed = true;
            if (s_.error.empty()) s_.error = "node '" + node.id + "' failed required acceptance criteria";
        }
        merge_and_release(index, listed, std::move(added), kStallExpansion);
    }
    if (o_.store_result) {
        try {
            o_.store_result(node.id, *output);
        } catch (...) {
        }
    }
    deliver_event(index, to_int(accepted ? NodeStatus::ok : NodeStatus::error), end, duration, record_error);
    deliver_progress();
}

std::int32_t worker_count(const RunOptions& options, std::size_t node_count) {
    std::int64_t count = options.max_concurrency >= 1 ? options.max_concurrency
                         : options.expand           ? 8
                                                    : static_cast<std::int64_t>(node_count);
    if (!options.expand && count > static_cast<std::int64_t>(node_count)) count = static_cast<std::int64_t>(node_count);
    return count < 1 ? 1 : static_cast<std::int32_t>(count);
}

// Wakes the workers as soon as the run's token is cancelled, instead of at
// their next 100 ms check; the registration is taken back when the run ends.
class TokenWakeup {
public:
    TokenWakeup(const std::shared_ptr<runtime::CancellationToken>& token, const std::shared_ptr<RunState>& state)
        : token_(token) {
        if (!token_) return;
        std::weak_ptr<RunState> weak = state;
        id_ = token_->on_cancel([weak] {
            if (auto s = weak.lock()) s->wake.notify_all();
        });
    }
    ~TokenWakeup() {
        if (token_ && id_ != 0) token_->remove_callback(id_);
    }
    TokenWakeup(const TokenWakeup&) = delete;
    TokenWakeup& operator=(const TokenWakeup&) = delete;

private:
    std::shared_ptr<runtime::CancellationToken> token_;
    std::uint64_t id_ = 0;
};

}  // namespace

RunResult run(std::vector<Node> nodes, const RunOptions& options) {
    RunResult rejected;
    if (std::string problem = validate(nodes); !problem.empty()) {
        trace_event(3, "dag.run.rejected", "reason=invalid_graph");
        rejected.error = std::move(problem);
        return rejected;
    }
    if (nodes.size() > options.max_nodes) {
        trace_event(3, "dag.run.rejected", "reason=node_cap");
        rejected.error = "graph exceeds node cap";
        return rejected;
    }
    if (nodes.empty()) {
        rejected.ok = true;
        return rejected;
    }

    auto state = std::make_shared<RunState>(options);
    RunState& s = *state;
    s.workers = worker_count(options, nodes.size());
    for (Node& node : nodes) s.append(std::move(node));
    nodes.clear();
    for (std::size_t i = 0; i < s.nodes.size(); ++i) {
        for (const std::string& dep : s.nodes[i].depends_on) {
            const std::size_t up = s.ids.at(dep);
            s.dependants[up].push_back(i);
            s.upstream[i].push_back(up);
        }
        s.remaining[i] = static_cast<std::int32_t>(s.nodes[i].depends_on.size());
    }
    s.rank_graph();
    s.total = s.nodes.size();
    s.charted = s.nodes.size();
    s.start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < s.nodes.size(); ++i) {
        if (s.remaining[i] == 0) s.make_ready(i);
    }

    TokenWakeup wakeup(options.cancel_token, state);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(s.workers));
    for (std::int32_t w = 0; w < s.workers; ++w) {
        try {
            threads.push_back(spawn_worker_thread("dag.worker-" + std::to_string(w), [&s] {
                // An exception outside a task (tasks' own are caught) leaves
                // a node counted as running forever: the run stops as failed
                // so the other workers leave, and the thread routine logs it.
                auto stop = [&s](const std::string& why) {
                    Lock lock(s.mutex);
                    s.failed = true;
                    if (s.error.empty()) s.error = "scheduler worker failed: " + why;
                    s.wake.notify_all();
                };
                Scheduler scheduler(s);
                try {
                    scheduler.worker_loop();
                } catch (const std::exception& e) {
                    stop(e.what());
                    throw;
                } catch (...) {
                    stop("unknown exception");
                    throw;
                }
            }));
        } catch (const std::exception& e) {
            Lock lock(s.mutex);
            s.failed = true;
            if (s.error.empty()) s.error = std::string("scheduler could not start a worker: ") + e.what();
            s.wake.notify_all();
            break;
        }
    }
    deliver_snapshot(s);
    for (std::thread& t : threads) t.join();

    RunResult result;
    {
        Lock lock(s.mutex);
        s.result.duration_ms = s.elapsed_ms();
        s.result.peak_running = s.peak;
        s.chart();
    }
    deliver_snapshot(s);
    Lock lock(s.mutex);
    result = std::move(s.result);
    const std::string counts = "completed=" + std::to_string(s.completed) + " total=" + std::to_string(s.total);
    if (s.cancelled) {
        trace_event(3, "dag.run.cancelled", counts);
        result.error = s.error.empty() ? "cancelled" : s.error;
        result.ok = false;
    } else if (s.failed) {
        trace_event(4, "dag.run.failed", counts);
        result.error = s.error;
        result.ok = false;
    } else {
        result.ok = s.completed == s.total;
        if (!result.ok) result.error = kStallUnexpected;
        trace_event(2, "dag.run.completed", std::string("ok=") + (result.ok ? "true" : "false") + " total=" +
                                                std::to_string(s.total) +
                                                " duration_ms=" + std::to_string(result.duration_ms));
    }
    return result;
}

}  // namespace vesko::dag
