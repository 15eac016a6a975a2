// "/trajectory <path> | off" in the REPL: records the rest of the sitting as
// one trajectory written to a JSON-lines file.
//
// "/trajectory <path>" first checks that the file can be opened for
// appending (a path that cannot be written is refused with its reason and
// nothing changes), finishes a trajectory that is already being recorded
// (it goes to its own file), and begins a new one (task "agent_run", goal
// "interactive CLI REPL session") whose only sink is that file. Every tool
// call of the session's dispatcher becomes a step; each prompt's answer and
// usage are kept. "/trajectory off" finishes and writes it; so does the end
// of the REPL. The program registers this over the run modes' placeholder
// row: the recorder lies beside the run modes, so neither reaches the other.
#pragma once

#include <string>

namespace vesko::run_modes {
struct ReplOptions;
}

namespace vesko::app {

// With a non-empty `launch_path` (--trajectory), recording to that file
// begins when the REPL starts, with `launch_task` (--trajectory-task) as
// the task type.
void attach_trajectory_command(vesko::run_modes::ReplOptions& options, const std::string& launch_path = "",
                               const std::string& launch_task = "");

}  // namespace vesko::app
