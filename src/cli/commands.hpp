// The one-shot commands of the command line that print information and end
// the process: version, auth status, login and logout answers, the MCP help,
// the trace verdict, the check self-test and the model-profile switches.
// Each returns the process exit code. Commands whose subsystem is not part
// of this build answer with `not_available` (a "vesko: ..." line, exit 2).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/shared_helpers.hpp"

namespace vesko::cli {

// "vesko: <what> is not available in this build" on standard error; 2.
int not_available(const std::string& what);

int run_version(std::ostream& out);
int run_auth_status(const Args& args, std::ostream& out);
int run_login_logout(const Args& args);
int run_mcp_help(std::ostream& out);
int run_diagnose(const Args& args);
// --find / --find-ext / --find-dirs: the project files matching the query,
// at most 500, one per line (directories with a trailing "/"); exit 1 and a
// note on standard error when nothing matches.
int run_find(const Args& args);
int run_print_features(const Args& args, std::ostream& out);

// What --check asks of the libraries above this one, wired in by the program;
// an empty function counts nothing. Both take the project root and whether
// the project is trusted.
struct CheckLookups {
    // The folders of the plugins enabled through settings.
    std::function<std::vector<std::string>(const std::string& root, bool trusted)> enabled_plugins;
    // The configured MCP servers: stdio, http and sse counts.
    std::function<std::array<std::size_t, 3>(const std::string& root, bool trusted)> mcp_servers;
    // The servers of an untrusted project's own file, which no run starts.
    std::function<std::vector<std::string>(const std::string& root)> untrusted_mcp_servers;
};

// --check: the report lines; the FAIL line goes to `err`.
int run_check(const Args& args, std::ostream& out, std::ostream& err, const CheckLookups& lookups = {});

// The .env.local reader of --check: leading blanks stay part of a key, the
// value is not trimmed, one pair of matching quotes ("" or '') is removed,
// later keys replace earlier ones; a link or non-regular file reads as empty.
std::vector<std::pair<std::string, std::string>> load_dotenv_map(const std::string& root);

// True when a profile switch is given.
bool has_profile_command(const Args& args);
// The profile switches on the user's store, with the import reading the
// environment and then `dotenv`.
int run_profile_commands(const Args& args, const EnvPairs& dotenv, std::ostream& out);

}  // namespace vesko::cli
