// The sub-agent supervisor and the background-slot gate.
//
// SubagentSupervisor (one per process, subagent_supervisor()) starts each
// background worker coroutine on a strand of its own on the process-wide
// asynchronous runtime, keeps a completion future per worker, reaps the
// finished ones on every spawn and, at process exit, cancels the rest and
// waits for them. Its construction first makes sure the runtime and the
// blocking pool exist, so both outlive it and the shutdown can still run
// workers to their end. spawn() and the shutdown wait on futures: never call
// them from an io thread of the runtime.
//
// The slot gate bounds how many background agents run their sessions at once
// (VESKO_MAX_BG_AGENTS, read once, 1..4096). A worker awaits
// acquire_bg_agent_slot before anything else; the returned guard gives the
// slot back exactly once when the worker ends, however it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async_runtime.hpp"
#include "subagents/registry.hpp"

namespace vesko_agent {

class BgAgentSlotGate {
public:
    // Takes a slot when one is free; false otherwise.
    bool try_acquire();
    // Gives one slot back (never below 0) and traces the new count.
    void release();
    std::int32_t active() const;

private:
    mutable std::mutex mutex_;
    std::int32_t active_ = 0;
};

BgAgentSlotGate& bg_agent_gate();
// VESKO_MAX_BG_AGENTS (default four per hardware thread), read once, 1..4096.
std::int32_t max_background_agents();

// A held slot; releasing the last copy gives it back.
using SlotGuard = std::shared_ptr<void>;

// Polls every 20 ms until a slot is free (admitted: a guard) or the agent's
// status left 0 (not admitted: empty).
boost::asio::awaitable<SlotGuard> acquire_bg_agent_slot(BgAgentSlotGate& gate, std::shared_ptr<BgAgentState> state);

// What the supervisor starts: a factory of the worker coroutine.
using WorkerLaunch = std::function<boost::asio::awaitable<void>()>;

struct SubagentTask {
    std::string agent_id;
    std::shared_ptr<BgAgentState> state;
    std::future<std::int32_t> done;  // 1 on a normal end, the exception otherwise
};

class SubagentSupervisor {
public:
    SubagentSupervisor();
    // The shutdown: cancels every active agent and waits for every worker.
    ~SubagentSupervisor();
    SubagentSupervisor(const SubagentSupervisor&) = delete;
    SubagentSupervisor& operator=(const SubagentSupervisor&) = delete;

    void spawn(const std::string& agent_id, std::shared_ptr<BgAgentState> state, WorkerLaunch launch);
    // Cancels and waits as at exit, leaving the supervisor empty (tests).
    void shutdown();
    std::size_t worker_count() const;

    static std::future<std::int32_t> start_on_strand(vesko::async_runtime::Strand strand, WorkerLaunch launch);
    std::vector<SubagentTask> take_finished();

private:
    mutable std::mutex mutex_;
    std::vector<SubagentTask> workers_;
};

SubagentSupervisor& subagent_supervisor();

// shutdown() of the process's supervisor when one was created; creates
// nothing otherwise. main calls it as it returns, so cancelled children stop
// before the blocking pool is drained and the process's statics go.
void shutdown_started_supervisor();

}  // namespace vesko_agent
