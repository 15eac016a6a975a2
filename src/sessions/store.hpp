// Saved sessions: the session file "session.json" (schema "vesko.session",
// version 2; older plain message arrays are read too), its in-memory record,
// and the two conversation-level operations the front ends use. Every write
// replaces the file atomically, so a reader (or a later run after a kill)
// sees the old or the new content, never a mixture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::sessions {

struct StoredMessage {
    std::string role;  // "role" of an object message, else empty
    nlohmann::json raw;
};

struct StoredRun {
    std::string id;
    std::string status;
    std::int64_t started_ms = 0;
    std::int64_t finished_ms = 0;
    nlohmann::json data = nlohmann::json::object();
};

struct StoredEvent {
    std::string run_id;
    std::string kind;
    std::int64_t timestamp_ms = 0;
    nlohmann::json data = nlohmann::json::object();
};

struct StoredSession {
    std::int32_t version = 2;
    std::string id;
    std::string title;
    bool archived = false;
    bool pinned = false;
    std::string project_id;
    std::string workspace_locator;
    std::string profile_id;
    std::int64_t created_ms = 0;
    std::int64_t updated_ms = 0;
    std::vector<StoredMessage> messages;
    std::vector<StoredRun> runs;
    std::vector<StoredEvent> events;
    nlohmann::json agent_policy = nlohmann::json::object();
    nlohmann::json indexes = nlohmann::json::object();
};

struct StoreResult {
    bool ok = true;
    std::string error;
    // save_history only: the session file the conversation went to when it
    // is not the one asked for (another process saved that one meanwhile, see
    // below), and whether this call made that file.
    std::string saved_to;
    bool forked = false;
    static StoreResult failure(std::string text) { return {false, std::move(text), {}, false}; }
};

StoreResult read_session_file(const std::string& path, StoredSession& out);
StoreResult session_from_json(const nlohmann::json& doc, const std::string& path, StoredSession& out);
nlohmann::json session_to_json(const StoredSession& session);
StoreResult write_session_file(const std::string& path, const StoredSession& session);
// Creates the folder, then writes the file through the owner-only writer:
// 0600, synced, renamed over the target, the folder synced, and temporaries
// of killed writers removed after it. A failure leaves the target untouched.
StoreResult atomic_replace(const std::string& path, const std::string& bytes);
StoredMessage message_from_json(const nlohmann::json& value);
std::string history_text(const StoredSession& session);
// The conversation of a session file as text (empty when it has none).
StoreResult load_session(const std::string& path, std::string& history);
// Stores a conversation into a session file, keeping its other records.
// The process remembers the messages it last read (load_session) or wrote
// here for each file. When the file's messages have changed since then, say
// because two runs continued the same session at once, writing over them
// would lose the other run's turns: the conversation goes instead to a new
// session beside it (a fresh name, the same title and records, in a
// folder of its own), named in `saved_to` with `forked` set, and every
// later save of the same file by this process goes there too. For a file of
// the workspace form the check and the write run under an exclusive lock of
// ".save.lock" in the sessions folder, so saves of several processes take
// turns.
StoreResult save_history(const std::string& path, const std::string& history);
std::string session_name_from_path(const std::string& path);

std::int64_t now_ms();

}  // namespace vesko::sessions
