// The command-line side of background sessions: `--bg` starts the prompt as a
// detached copy of this program writing to a log file, `--ps` lists the live
// runs, `--logs <pid>` prints a run's log as it is now, `--kill <pid>` ends a
// run with its whole process session. The registry is the one of
// background.hpp.
#pragma once

#include <iosfwd>

namespace vesko::cli {
struct Args;
}

namespace vesko::bg_sessions {

// Runs the first of --ps, --kill, --logs, --bg that `args` holds and returns
// its exit code: 0 done, 1 a kill that failed or would hit another process,
// 2 refusals (no prompt, unknown pid, unreadable log, spawn failure), 78
// fatal settings diagnostics before a background start.
int run_background_command(const vesko::cli::Args& args, std::ostream& out, std::ostream& err);

}  // namespace vesko::bg_sessions
