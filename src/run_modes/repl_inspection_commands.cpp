// The REPL commands that show what the session works with and adjust its
// environment without running the model.
#include "run_modes/repl_commands.hpp"

namespace vesko::run_modes {

void register_inspection_commands(ReplCommandTable& table) { (void)table; }

}  // namespace vesko::run_modes
