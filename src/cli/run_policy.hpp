// The run policy: the once-per-process decision of which run mode governs
// tool permissions, where it came from and whether the project is trusted.
// `build_run_policy` builds it on its first call (later calls return the same
// policy whatever their inputs); `current_run_policy` reads it.
//
// Trust comes only from the trust store or --trust-project; a run without a
// terminal never implies it. The user settings are always read, the project
// and local settings only for a trusted project (an untrusted one still adds
// its deny and ask rules). The mode and the rule list are then decided from
// the settings and the flags; a fatal settings diagnostic (an unknown run
// mode among them) ends the process with 78 before any session is set up.
#pragma once

#include <string>
#include <vector>

#include "cli/args.hpp"
#include "perm/diagnostic.hpp"
#include "perm/rule.hpp"
#include "perm/run_mode.hpp"

namespace vesko::runtime {
class SessionRuntime;
}

namespace vesko::cli {


struct RunPolicy {
    std::string root;
    std::string config_dir;
    vesko::settings::RunModeInfo mode;
    std::string mode_source;  // "--run-mode", "--permission-mode" or "default"
    std::vector<std::string> additional_dirs;
    std::vector<std::string> warnings;
    std::vector<vesko::settings::Diagnostic> fatal_diagnostics;
    std::vector<vesko::perm::Rule> rules;  // settings rules plus --allow-tool / --deny-tool
    bool hooks_allowed = true;             // project hooks may run
    bool trusted = false;
    bool may_ask = false;
    bool interactive = false;

    // The mode asks the user (and a confirmer is needed).
    bool prompts() const { return mode.prompts; }
};

// `front_end` is one of the settings' front-end kinds (kFrontEndCommandLine...).
const RunPolicy& build_run_policy(const Args& args, int front_end, bool may_ask, bool interactive);
const RunPolicy* current_run_policy();

// The process's "cli" run store: the record of every prompt the one-shot
// front end runs (its run and how its turn ended). Created on first use,
// kept until exit; any thread may use it.
vesko::runtime::SessionRuntime& cli_run_store();

}  // namespace vesko::cli
