// Where a project's sessions live and how they are found: the per-user home,
// the project id, the sessions folder with one folder per session (or older
// single ".json"/".jsonl" files), listing in a fixed order, the newest session
// for --continue, resolving a name, prefix or path for --resume, previews and
// renaming.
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

struct WorkspaceLayout {
    std::string project_id;
    std::string session_id;
    std::string project_key;
    std::string sessions_dir;
    std::string workspace_dir;
    std::string session_json;
};
WorkspaceLayout workspace_layout(const std::string& root, const std::string& name);

// Total size of the regular files below `dir` (links to files count with the
// file's size; links to folders are not entered); 0 when it is missing.
std::uint64_t directory_bytes(const std::string& dir);

struct SessionSummary {
    std::string path;
    std::string name;
    std::string title;
    bool archived = false;
    bool pinned = false;
    std::string profile_id;
    std::int64_t updated_ms = 0;
    std::uint64_t bytes = 0;
};

struct SessionPreview {
    bool ok = false;
    std::string first_prompt;
    std::int32_t user_turns = 0;
};

std::string new_session_path(const std::string& root);
std::vector<SessionSummary> list_sessions(const std::string& root);
std::optional<SessionSummary> latest_session(const std::string& root);
std::optional<std::string> resolve_session(const std::string& root, const std::string& arg);
SessionPreview preview_session(const std::string& path);
std::string content_text(const nlohmann::json& content);
std::string one_line_preview(const std::string& text);
// A folder session ("<name>/session.json") is renamed by renaming its folder,
// so it stays listed; a single-file session is renamed in its folder.
StoreResult rename_session(const std::string& path, std::string name, std::string& new_path);

}  // namespace vesko::sessions
