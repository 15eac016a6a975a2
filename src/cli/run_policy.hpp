// The run policy: the once-per-process decision of which run mode governs
// tool permissions, where it came from and whether the project is trusted.
// `build_run_policy` builds it on its first call (later calls return the same
// policy whatever their inputs); `current_run_policy` reads it.
//
// The mode comes from --run-mode, else --permission-mode, else "ask". A name
// that is no run mode is a fatal diagnostic (exit 78 before any session is
// set up). When the front end may not ask, "ask" becomes its dont-ask form:
// calls that need approval are denied without a question.
#pragma once

#include <string>
#include <vector>

#include "cli/args.hpp"
#include "perm/diagnostic.hpp"
#include "perm/run_mode.hpp"

namespace vesko::cli {

// Front-end kinds.
inline constexpr int kFrontEndCommandLine = 0;
inline constexpr int kFrontEndWorker = 3;
inline constexpr int kFrontEndBackground = 4;
inline constexpr int kFrontEndStreamJson = 5;

struct RunPolicy {
    std::string root;
    std::string config_dir;
    vesko::settings::RunModeInfo mode;
    std::string mode_source;  // "--run-mode", "--permission-mode" or "default"
    std::vector<std::string> additional_dirs;
    std::vector<std::string> warnings;
    std::vector<vesko::settings::Diagnostic> fatal_diagnostics;
    bool trusted = false;
    bool may_ask = false;
    bool interactive = false;

    // The mode asks the user (and a confirmer is needed).
    bool prompts() const { return mode.prompts; }
};

const RunPolicy& build_run_policy(const Args& args, int front_end, bool may_ask, bool interactive);
const RunPolicy* current_run_policy();

// "<file>: <message>" (the message alone when there is no file).
std::string format_diagnostic(const vesko::settings::Diagnostic& diagnostic);

}  // namespace vesko::cli
