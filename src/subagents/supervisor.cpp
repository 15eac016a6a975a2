/*
 * Runs background sub-agent workers and limits how many hold a session slot at once. spawn() wraps
 * each worker so its parent-cancel callback is released when it ends, starts it on a strand of its
 * own and keeps its completion future in workers_. Each spawn first reaps entries whose status has
 * left 0. shutdown() takes every entry, cancels those still active, notifies all of them and waits
 * for each future. The slot gate is a counter behind a mutex, which acquire_bg_agent_slot polls.
 */
#include "subagents/supervisor.hpp"

#include <atomic>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/env_int.hpp"
#include "diagnostics/trace.hpp"
#include "platform/blocking_pool.hpp"
#include "query/cancellation_token.hpp"
#include "query/session.hpp"

namespace vesko_agent {

bool BgAgentSlotGate::try_acquire() {
    std::lock_guard lock(mutex_);
    // The cap comes from max_background_agents() on each attempt. With the default on 8 hardware
    // threads the cap is 32, so the 33rd caller gets false until a release.
    if (active_ >= max_background_agents()) return false;
    ++active_;
    return true;
}

void BgAgentSlotGate::release() {
    // The line is written under the lock so the trace lists the counts in the
    // order they happened; the last release of a run reads active=0.
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
    if (vesko::trace::enabled(2)) {
        vesko::trace::log(2, "gate", "release: slot freed (active=" + std::to_string(active_) + ")");
    }
}

std::int32_t BgAgentSlotGate::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

BgAgentSlotGate& bg_agent_gate() {
    static BgAgentSlotGate gate;
    return gate;
}

std::int32_t max_background_agents() {
    // hardware_concurrency() may report 0, and the max with 1 keeps the default at 4 or more. 8
    // threads give 32, and any value set is clamped to 1..4096.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<std::int32_t>(vesko::env_int_clamped("VESKO_MAX_BG_AGENTS", 4 * static_cast<std::int64_t>(hw), 1, 4096));
}

boost::asio::awaitable<SlotGuard> acquire_bg_agent_slot(BgAgentSlotGate& gate, std::shared_ptr<BgAgentState> state) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // This is checked before every attempt. An agent killed or cancelled while it waits stops
        // polling and gets an empty guard instead of a slot it would never use.
        if (state->status.load() != kAgentActive) co_return SlotGuard();
        if (gate.try_acquire()) {
            BgAgentSlotGate* g = &gate;
            // The guard's pointer is the gate's address, not an allocation. Its deleter calls
            // release() when the last copy goes, so any way the worker ends gives the slot back
            // once.
            co_return SlotGuard(static_cast<void*>(g), [](void* p) { static_cast<BgAgentSlotGate*>(p)->release(); });
        }
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

SubagentSupervisor::SubagentSupervisor() {
    // Created before the supervisor, so destroyed (or shut down) after it.
    vesko::async_runtime::instance();
    vesko::blocking_pool();
}

SubagentSupervisor::~SubagentSupervisor() { shutdown(); }

std::future<std::int32_t> SubagentSupervisor::start_on_strand(vesko::async_runtime::Strand strand,
                                                              WorkerLaunch launch) {
    auto promise = std::make_shared<std::promise<std::int32_t>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(strand, [launch = std::move(launch)]() { return launch(); },
                          [promise](std::exception_ptr e) {
                              if (e) {
                                  promise->set_exception(e);
                              } else {
                                  promise->set_value(1);
                              }
                          });
    return future;
}

std::vector<SubagentTask> SubagentSupervisor::take_finished() {
    std::lock_guard lock(mutex_);
    std::vector<SubagentTask> finished;
    std::vector<SubagentTask> kept;
    for (auto& t : workers_) {
        (t.state->status.load() != kAgentActive ? finished : kept).push_back(std::move(t));
    }
    workers_ = std::move(kept);
    return finished;
}

namespace {

// Runs the worker and then, however it ended, takes the agent's parent-cancel
// callback off the parent's token: a finished agent leaves nothing behind there.
boost::asio::awaitable<void> run_worker_then_release(WorkerLaunch launch, std::shared_ptr<BgAgentState> state) {
    std::exception_ptr failure;
    try {
        co_await launch();
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is held rather than handled inside the catch. That way this release runs on one
    // path for both endings, and the rethrow still carries the exception to the future.
    state->release_parent_cancel();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void SubagentSupervisor::spawn(const std::string& agent_id, std::shared_ptr<BgAgentState> state, WorkerLaunch launch) {
    // Reaped first, so workers_ does not grow with agents that have ended. A final status can come
    // before the worker has unwound, so their futures are waited on after the lock is dropped.
    std::vector<SubagentTask> reaped = take_finished();
    {
        std::lock_guard lock(mutex_);
        auto strand = boost::asio::make_strand(vesko::async_runtime::instance().io.get_executor());
        WorkerLaunch supervised = [launch = std::move(launch), state] { return run_worker_then_release(launch, state); };
        workers_.push_back({agent_id, state, start_on_strand(strand, std::move(supervised))});
    }
    for (auto& t : reaped) {
        if (t.done.valid()) t.done.wait();
    }
}

void SubagentSupervisor::shutdown() {
    std::vector<SubagentTask> tasks;
    {
        std::lock_guard lock(mutex_);
        // The entries are moved out under the lock, so the waits below run without it.
        tasks = std::move(workers_);
        workers_.clear();
    }
    if (tasks.empty()) return;
    if (vesko::trace::enabled(2)) {
        vesko::trace::log(2, "subagent.supervisor",
                          "shutdown: cancelling " + std::to_string(tasks.size()) + " worker(s)");
    }
    for (auto& t : tasks) {
        // Only agents this call moved from 0 to 3 are cancelled. One already done, errored or
        // cancelled keeps its final status and is only notified.
        if (t.state->finish_status(kAgentCancelled)) {
            // The token as well as the session, as agent_kill does: a tool the
            // child is running (a long bash command) ends now, instead of
            // holding the process's exit until it finishes by itself.
            if (t.state->cancel_token) t.state->cancel_token->cancel("cancelled at exit");
            if (auto session = t.state->session()) session->cancel();
        }
        t.state->notify();
    }
    for (auto& t : tasks) {
        if (t.done.valid()) t.done.wait();
    }
}

std::size_t SubagentSupervisor::worker_count() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

namespace {
std::atomic<SubagentSupervisor*> started_supervisor{nullptr};
}  // namespace

SubagentSupervisor& subagent_supervisor() {
    static SubagentSupervisor supervisor;
    // Recorded on every call so shutdown_started_supervisor finds the instance without
    // constructing one at exit.
    started_supervisor.store(&supervisor);
    return supervisor;
}

void shutdown_started_supervisor() {
    if (SubagentSupervisor* supervisor = started_supervisor.load()) supervisor->shutdown();
}

}  // namespace vesko_agent
