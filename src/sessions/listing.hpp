// How a project's sessions are found: the sessions folder with one folder per
// session (or older single ".json"/".jsonl" files), listing in a fixed order
// (after moving the project's legacy session files into workspaces), the
// newest session for --continue, resolving a name, prefix or path for
// --resume, previews and renaming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sessions/store.hpp"
#include "sessions/workspace.hpp"

namespace vesko::sessions {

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
    std::int32_t assistant_turns = 0;  // the model's replies: the turns of bare --resume
};

// A fresh session name: the UTC time of the call and 24 random bits
// ("2026-01-31T12-00-00Z-0a1b2c").
std::string new_session_name();
std::string new_session_path(const std::string& root);
std::vector<SessionSummary> list_sessions(const std::string& root);
std::optional<SessionSummary> latest_session(const std::string& root);
std::optional<std::string> resolve_session(const std::string& root, const std::string& arg);
SessionPreview preview_session(const std::string& path);
std::string content_text(const nlohmann::json& content);
std::string one_line_preview(const std::string& text);
// The refusal of a session name the sessions folder keeps for itself (the
// trash's), else empty.
std::string reserved_name_error(const std::string& name);
// A folder session ("<name>/session.json") is renamed by renaming its folder,
// so it stays listed; a single-file session is renamed in its folder. The
// trash's name is refused.
StoreResult rename_session(const std::string& path, std::string name, std::string& new_path);

}  // namespace vesko::sessions
