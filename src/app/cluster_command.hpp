// `vesko --cluster fleet.json ...`: maps the command line onto the cluster
// command and supplies what the cluster library may not reach itself: the
// run policy's settings check, the permission gate for the shell commands
// of local nodes (the session's rules and run mode, exactly as the shell
// tool's commands are judged; a command that would need approval is
// refused, as nobody is there to give it), the credential variables kept
// from those commands, and the worker drain for speculative runs.
#pragma once

#include "cli/args.hpp"

namespace vesko::app {

int run_cluster_cli(vesko::cli::Args args);

}  // namespace vesko::app
