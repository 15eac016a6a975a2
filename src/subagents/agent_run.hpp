// The inside of the agent tool, shared by its foreground and background
// paths: the record of one child run (SubagentRun) with the agent record it
// writes as the agent's transcript, and the background worker coroutine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "diagnostics/trace_context.hpp"
#include "hooks/hook_config.hpp"
#include "query/session.hpp"
#include "query/task_contract.hpp"
#include "subagents/registry.hpp"

namespace vesko_agent {

struct SubagentRun {
    std::string agent_id;
    std::string agent_type;
    std::string worktree_path;  // empty when the child is not isolated
    std::shared_ptr<ToolDispatcher> dispatcher;
    vesko::contract::TaskEnvelope envelope;
    std::string transcript_base;

    // The task result of the run, judged against the envelope with the
    // child's own root as the base of relative file targets.
    vesko::contract::TaskResult task_result(const std::string& status, const std::string& output,
                                            const std::string& error, const nlohmann::json& usage) const;
    // The agent record, written as the agent's transcript (atomically; text
    // repaired to UTF-8, so one bad byte never loses the record). Returns it.
    nlohmann::json finish(const std::string& status, const std::string& output, const std::string& error,
                          std::int64_t elapsed_ms) const;
};

// What the SubagentStop hooks need.
struct StopHookContext {
    bool enabled = false;
    std::vector<vesko::hooks::MatcherGroup> groups;
    std::string session_id;
    std::string cwd;
    std::string permission_mode;
};

// The MCP servers a child started for itself (its parent held none to
// share): they stop when the last holder lets go, at the end of the child's
// run. Closing waits for stdio servers to end: never on an io thread.
struct OwnMcpServers {
    std::function<void()> close;
    OwnMcpServers() = default;
    OwnMcpServers(const OwnMcpServers&) = delete;
    OwnMcpServers& operator=(const OwnMcpServers&) = delete;
    ~OwnMcpServers() {
        if (close) close();
    }
};

struct SubagentWorkerContext {
    vesko::query::Session::Options session_options;
    std::shared_ptr<ToolDispatcher> dispatcher;
    std::shared_ptr<BgAgentState> state;
    vesko::trace::TraceContext trace_context;
    // The session's resource ledger (may be empty), where the agent's entry
    // (state->resource_id) is marked started and given its outcome.
    std::shared_ptr<vesko::resources::Ledger> ledger;
    SubagentRun run;
    StopHookContext stop_hooks;
    std::shared_ptr<OwnMcpServers> own_mcp_servers;  // empty when the child shares its parent's
};

// The background worker: slot, session, events, completion. Never lets an
// exception out; every way it ends leaves a final status and wakes waiters.
boost::asio::awaitable<void> subagent_worker(std::shared_ptr<SubagentWorkerContext> ctx);

// Runs the SubagentStop hooks (blocking; call off the io threads).
void run_stop_hooks(const StopHookContext& hooks, const std::string& agent_id, const std::string& agent_type,
                    const std::string& text);

// True for a short reply that reads as "could not do it".
bool reads_as_blocked_report(const std::string& text);

// Appends `text` to `state.output` under the output cap (VESKO_SUBAGENT_MAX_OUTPUT_CHARS).
void append_capped_output(BgAgentState& state, const std::string& text);
// A restarted reply: takes back the last `retract` bytes of output (those the
// cap dropped first), then appends `text` as above.
void restart_capped_output(BgAgentState& state, std::size_t retract, const std::string& text);

}  // namespace vesko_agent
