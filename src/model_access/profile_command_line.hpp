// The profile commands as the command line and the REPL offer them: which
// switches and REPL arguments run which profile operations, and how their
// results are printed. The entry points parse nothing themselves: the command
// line hands in the switches it has read, the REPL the text after its command.
//
// Nothing here prints a secret: the key taken from the environment by
// --profile-import-env goes only into the "set-secret" request.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "model_access/profile_commands.hpp"
#include "model_access/transport.hpp"

namespace vesko::model_profiles {

// The profile switches of one command line. The first one given runs, in this
// order: --profile-import-env, --profiles, --profile-show, --profile-test,
// --profile-activate.
struct ProfileCommandLine {
    bool import_env = false;                 // --profile-import-env
    bool list = false;                       // --profiles
    std::optional<std::string> show_id;      // --profile-show <id>
    std::optional<std::string> test_id;      // --profile-test <id>
    std::optional<std::string> activate_id;  // --profile-activate <id>
    std::string provider;                    // --provider, for the import
    std::string model;                       // --model, for the import
    bool json = false;                       // JSON output requested
};

// True when one of the profile switches is set.
bool has_profile_command(const ProfileCommandLine& command_line);

// Runs the profile command of `command_line` on `runner` (the import reads the
// environment through `lookup`), prints its last result on `out` and returns
// the exit code: 0 when the result is ok, 2 otherwise (also when no profile
// switch is set). A JSON type error from the runner is printed as a failed
// result.
int run_profile_command_line(CommandRunner& runner, const ProfileCommandLine& command_line,
                             const LookupFn& lookup, std::ostream& out);

// The same on the user's own store (store_path()) and credential vault
// (native_store()), reading the process environment.
int run_profile_command_line(const ProfileCommandLine& command_line, std::ostream& out);

// "--profile-import-env": the provider found in the environment as a profile
// ("add", then "set-secret" of the primary slot when the environment holds a
// key, then "activate"), stopping at the first failure. Returns the last
// result.
CommandResult import_profile_from_env(CommandRunner& runner, const LookupFn& lookup,
                                      std::string_view provider, std::string_view model);

// The printed form of a result. JSON: one object {"data","message","ok"} with
// two-space indentation and a line feed. Text: the message on one line, then,
// unless the data is null or an empty object or array, the data as JSON with
// two-space indentation.
std::string format_command_result(const CommandResult& result, bool json);

// REPL "/models": one line per profile, "  * " before the active one and four
// spaces before the others, then id, primary model and transport separated by
// two spaces; on failure "  error: " and the message. Returns the result.
CommandResult run_repl_models(CommandRunner& runner, std::ostream& out);

struct ReplProfileOutcome {
    CommandResult result;
    // The active profile changed ("activate" or "rollback" succeeded): the
    // REPL rebuilds its model connection.
    bool reconnect = false;
};

// REPL "/profile <argument>" (argument trimmed): empty shows the active
// profile; "rollback" rolls back; "test <id>" checks that profile's
// configuration; anything else activates that id. Prints "  " and the message
// (then the data, indented, when there is any), or "  error: " and the message.
ReplProfileOutcome run_repl_profile(CommandRunner& runner, std::string_view argument, std::ostream& out);

}  // namespace vesko::model_profiles
