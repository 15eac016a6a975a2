// The REPL commands that change what the next prompt runs with, or start
// work other than a prompt: model, profiles, thinking effort, routing,
// retrieval, feature toggles, trajectories, cluster, plan, DAG and traces.
#include "run_modes/repl_commands.hpp"

namespace vesko::run_modes {

void register_model_commands(ReplCommandTable& table) { (void)table; }

}  // namespace vesko::run_modes
