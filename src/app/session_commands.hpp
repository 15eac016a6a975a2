// Puts the session commands and the checkpoints into a REPL: one checkpoint
// list for the REPL's whole run, fed by the REPL's prompt gate (a checkpoint
// per prompt) and by the tool dispatcher (a snapshot before each file's first
// change), and the rows "/save", "/load", "/resume", "/branch", "/rename" and
// "/rewind" registered over the REPL's placeholders. The program wires them
// here: the session store lies beside the run modes, not above them.
#pragma once

#include "cli/session_setup.hpp"
#include "run_modes/repl.hpp"
#include "sessions/workspace.hpp"

namespace vesko_agent {
struct ToolDispatcher;
}

namespace vesko::app {

// Gives the dispatcher the session's workspace `layout`: its idempotency
// ledger (the folder made when missing; left as it was when it cannot be),
// the session id "cli:<id>" (also the session's label and the hooks'
// session id) and the workspace folder for the tools.
void bind_dispatcher_to_workspace(vesko_agent::ToolDispatcher& dispatcher,
                                  const vesko::sessions::WorkspaceLayout& layout, vesko::cli::CliSession& session);

void attach_session_commands(vesko::run_modes::ReplOptions& options);

}  // namespace vesko::app
