// Puts the session commands and the checkpoints into a REPL: one checkpoint
// list for the REPL's whole run, fed by the REPL's prompt gate (a checkpoint
// per prompt) and by the tool dispatcher (a snapshot before each file's first
// change), and the rows "/save", "/load", "/resume", "/branch", "/rename" and
// "/rewind" registered over the REPL's placeholders.
#pragma once

#include "run_modes/repl.hpp"

namespace vesko::sessions {

void attach_session_commands(vesko::run_modes::ReplOptions& options);

}  // namespace vesko::sessions
