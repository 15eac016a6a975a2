#include "app/session_commands.hpp"

#include <memory>

#include "os/process.hpp"
#include "sessions/checkpoints.hpp"
#include "sessions/repl_commands.hpp"

namespace vesko::app {

using vesko::sessions::Checkpoints;
using vesko::sessions::ReplSessionState;
using vesko::sessions::prompt_preview;
using vesko::sessions::run_repl_session_command;

void attach_session_commands(vesko::run_modes::ReplOptions& options) {
    auto checkpoints = std::make_shared<Checkpoints>();
    options.store.add_checkpoint = [checkpoints](const std::string& conversation, const std::string& preview) {
        checkpoints->add(conversation, prompt_preview(preview), vesko::os::boot_clock_ms());
    };
    options.store.note_file = [checkpoints](const std::string& path) { checkpoints->note_file(path); };
    options.command_groups.push_back([checkpoints](vesko::run_modes::ReplCommandTable& table) {
        for (const char* name : {"save", "load", "resume", "branch", "rename", "rewind"}) {
            table.add({name, vesko::run_modes::ReplMatch::word,
                       [checkpoints, word = std::string("/") + name](vesko::run_modes::ReplContext& c,
                                                                     const std::string& argument) {
                           ReplSessionState state;
                           state.root = c.args.root;
                           state.conversation = &c.state.conversation;
                           state.session_path = &c.state.session_path;
                           state.checkpoints = checkpoints.get();
                           state.piped = !c.stdin_console;
                           run_repl_session_command(state, word, argument, c.err);
                           c.err.flush();
                           return vesko::run_modes::ReplReply{};
                       }});
        }
    });
}

}  // namespace vesko::app
