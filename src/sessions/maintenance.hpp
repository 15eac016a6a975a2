// Maintenance of a project's session store by operation name — "list",
// "migrate", "doctor", "gc" and "restore" — with one uniform result a front
// end prints as text or JSON, and the command-line side: --session-migrate,
// --session-doctor and --session-gc, and the session list of a bare
// --resume. Each migrate, doctor, gc and restore leaves one trace line.
#pragma once

#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

namespace vesko::cli {
struct Args;
}

namespace vesko::sessions {

struct CommandResult {
    bool ok = false;
    std::string message;
    nlohmann::json data;
    std::string recovery_action;  // empty on success: else the command to try next
};

// `arguments`: for "gc" an object with "max_age_days" (default 30); ignored
// otherwise. Throws std::filesystem::filesystem_error when a folder's
// listing fails midway.
CommandResult run_session_command(const std::string& root, const std::string& operation,
                                  const nlohmann::json& arguments);

// --session-migrate, else --session-doctor, else --session-gc: prints the
// result (with --json as one object) and returns 0 when it is ok, else 2; a
// folder that cannot be walked gives a "vesko: " line and 1.
int run_session_maintenance(const vesko::cli::Args& args, std::ostream& out, std::ostream& err);

// The saved sessions of the root, newest first, for a bare --resume.
int print_session_list(const std::string& root, std::ostream& out, std::ostream& err);

}  // namespace vesko::sessions
