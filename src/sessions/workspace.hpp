// Where sessions live on disk: the per-user home, one folder per project
// (named by the project id), one workspace folder per session with its
// "session.json" and the places of the session's other state, the older
// per-project session files and their migration into workspaces, the trash
// with its purge and restore, and the health check of a project's store.
//
// Free functions on the caller's thread; nothing is cached between calls.
// Every path text returned uses "/" as its only separator. A "real folder"
// is a directory entry that is not a symbolic link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sessions/store.hpp"

namespace vesko::sessions {

// VESKO_HOME, else $USERPROFILE/.vesko, else $HOME/.vesko, else ".vesko".
std::string home_dir();
// The weakly canonical root in "/" form. Letter case is kept: on a
// case-sensitive file system /a/Demo and /a/demo are different projects.
std::string project_key(const std::string& root);
// The root's last component made safe, "-", and a 64-bit FNV-1a hash of the
// project key in 16 hex digits.
std::string project_id(const std::string& root);
std::string project_dir(const std::string& root);
std::string sessions_dir(const std::string& root);
// ROOT/.vesko/sessions: where sessions were kept before workspaces.
std::string legacy_sessions_dir(const std::string& root);

// The places of one session's workspace. Computing it touches nothing.
struct WorkspaceLayout {
    std::string project_id;
    std::string session_id;
    std::string project_key;
    std::string sessions_dir;
    std::string workspace_dir;
    std::string session_json;
    std::string state_sqlite;
    std::string events_jsonl;
    std::string events_dir;
    std::string message_timeline_jsonl;
    std::string artifacts_dir;
    std::string canvases_dir;
    std::string checkpoints_dir;
    std::string dag_dir;
    std::string tasks_dir;
    std::string submission_queue_json;
    std::string resources_json;
    std::string idempotency_dir;
    std::string trajectories_dir;
    std::string logs_dir;
    std::string tmp_dir;
};
WorkspaceLayout workspace_layout(const std::string& root, const std::string& name);
// The same places for a session named `name` in the sessions folder
// `sessions_dir` (the project fields stay empty).
WorkspaceLayout workspace_layout_at(const std::string& sessions_dir, const std::string& name);

// Creates the workspace's folders and its empty state files (existing ones
// are kept). Errors: "cannot create session workspace: " + folder, "cannot
// initialize session workspace state".
StoreResult materialize_workspace(const WorkspaceLayout& layout);

// The layout of the session a file belongs to: ".../NAME/session.json" and
// "NAME.json" / "NAME.jsonl" name the session NAME; anything else has none.
std::optional<WorkspaceLayout> layout_for_session_file(const std::string& root, const std::string& path);

// Moves the project's legacy session files into workspaces (copying each
// into its workspace's session.json unless one exists, its idempotency log
// into the workspace, the file itself into migration-backup/<ms>/). Files
// whose workspace cannot be made or whose content cannot be copied stay.
// Throws std::filesystem::filesystem_error when a folder's listing fails
// midway.
StoreResult migrate_legacy_sessions(const std::string& root, std::uint64_t* migrated = nullptr);

struct DoctorReport {
    bool healthy = true;
    std::uint64_t sessions = 0;
    std::uint64_t legacy_sessions = 0;
    std::uint64_t trashed = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> issues;
};
// Throws std::filesystem::filesystem_error when a folder's listing fails
// midway.
DoctorReport doctor(const std::string& root);

// The folder of the sessions folder that holds trashed sessions: no session
// is listed from it, and the trash purge removes what is in it, so no
// session may take its name.
inline constexpr const char* kTrashFolderName = ".trash";

// Removes the trash's folders last written more than `max_age_days` ago
// (every folder when it is 0 or less); files in the trash stay.
StoreResult gc_trash(const std::string& root, std::int32_t max_age_days, std::uint64_t* removed = nullptr);

// Moves the newest folder of the trash back among the sessions (dropping a
// "prefix--" from its name; "-restored-<ms>" added when the name is taken).
StoreResult restore_from_trash(const std::string& root, std::string* restored_session_json = nullptr);

std::string now_ms_text();

// Total size of the regular files below `dir` (links to files count with the
// file's size; links to folders are not entered); 0 when it is missing.
std::uint64_t directory_bytes(const std::string& dir);

}  // namespace vesko::sessions
