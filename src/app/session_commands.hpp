// Puts the session commands and the checkpoints into a REPL: one checkpoint
// list for the REPL's whole run, fed by the REPL's prompt gate (a checkpoint
// per prompt) and by the tool dispatcher (a snapshot before each file's first
// change), and the rows "/save", "/load", "/resume", "/branch", "/rename" and
// "/rewind" registered over the REPL's placeholders. The program wires them
// here: the session store lies beside the run modes, not above them.
#pragma once

#include "run_modes/repl.hpp"

namespace vesko::app {

void attach_session_commands(vesko::run_modes::ReplOptions& options);

}  // namespace vesko::app
