// The worker side of a cluster task for transports that start one process
// per task (the SSH transport, the HTTP test worker): `vesko --worker-exec`
// reads one task as JSON from standard input, runs it and writes exactly one
// reply line ({"ok", "output", "error"}, in that order) to standard output;
// the exit code is 0 when the task succeeded, else 1 (78 for fatal settings).
//
// The runner of make_worker_runner knows three kinds of task:
//   "shell"  payload "command": run by the POSIX shell after the run mode's
//            permission check of the same command as a "bash" call, with the
//            payload on its standard input; its standard output must be JSON
//            and becomes the output;
//   "tool"   payload "name" and "input": one call of a built-in tool through
//            the tool dispatcher (its permission pipeline included);
//   "agent"  one turn on the agent frameworks with this worker's model
//            connection; output {"result", "actual_policy"}.
// A runner may serve several tasks: it shares one dispatcher and resolves the
// model connection once, on the first agent task. Task failures are results,
// never exceptions.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "agents_bridge/host_turn.hpp"
#include "cli/args.hpp"
#include "cluster/records.hpp"

namespace vesko::run_modes {

// Standard input larger than this is refused unread past the limit.
inline constexpr std::size_t kMaxWorkerTaskBytes = 16u << 20;

using WorkerRunner = std::function<vesko::cluster::LocalResult(const vesko::cluster::TaskSpec&)>;

// The --worker-exec mode over the process's standard streams.
int run_worker_exec(const vesko::cli::Args& args);
int run_worker_exec(const vesko::cli::Args& args, std::istream& in, std::ostream& out);

WorkerRunner make_worker_runner(const vesko::cli::Args& args);

// Writes the reply line.
void print_worker_result(std::ostream& out, bool ok, const vesko::cluster::Json& output, const std::string& error);

// The stream callback of the agent kind: appends text deltas to `answer`.
void collect_text_delta(std::string& answer, const vesko::agents_bridge::StreamEvent& event);

}  // namespace vesko::run_modes
