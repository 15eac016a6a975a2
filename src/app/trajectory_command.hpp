// "/trajectory <path> | off" in the REPL: records the rest of the sitting as
// one trajectory written to a JSON-lines file.
//
// "/trajectory <path>" first checks that the file can be opened for
// appending (a path that cannot be written is refused with its reason and
// nothing changes), finishes a trajectory that is already being recorded
// (it goes to its own file), and begins a new one (task "agent_run", goal
// "interactive CLI REPL session") whose only sink is that file. After each
// prompt every tool call it made becomes a step, with the thinking that led
// to it; each prompt's answer and usage are kept. "/trajectory off" finishes and writes it; so does the end
// of the REPL. The program registers this over the run modes' placeholder
// row: the recorder lies beside the run modes, so neither reaches the other.
#pragma once

#include <set>
#include <string>

namespace vesko::run_modes {
struct ReplOptions;
}

namespace vesko::app {

// With a non-empty `launch_path` (--trajectory) or `launch_db`
// (--trajectory-db), recording begins when the REPL starts, to that file
// and/or the process's key-value store, with `launch_task`
// (--trajectory-task) as the task type.
void attach_trajectory_command(vesko::run_modes::ReplOptions& options, const std::string& launch_path = "",
                               const std::string& launch_task = "", bool launch_db = false);

// Records the tool calls of `history` (a conversation as JSON text) as steps
// of the open trajectory `id`: each with its input, its result and the
// thinking of the assistant message up to that call. With `recorded`, calls
// whose key is in it are passed over and the keys of the recorded ones are
// added (a sitting records each call once, however its conversation grows).
// Returns the last assistant text of `history`.
std::string record_conversation_steps(const std::string& id, const std::string& history,
                                      std::set<std::string>* recorded = nullptr);

}  // namespace vesko::app
