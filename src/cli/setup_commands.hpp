// --init-only and --maintenance: the project's Setup hooks (and, for
// --init-only, its SessionStart hooks) run once, and the process ends without
// an agent run.
#pragma once

#include <iosfwd>

#include "cli/args.hpp"
#include "cli/run_policy.hpp"

namespace vesko::cli {

// The trigger is "init" with --init-only (also together with --maintenance),
// else "maintenance". Notes go to `err` at the verbose display level only.
int run_setup_hook_commands(const Args& args, const RunPolicy& policy, std::ostream& err);

}  // namespace vesko::cli
