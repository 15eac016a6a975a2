// The agent-engine run: `vesko --engine <focused|standard|deep|auto|plan>
// "<prompt>"` runs the prompt as one host turn on the agent frameworks (the
// graph agent or the deep agent, chosen by the strategy) whose model calls go
// through the turn engine and whose tool calls go through the session's tool
// dispatcher, permission questions and hooks included. Checkpoints of the
// conversation thread go to a key-value store under the dispatcher's state
// folder; the thread is the saved session's, so a later run of the same
// session continues it, while a run without one starts a thread of its own.
// The turn ends with the run's finishing steps, its conversation in the
// outcome's history, and under the run's --token-budget.
//
// The stream printer writes the answer to standard output and the tool notes
// to standard error as they happen; it is called on the bridge's threads while
// the main thread waits. Ctrl-C ends the turn and the run as interrupted.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agents_bridge/host_turn.hpp"
#include "cli/args.hpp"
#include "cli/session_setup.hpp"
#include "run_modes/one_shot.hpp"

namespace vesko_agent {
class ToolDispatcher;
}
namespace vesko::runtime {
class CancellationToken;
}

namespace vesko::run_modes {

// `prior_history` is the session's conversation so far; the engine's thread
// starts from it when its checkpoints hold none (a session the classic engine
// saved, a checkpoint store that cannot be read).
RunOutcome run_one_prompt_agents(const vesko::cli::Args& args, const std::string& prompt,
                                 const RunConnection& connection, vesko::cli::CliSession& session,
                                 const std::string& system_prompt, const std::string& prior_history);

// The turn's model settings from the command line and the connection: the
// provider, model, key, base URL, failover and the fast and strong models.
void set_turn_models(vesko::agents_bridge::HostTurnSpec& spec, const vesko::cli::Args& args,
                     const RunConnection& connection);

// The tool-dispatch adapter of the agent modes: the session's dispatcher under
// each call's own tool-use id (the model's, or a fresh one for a call without
// it), so the idempotency ledger replays only a true repeat of one call; no
// result gives {"tool dispatch failed", error}. Each call is marked shown on
// the console first, so its question is asked at once.
vesko::agents_bridge::ToolDispatch make_agent_dispatch(vesko::cli::CliSession& session);

// `call_id`, or a fresh id unique to this call when it is empty.
std::string tool_call_id_or_fresh(std::string_view call_id);

// The conversation thread of the agent modes: the saved session's, else the
// session record's engine thread (picked fresh on first use), so a run
// without a session never continues another run's conversation.
std::string agent_thread_id(vesko::cli::CliSession& session);

// Where an agent thread's checkpoints live: the session's folder, or the
// project's own state folder when the run has no saved session.
std::string agent_checkpoint_path(vesko_agent::ToolDispatcher* dispatcher, const std::string& root);
// Where the deep agent keeps what its summaries drop: the artifacts folder of
// the session, or of the project's state folder without one.
std::string agent_history_root(vesko_agent::ToolDispatcher* dispatcher, const std::string& root);

// Cancels `token` ("interrupted") as soon as Ctrl-C is pressed, until it goes
// out of scope. The frameworks look at the interrupt only between their
// steps; the token ends a running tool or model request at once.
class InterruptWatch {
public:
    explicit InterruptWatch(std::shared_ptr<vesko::runtime::CancellationToken> token);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace vesko::run_modes
