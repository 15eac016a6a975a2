/*
 * Runs the session maintenance operations by name and turns each outcome into a CommandResult.
 * That result holds ok, a one-line message, JSON data and, on failure, a recovery_action naming
 * another operation to try. run_session_command dispatches list, migrate, doctor, gc and restore
 * and traces the outcome. run_session_maintenance is the command-line entry that picks the
 * operation from flags and prints the result. print_session_list prints the human listing for a
 * bare --resume.
 */
#include "sessions/maintenance.hpp"

#include <filesystem>
#include <ostream>

#include "cli/args.hpp"
#include "diagnostics/trace.hpp"
#include "sessions/listing.hpp"
#include "sessions/workspace.hpp"

namespace vesko::sessions {

namespace {

void trace_line(int level, const std::string& area, const std::string& message) {
    // The caller builds the message either way; only the logging depends on the level.
    if (vesko::trace::enabled(level)) vesko::trace::log(level, area, message);
}

CommandResult list_operation(const std::string& root) {
    CommandResult r;
    r.ok = true;
    const auto all = list_sessions(root);
    r.data = nlohmann::json::array();
    for (const auto& s : all) {
        // The session's name is reported under "id".
        r.data.push_back({{"archived", s.archived},
                          {"bytes", s.bytes},
                          {"id", s.name},
                          {"path", s.path},
                          {"pinned", s.pinned},
                          {"title", s.title},
                          {"updated_ms", s.updated_ms}});
    }
    r.message = std::to_string(all.size()) + " session(s)";
    return r;
}

}  // namespace

CommandResult run_session_command(const std::string& root, const std::string& operation,
                                  const nlohmann::json& arguments) {
    CommandResult r;
    if (operation == "list") return list_operation(root);
    if (operation == "migrate") {
        std::uint64_t count = 0;
        const auto res = migrate_legacy_sessions(root, &count);
        r.ok = res.ok;
        r.message = res.ok ? std::to_string(count) + " session(s) migrated" : res.error;
        r.data = {{"migrated", count}};
        if (!r.ok) r.recovery_action = "session-doctor";
        // Failures are traced at level 2 like successes; only an unknown operation uses level 3.
        trace_line(2, r.ok ? "session.migrate.completed" : "session.migrate.failed", "count=" + std::to_string(count));
        return r;
    }
    if (operation == "doctor") {
        const auto report = doctor(root);
        r.ok = report.healthy;
        r.message = report.healthy ? "session workspace healthy" : "session workspace has issues";
        r.data = {{"sessions", report.sessions},
                  {"legacy_sessions", report.legacy_sessions},
                  {"trashed", report.trashed},
                  {"bytes", report.bytes},
                  {"issues", report.issues}};
        if (!r.ok) r.recovery_action = "session-migrate";
        trace_line(2, r.ok ? "session.doctor.completed" : "session.doctor.failed",
                   "issues=" + std::to_string(report.issues.size()));
        return r;
    }
    if (operation == "gc") {
        // Without an integer max_age_days, including when arguments is not an object, the age
        // limit stays at 30 days.
        std::int32_t days = 30;
        if (arguments.is_object()) {
            const auto it = arguments.find("max_age_days");
            if (it != arguments.end() && it->is_number_integer()) {
                const auto v = it->get<std::int64_t>();
                // Clamping before narrowing keeps a 64-bit value within int32: 5000000 becomes
                // 100000, and -5000000 becomes -100000.
                days = static_cast<std::int32_t>(v < -100000 ? -100000 : v > 100000 ? 100000 : v);
            }
        }
        std::uint64_t removed = 0;
        const auto res = gc_trash(root, days, &removed);
        r.ok = res.ok;
        r.message = res.ok ? std::to_string(removed) + " workspace(s) removed" : res.error;
        r.data = {{"removed", removed}};
        if (!r.ok) r.recovery_action = "session-doctor";
        trace_line(2, r.ok ? "session.gc.completed" : "session.gc.failed", "removed=" + std::to_string(removed));
        return r;
    }
    if (operation == "restore") {
        std::string path;
        const auto res = restore_from_trash(root, &path);
        r.ok = res.ok;
        r.message = res.ok ? "session restored" : res.error;
        r.data = {{"path", path}};
        if (!r.ok) r.recovery_action = "open-trash";
        trace_line(2, r.ok ? "session.restore.completed" : "session.restore.failed", "source=trash");
        return r;
    }
    r.ok = false;
    r.message = "unknown session operation";
    // An unknown operation returns null data and points to help.
    r.data = nullptr;
    r.recovery_action = "help";
    trace_line(3, "session.command.rejected", "reason=unknown_operation");
    return r;
}

int run_session_maintenance(const vesko::cli::Args& a, std::ostream& out, std::ostream& err) {
    // Any call without the migrate or doctor flag runs gc. No arguments are passed, so gc keeps
    // its 30-day default.
    const char* operation = a.session_migrate ? "migrate" : a.session_doctor ? "doctor" : "gc";
    CommandResult r;
    try {
        r = run_session_command(a.root, operation, nullptr);
    } catch (const std::filesystem::filesystem_error& e) {
        err << "vesko: session-" << operation << ": " << e.what() << "\n";
        // Filesystem errors thrown by an operation exit with 1; a result that is not ok exits with
        // 2.
        return 1;
    }
    if (a.json) {
        const nlohmann::json doc{
            {"data", r.data}, {"message", r.message}, {"ok", r.ok}, {"recovery_action", r.recovery_action}};
        // The replace error handler substitutes invalid UTF-8 in paths or messages instead of
        // letting dump throw.
        out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        out << r.message << "\n" << r.data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return r.ok ? 0 : 2;
}

int print_session_list(const std::string& root, std::ostream& out, std::ostream& err) {
    const auto all = list_sessions(root);
    if (all.empty()) {
        err << "[vesko] --resume: no sessions under " << sessions_dir(root) << "\n";
        // Having no sessions is not an error: the note goes to err and the exit code stays 0.
        return 0;
    }
    out << "Sessions (" << all.size() << ", newest first):\n";
    for (const auto& s : all) {
        out << "  " << s.name;
        // Each session file is read again here to count replies and find the first prompt.
        const auto p = preview_session(s.path);
        if (p.ok) {
            // A turn here is one reply of the model.
            out << "  [" << p.assistant_turns << " turn" << (p.assistant_turns == 1 ? "" : "s") << "] "
                << (p.first_prompt.empty() ? std::string("(no user message yet)") : p.first_prompt);
        } else {
            out << "  [unparseable]";
        }
        out << "\n";
    }
    out << "\nResume with:  vesko --resume <name-or-prefix> [other flags]\n";
    return 0;
}

}  // namespace vesko::sessions
