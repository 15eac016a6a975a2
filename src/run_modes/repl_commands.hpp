// The REPL's state and its slash-command table. `run_repl` (repl.hpp) owns
// one `ReplState` for its whole call and hands every line that begins with
// "/" to `ReplCommandTable::dispatch`, which finds the command and runs it on
// a `ReplContext`: the state, the REPL's private copy of `Args`, the session
// and the seams to the saved-session store.
//
// The table is open: each group of commands is added by its own
// registration function (`register_conversation_commands`, ...), and a later
// `add` of a name replaces the earlier row, so a file that builds the real
// commands behind a seam simply registers after the seam's placeholder.
// Handlers run on the main thread only, inside the REPL loop; they never end
// the REPL except "/exit" and "/quit".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/args.hpp"
#include "cli/session_setup.hpp"
#include "settings/status_line.hpp"

namespace vesko_agent {
class ToolDispatcher;
}

namespace vesko::run_modes {

// The saved-session store as the REPL reaches it. The program fills these
// from the sessions library (which lies beside the run modes); an empty member
// means the feature is not part of this build. Error texts are the store's.
struct ReplSessionStore {
    // Writes the conversation to the session file; "" on success, else the error.
    std::function<std::string(const std::string& path, const std::string& conversation)> save;
    // Reads the conversation stored at `path` (empty when missing); "" or the error.
    std::function<std::string(const std::string& path, std::string& conversation)> load;
    // One checkpoint per prompt that passed the prompt gate: the conversation
    // before it and the first 80 bytes of the prompt.
    std::function<void(const std::string& conversation_before, const std::string& preview)> add_checkpoint;
    // A file the tools are about to change (before "write_file"/"edit_file").
    std::function<void(const std::string& path)> note_file;
};

// The state of one REPL call; never persisted as such.
struct ReplState {
    std::string conversation;  // Conversation JSON text, "" for none
    std::string session_path;
    std::string api_key;
    std::string base_url;
    std::string model;
    std::string base_system_prompt;  // before any output style
    std::string system_prompt;
    std::string output_style = "default";
    std::uint64_t context_epoch = 0;
    std::int32_t effort_budget = 0;
    std::string end_reason = "other";
    int exit_code = 0;

    // Counters since the start or the last "/clear".
    std::uint32_t prompts = 0;
    std::uint32_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t last_input_tokens = 0;
    std::uint64_t cost_reports = 0;
    double cost = 0.0;
    bool cost_known = false;

    // Kept across "/clear".
    std::int64_t api_ms = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::map<std::string, std::uint64_t> input_tokens_by_model;
    std::map<std::string, std::uint64_t> output_tokens_by_model;
    std::map<std::string, double> cost_by_model;

    std::optional<vesko::status_line::StatusLineConfig> status_line;

    // Resets the counters "/clear" resets.
    void reset_counters();
};

// What a command works on.
struct ReplContext {
    vesko::cli::Args& args;  // the REPL's own copy: later prompts run with it
    vesko::cli::CliSession& session;
    ReplState& state;
    const ReplSessionStore& store;
    std::ostream& out;  // standard output: command output and the prompt
    std::ostream& err;  // standard error: "[vesko] " notes
    bool stdin_console = false;

    // The session's tool dispatcher, or null when the build has none.
    vesko_agent::ToolDispatcher* dispatcher() const;
    // "\n" on `stream` when standard input is not a console, so command
    // output does not continue the unechoed "> " line.
    void newline_when_piped(std::ostream& stream) const;
    bool quiet() const { return args.display == 0; }
};

// What the loop does after a command.
struct ReplReply {
    enum Action { next, exit, run_prompt };
    Action action = next;
    std::string prompt;  // for run_prompt: the text to run as a prompt
};

// How a line reaches a command:
//  exact          the whole line is "/name";
//  exact_or_arg   "/name" or "/name " followed by the argument (taken as is);
//  word           the line split at its first blank: the word is "/name", the
//                 argument is the rest trimmed of blanks and tabs.
enum class ReplMatch { exact, exact_or_arg, word };

struct ReplCommand {
    std::string name;  // without the "/"
    ReplMatch match = ReplMatch::exact;
    std::function<ReplReply(ReplContext&, const std::string& argument)> run;
};

class ReplCommandTable {
public:
    // Adds a command; a row of the same name is replaced in place.
    void add(ReplCommand command);
    const ReplCommand* find_named(std::string_view name) const;
    // The command for a trimmed line beginning with "/", with its argument.
    const ReplCommand* match(const std::string& line, std::string& argument) const;
    // Runs the line's command, or the fallback when none matches.
    ReplReply dispatch(ReplContext& context, const std::string& line) const;
    const std::vector<ReplCommand>& rows() const { return rows_; }

    // What a line that names no command gets: the custom-command lookup
    // (the default says the command is unknown).
    using Fallback = std::function<ReplReply(ReplContext&, const std::string& line)>;
    void set_fallback(Fallback fallback) { fallback_ = std::move(fallback); }

private:
    std::vector<ReplCommand> rows_;
    Fallback fallback_;
};

// One row of the shared operator command table (the help's second block).
struct OperatorCommand {
    const char* name;
    const char* description;
    bool takes_argument;
    bool ui_only;
    bool hidden_from_ui;
};
const std::vector<OperatorCommand>& shared_operator_commands();
std::string shared_command_help(bool for_ui);

// The command groups. Each adds its rows to the table.
void register_conversation_commands(ReplCommandTable& table);  // help, exit, clear, workflow, stats, ...
void register_model_commands(ReplCommandTable& table);         // model, profile, effort, features, ...
void register_workspace_commands(ReplCommandTable& table);    // tools, mcp, config, doctor, add-dir, ...
// Placeholders for "/save", "/load", "/resume", "/branch", "/rename" and
// "/rewind" that answer "not part of this build" until the session commands
// register over them.
void register_session_command_seams(ReplCommandTable& table);

// Every group above, in dispatch order.
ReplCommandTable default_repl_commands();

// Blanks and tabs trimmed at both ends.
std::string trim_blanks(std::string_view text);

}  // namespace vesko::run_modes
