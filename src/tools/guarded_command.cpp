/*
 * Runs model-issued commands between two looks of one shared configuration guard, and turns what
 * the guard reports into tool-result text and user warnings. Each call first gets the dispatcher's
 * guard, which is made once under a lock. It then opens a window with begin, which also returns
 * what changed since the last look, runs or starts the command, and closes the window with end or
 * end_in_background. Both reports go through report_config_changes, the earlier one first.
 * Background shells are checked later through poll, and directory-change hooks run with the
 * snapshot then taking their writes as current.
 */
#include "tools/guarded_command.hpp"

#include <mutex>
#include <string_view>
#include <system_error>

#include "agent/tool_dispatcher.hpp"
#include "diagnostics/trace.hpp"
#include "perm/run_mode_effects.hpp"
#include "platform/bgshell.hpp"
#include "query/project_memory.hpp"

namespace vesko_agent {
namespace {

namespace sfs = std::filesystem;
using vesko::query::ToolResult;
using vesko::tool::ConfigGuard;
using vesko::tool::GuardReport;

// One lock for every dispatcher, so that concurrent first calls to shared_config_guard cannot each
// make and store a guard.
std::mutex& guard_creation_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A path that is missing or cannot be checked counts as a file, not a folder.
bool is_config_folder(const sfs::path& path) {
    std::error_code ec;
    return sfs::is_directory(path, ec);
}

// An empty root adds nothing. Of the project names, only the one equal to the configuration
// folder's name goes into the folder list; the rest are watched as files.
void add_project_places(vesko::tool::ConfigPlaces& places, const sfs::path& root) {
    if (root.empty()) return;
    for (const char* name : vesko::perm::kProjectConfigNames) {
        const bool folder = std::string_view(name) == vesko::perm::kProjectConfigFolder;
        (folder ? places.folders : places.files).push_back(root / name);
    }
}

// Ends the guard's window of a command that threw, so the guard is not left
// holding a snapshot for a command that will never end.
struct GuardWindowCloser {
    ConfigGuard& guard;
    const ConfigGuard::Ticket& ticket;
    // Set once the command has returned, so that the normal path's own end or end_in_background
    // call is the only one. The ticket is held by reference and must outlive this object.
    bool done = false;
    ~GuardWindowCloser() {
        if (!done) guard.end(ticket);
    }
};

}  // namespace

// The dispatcher's own configuration files are sorted by what is on disk now: a path that is a
// directory at this moment is watched as a folder, and anything else as a file.
vesko::tool::ConfigPlaces config_places(const ToolDispatcher& d) {
    vesko::tool::ConfigPlaces places;
    add_project_places(places, d.root);
    if (d.in_worktree) add_project_places(places, d.main_root);
    places.folders.push_back(vesko::prompt::config_dir());
    for (const sfs::path& file : d.own_config_files) {
        (is_config_folder(file) ? places.folders : places.files).push_back(file);
    }
    places.display_root = d.root;
    return places;
}

std::shared_ptr<ConfigGuard> shared_config_guard(ToolDispatcher& d) {
    std::lock_guard<std::mutex> lock(guard_creation_mutex());
    if (!d.config_guard) {
        auto guard = std::make_shared<ConfigGuard>();
        // The last look, when the session ends with background commands
        // still watched: only the user can still be told.
        guard->on_late_report = [show = d.show_warning](const GuardReport& report) {
            // A kept change was allowed and needs no late word; a dispatcher without a warning
            // line makes the late report silent.
            if (!show || report.kept) return;
            show("bash", "a background command changed vesko's own configuration (" +
                             vesko::tool::describe_changes(report.changes) + "); put back as it was");
        };
        d.config_guard = guard;
    }
    // d.config_guard is cast back here without a check, so only a ConfigGuard may ever be stored
    // there.
    return std::static_pointer_cast<ConfigGuard>(d.config_guard);
}

bool may_change_config(const ToolDispatcher& d, const vesko::perm::Decision& decision) {
    return d.run_mode == vesko::settings::RunMode::everything || decision.verdict == vesko::perm::Verdict::ask;
}

void report_config_changes(ToolDispatcher& d, std::string_view tool, const vesko::perm::Decision& decision,
                           const GuardReport& report, bool earlier, ToolResult* result) {
    if (report.empty()) return;
    const std::string what = vesko::tool::describe_changes(report.changes);
    if (vesko::trace::enabled(2)) {
        vesko::trace::log(2, "config_guard", std::string(report.kept ? "kept: " : "put back: ") + what);
    }
    if (report.kept) {
        // Under everything the write stands, with its warning; the
        // permission check may have given that warning already.
        const bool warned = !earlier && decision.warning && decision.warning->find("agent configuration") != std::string::npos;
        // Only the run mode everything warns about a kept change. A change kept after an approved
        // prompt adds nothing to the result or to the warning line.
        if (d.run_mode == vesko::settings::RunMode::everything && !warned && d.show_warning) {
            d.show_warning(tool, "changed vesko's own configuration (" + what + ")");
        }
        return;
    }
    bool all_back = true;
    // all_back stays true only if every change in the report was restored, and it picks the
    // wording below.
    for (const auto& change : report.changes) all_back = all_back && change.restored;
    if (result != nullptr) {
        // The notice starts on a new line: for content "ok" a "\n" is put before "[vesko]", while
        // empty content or content that ends in a newline gets no separator.
        result->content += std::string(result->content.empty() || result->content.back() == '\n' ? "" : "\n") +
                           "[vesko] " +
                           (earlier             ? "A background command"
                            : report.background ? "This command or a background command"
                                                : "This command") +
                           " changed vesko's own configuration, which commands may not change without the user's "
                           "approval: " + what + ". " +
                           (all_back ? "It was put back as it was." : "What could be put back was.") +
                           " Do not try another way; ask the user to make such a change.\n";
        // Any change that had to be put back makes the whole tool result an error, whatever the
        // command itself returned.
        result->is_error = true;
    }
    if (d.show_warning) {
        d.show_warning(tool, std::string(earlier ? "a background command" : "the command") +
                                 " changed vesko's own configuration (" + what + "); " +
                                 (all_back ? "put back as it was" : "put back where possible"));
    }
}

ToolResult run_guarded_command(ToolDispatcher& d, std::string_view tool, const vesko::perm::Decision& decision,
                               const std::function<ToolResult()>& run) {
    const std::shared_ptr<ConfigGuard> guard = shared_config_guard(d);
    ConfigGuard::Ticket ticket;
    // begin also reports what changed since the previous look, before this command could act. That
    // report is passed below with earlier set, ahead of this command's own report.
    const GuardReport earlier = guard->begin(config_places(d), may_change_config(d, decision), ticket);
    GuardWindowCloser closer{*guard, ticket};
    // If run throws, the closer ends the window and the exception leaves with no report added.
    ToolResult result = run();
    closer.done = true;
    const GuardReport after = guard->end(ticket);
    report_config_changes(d, tool, decision, earlier, true, &result);
    report_config_changes(d, tool, decision, after, false, &result);
    return result;
}

ToolResult start_guarded_background(ToolDispatcher& d, std::string_view tool, const vesko::perm::Decision& decision,
                                    const std::function<ToolResult(std::string& shell_id)>& start) {
    const std::shared_ptr<ConfigGuard> guard = shared_config_guard(d);
    ConfigGuard::Ticket ticket;
    const GuardReport earlier = guard->begin(config_places(d), may_change_config(d, decision), ticket);
    GuardWindowCloser closer{*guard, ticket};
    std::string id;
    ToolResult result = start(id);
    closer.done = true;
    // Left empty when start gave no shell id.
    std::function<bool()> running;
    if (!id.empty()) {
        // The check holds the registry only weakly, so the guard does not keep the shells alive;
        // once the registry is gone, the shell counts as not running.
        std::weak_ptr<vesko::bgshell::Registry> registry = d.background_shells;
        running = [registry, id] {
            const auto shells = registry.lock();
            return shells && shells->running(id);
        };
    }
    const GuardReport after = guard->end_in_background(ticket, std::move(running));
    report_config_changes(d, tool, decision, earlier, true, &result);
    report_config_changes(d, tool, decision, after, false, &result);
    return result;
}

void check_background_commands(ToolDispatcher& d, std::string_view tool, ToolResult& result) {
    // With no guard yet, no command has run under one, so there is nothing to check.
    if (!d.config_guard) return;
    const auto guard = std::static_pointer_cast<ConfigGuard>(d.config_guard);
    report_config_changes(d, tool, vesko::perm::Decision{}, guard->poll(), true, &result);
}

void after_shell_directory_change(ToolDispatcher& d, std::string_view tool, ToolResult& result) {
    if (!d.after_shell) return;
    // The config_guard test comes first so that this call does not make a guard where none exists.
    const bool watching = d.config_guard && shared_config_guard(d)->watching_background();
    if (!watching) {
        d.after_shell();
        return;
    }
    // Background changes are checked and put back before the hooks run, so they are blamed on the
    // commands. After the hooks, accept_current takes the hooks' writes into the snapshot, so the
    // next check does not report them.
    check_background_commands(d, tool, result);
    d.after_shell();
    shared_config_guard(d)->accept_current();
}

}  // namespace vesko_agent
