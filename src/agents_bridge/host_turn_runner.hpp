// The host turn runner: one user turn on the in-house agent frameworks
// instead of the classic turn engine. From a HostTurnSpec, a prompt and a
// stream callback it settles the turn's task contract, picks the engine and
// the superstep limit (from the strategy when one is set), builds the chat
// model and the framework tools, finds or compiles the agent graph in a
// process-wide cache, recalls long-term memory into the prompt, runs the
// graph under a stop check, applies the deadline rule and the quality gate,
// captures the turn as memory and finally holds the answer against the
// contract's acceptance criteria.
//
// Any number of threads may call run_host_turn at once (never an I/O thread
// of the runtime). The cache mutex is held only for lookups, insertions,
// removals and eviction; two calls with one key compile once, the second
// waits for the first's build. A cached graph keeps the model, tools,
// backend and checkpointer it was built with; the key holds everything that
// shapes them (engine, thread, model, provider, base URL, system prompt, the
// tool schemas, repository root, checkpoint path, strategy), so a turn never
// runs on a graph built for another setup.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "agents_bridge/host_turn.hpp"

namespace vesko::agents_bridge {

// Never throws for a failure of the turn: it comes back in `error`, and every
// result that reached the end carries `task_result` and `certificate`.
TurnResult run_host_turn(const HostTurnSpec& spec, const std::string& prompt, const StreamCallback& stream);

// The turn's stop check: true once the cancel token is cancelled, the
// caller's check says so, the budget is exhausted or the deadline passed.
std::function<bool()> make_stop_check(const HostTurnSpec& spec);

// The graph cache key of a spec ("deep|" or "graph|" first).
std::string graph_cache_key(const HostTurnSpec& spec, bool deep, const std::string& strategy_description);

// For tests: how many graphs the cache holds, and emptying it.
std::size_t graph_cache_size();
void clear_graph_cache();

}  // namespace vesko::agents_bridge
