#include "app/session_commands.hpp"

#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include "agent/tool_dispatcher.hpp"
#include "base/path_text.hpp"
#include "cli/console_notes.hpp"
#include "cli/session_setup.hpp"
#include "platform/idempotency.hpp"
#include "os/process.hpp"
#include "sessions/checkpoints.hpp"
#include "sessions/repl_commands.hpp"
#include "sessions/workspace.hpp"

namespace vesko::app {

using vesko::sessions::Checkpoints;
using vesko::sessions::ReplSessionState;
using vesko::sessions::prompt_preview;
using vesko::sessions::run_repl_session_command;

namespace {

// "/rename" moves the session's whole workspace folder, the idempotency
// ledger and the tools' session folder with it. The dispatcher was set up on
// the old folder, so it follows the move: otherwise every later tool call
// failed on the ledger's claim file in a folder that no longer exists.
void follow_renamed_workspace(vesko::run_modes::ReplContext& c, const std::string& before) {
    auto* dispatcher = c.dispatcher();
    if (dispatcher == nullptr || c.state.session_path == before) return;
    const auto old_layout = vesko::sessions::layout_for_session_file(c.args.root, before);
    const auto layout = vesko::sessions::layout_for_session_file(c.args.root, c.state.session_path);
    if (!old_layout || !layout || dispatcher->session_dir != vesko::utf8_path(old_layout->workspace_dir)) return;
    bind_dispatcher_to_workspace(*dispatcher, *layout, c.session);
}

}  // namespace

void bind_dispatcher_to_workspace(vesko_agent::ToolDispatcher& dispatcher,
                                  const vesko::sessions::WorkspaceLayout& layout, vesko::cli::CliSession& session) {
    std::error_code ec;
    std::filesystem::create_directories(vesko::utf8_path(layout.idempotency_dir), ec);
    if (!ec) {
        dispatcher.idempotency = std::make_shared<vesko::idempotency::Ledger>(
            vesko::path_utf8(vesko::utf8_path(layout.idempotency_dir) / "ops.jsonl"));
    }
    dispatcher.session_id = "cli:" + layout.session_id;
    dispatcher.session_dir = layout.workspace_dir;
    session.session_label = dispatcher.session_id;
    *session.hook_session_id = dispatcher.session_id;
}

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
                           const std::string before = c.state.session_path;
                           // The messages quote session names and first
                           // prompts, which a project's own session files
                           // (a cloned repository's .vesko/sessions) bring
                           // along: their control characters are shown in
                           // caret form, so such a file cannot send escape
                           // sequences to the terminal (write its clipboard,
                           // retitle it) when sessions are listed.
                           std::ostringstream said;
                           run_repl_session_command(state, word, argument, said);
                           c.err << vesko::cli::visible_controls(said.str());
                           if (word == "/rename") follow_renamed_workspace(c, before);
                           c.err.flush();
                           return vesko::run_modes::ReplReply{};
                       }});
        }
    });
}

}  // namespace vesko::app
