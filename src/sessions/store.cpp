/*
 * Reads and writes session files and guards against two processes saving the same session.
 * read_session_file turns a file into a StoredSession through session_from_json, which accepts
 * both a legacy message array and the "vesko.session" object. write_session_file stamps the
 * version, id and times, serializes with session_to_json and writes through atomic_replace. On top
 * of these, load_session and save_history keep a process-wide, mutex-guarded map from path to the
 * digest of the messages last read or written there. save_history compares that digest with the
 * file's current messages while holding a SaveLock: when they match it writes in place, otherwise
 * it writes a fork and sends every later save of that path to the fork.
 */
#include "sessions/store.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "diagnostics/secure_file.hpp"
#include "os/files.hpp"
#include "os/locks.hpp"
#include "sessions/listing.hpp"
#include "sessions/workspace.hpp"

namespace vesko::sessions {
namespace fs = std::filesystem;

namespace {

// Reads `key` of `obj` as T, or `fallback` when absent. A present value of
// another type throws nlohmann's type_error, which the readers turn into a
// refusal.
template <typename T>
T value_or(const nlohmann::json& obj, const char* key, T fallback) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    // A key present with a null value is not absent: get<std::string>, get<bool> or
    // get<std::int64_t> on null throws, so {"title": null} is refused, while a json T takes null
    // as it is.
    return it->template get<T>();
}

}  // namespace

// Wall-clock milliseconds since the Unix epoch, used for the created and updated stamps.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Examples: "sessions/foo/session.json" gives "foo" (the workspace folder), "notes.json" gives
// "notes", and "a.jsonl" gives "a".
std::string session_name_from_path(const std::string& path) {
    const fs::path p = vesko::utf8_path(path);
    const std::string file = vesko::path_utf8(p.filename());
    if (file == "session.json") return vesko::path_utf8(p.parent_path().filename());
    return vesko::path_utf8(p.stem());
}

// raw keeps the message exactly as read, so fields this code does not know are written back
// unchanged; role is filled only for an object with a string "role".
StoredMessage message_from_json(const nlohmann::json& value) {
    StoredMessage m;
    m.raw = value;
    if (value.is_object()) {
        const auto it = value.find("role");
        if (it != value.end() && it->is_string()) m.role = it->get<std::string>();
    }
    return m;
}

StoreResult session_from_json(const nlohmann::json& doc, const std::string& path, StoredSession& out) {
    out = StoredSession{};
    const std::string derived = session_name_from_path(path);
    // A legacy array has no metadata: id and title come from the path, and version keeps its
    // default of 2.
    if (doc.is_array()) {
        out.id = out.title = derived;
        for (const auto& m : doc) out.messages.push_back(message_from_json(m));
        return {};
    }
    try {
        std::string schema;
        // A document that is neither array nor object, such as a bare string, gets an empty schema
        // and is refused.
        if (doc.is_object()) schema = value_or<std::string>(doc, "schema", "");
        if (schema != "vesko.session") {
            return StoreResult::failure("expected JSON array (legacy) or vesko.session object");
        }
        // Versions 1 and 2 are read alike, but write_session_file always stamps 2, so the next
        // save upgrades the file.
        const auto version = value_or<std::int64_t>(doc, "version", 0);
        if (version != 1 && version != 2) {
            return StoreResult::failure("unsupported session schema version " + std::to_string(version));
        }
        out.version = static_cast<std::int32_t>(version);
        // A missing meta becomes an empty object, so every field falls back: the id to the name
        // from the path, the title to the id.
        const nlohmann::json meta = value_or<nlohmann::json>(doc, "meta", nlohmann::json::object());
        if (!meta.is_object()) return StoreResult::failure("session meta is not an object");
        out.id = value_or<std::string>(meta, "id", derived);
        out.title = value_or<std::string>(meta, "title", out.id);
        out.archived = value_or<bool>(meta, "archived", false);
        out.pinned = value_or<bool>(meta, "pinned", false);
        out.project_id = value_or<std::string>(meta, "project_id", "");
        out.workspace_locator = value_or<std::string>(meta, "workspace_locator", "");
        out.profile_id = value_or<std::string>(meta, "profile_id", "");
        out.created_ms = value_or<std::int64_t>(meta, "created_ms", 0);
        out.updated_ms = value_or<std::int64_t>(meta, "updated_ms", 0);

        // An absent "messages" leaves the list empty, but a present non-array is refused;
        // non-array "runs" or "events" are ignored, and their non-object entries are skipped.
        const auto messages = doc.find("messages");
        if (messages != doc.end()) {
            if (!messages->is_array()) return StoreResult::failure("session messages is not an array");
            for (const auto& m : *messages) out.messages.push_back(message_from_json(m));
        }
        if (const auto runs = doc.find("runs"); runs != doc.end() && runs->is_array()) {
            for (const auto& r : *runs) {
                if (!r.is_object()) continue;
                StoredRun run;
                run.id = value_or<std::string>(r, "id", "");
                run.status = value_or<std::string>(r, "status", "");
                run.started_ms = value_or<std::int64_t>(r, "started_ms", 0);
                run.finished_ms = value_or<std::int64_t>(r, "finished_ms", 0);
                run.data = value_or<nlohmann::json>(r, "data", nlohmann::json::object());
                out.runs.push_back(std::move(run));
            }
        }
        if (const auto events = doc.find("events"); events != doc.end() && events->is_array()) {
            for (const auto& e : *events) {
                if (!e.is_object()) continue;
                StoredEvent ev;
                ev.run_id = value_or<std::string>(e, "run_id", "");
                ev.kind = value_or<std::string>(e, "kind", "");
                ev.timestamp_ms = value_or<std::int64_t>(e, "timestamp_ms", 0);
                ev.data = value_or<nlohmann::json>(e, "data", nlohmann::json::object());
                out.events.push_back(std::move(ev));
            }
        }
        out.agent_policy = value_or<nlohmann::json>(doc, "agent_policy", nlohmann::json::object());
        out.indexes = value_or<nlohmann::json>(doc, "indexes", nlohmann::json::object());
    } catch (const nlohmann::json::exception& e) {
        return StoreResult::failure(std::string("session value of the wrong type: ") + e.what());
    }
    return {};
}

StoreResult read_session_file(const std::string& path, StoredSession& out) {
    out = StoredSession{};
    std::error_code ec;
    const fs::path file = vesko::utf8_path(path);
    const auto st = fs::status(file, ec);
    // A missing file, or one whose status cannot be read, is an empty session named from the path
    // rather than an error, so the first save of a new session works.
    if (ec || !fs::exists(st)) {
        out.id = out.title = session_name_from_path(path);
        return {};
    }
    // Only a regular file (or a link to one) is read: a device such as
    // /dev/zero never ends and a named pipe waits for a writer, and either
    // would hold the program (the REPL's /load, --session) for ever.
    if (!fs::is_regular_file(st)) return StoreResult::failure("cannot open session: " + path);
    std::ifstream in(file, std::ios::binary);
    std::string text;
    if (in) {
        std::ostringstream buf;
        buf << in.rdbuf();
        text = buf.str();
    }
    // A stream that failed while reading is refused rather than parsed as empty text.
    if (!in || fs::is_directory(st)) return StoreResult::failure("cannot open session: " + path);
    // Parses without exceptions: malformed JSON returns a discarded value, which is refused here.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return StoreResult::failure("session JSON parse error");
    return session_from_json(doc, path, out);
}

// Always writes version 2 with every section present, even when empty, so readers find the same
// keys in each file.
nlohmann::json session_to_json(const StoredSession& s) {
    nlohmann::json doc = nlohmann::json::object();
    doc["schema"] = "vesko.session";
    doc["version"] = 2;
    doc["meta"] = {{"id", s.id},
                   {"title", s.title},
                   {"archived", s.archived},
                   {"pinned", s.pinned},
                   {"project_id", s.project_id},
                   {"workspace_locator", s.workspace_locator},
                   {"profile_id", s.profile_id},
                   {"created_ms", s.created_ms},
                   {"updated_ms", s.updated_ms}};
    auto messages = nlohmann::json::array();
    for (const auto& m : s.messages) messages.push_back(m.raw);
    doc["messages"] = std::move(messages);
    auto runs = nlohmann::json::array();
    for (const auto& r : s.runs) {
        runs.push_back({{"id", r.id},
                        {"status", r.status},
                        {"started_ms", r.started_ms},
                        {"finished_ms", r.finished_ms},
                        {"data", r.data}});
    }
    doc["runs"] = std::move(runs);
    auto events = nlohmann::json::array();
    for (const auto& e : s.events) {
        events.push_back({{"run_id", e.run_id}, {"kind", e.kind}, {"timestamp_ms", e.timestamp_ms}, {"data", e.data}});
    }
    doc["events"] = std::move(events);
    doc["agent_policy"] = s.agent_policy;
    doc["indexes"] = s.indexes;
    return doc;
}

// The parent folders are created first, so the first save of a new workspace also creates its
// folder.
StoreResult atomic_replace(const std::string& path, const std::string& bytes) {
    const fs::path target = vesko::utf8_path(path);
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return StoreResult::failure("cannot create session directory: " + ec.message());
    }
    // The whole conversation: private to the user, and the temporaries of
    // writers killed before their rename are removed by the next good write.
    std::error_code ec;
    if (!vesko::secure_file::write_owner_only(target, bytes, ec)) {
        return StoreResult::failure("cannot write session file " + path + ": " + ec.message());
    }
    return {};
}

// Works on a copy, so the caller's record is left as it was. Example: an empty id for
// "sessions/foo/session.json" becomes "foo", and the title then becomes "foo" too; created_ms is
// stamped only when it is still 0, while updated_ms is stamped on every write.
StoreResult write_session_file(const std::string& path, const StoredSession& session) {
    StoredSession s = session;
    s.version = 2;
    if (s.id.empty()) s.id = session_name_from_path(path);
    if (s.title.empty()) s.title = s.id;
    const std::int64_t now = now_ms();
    if (s.created_ms == 0) s.created_ms = now;
    s.updated_ms = now;
    // nlohmann's object type keeps keys sorted; invalid UTF-8 is repaired.
    return atomic_replace(path, vesko::text::safe_json_dump(session_to_json(s), 2));
}

// The messages as compact JSON array text, the same serialization messages_digest hashes.
std::string history_text(const StoredSession& session) {
    auto arr = nlohmann::json::array();
    for (const auto& m : session.messages) arr.push_back(m.raw);
    return vesko::text::safe_json_dump(arr);
}

namespace {

// What this process last read from or wrote into one session file: a digest
// of its messages, and the session its saves go to instead once another
// process had written the file.
struct KnownSession {
    // std::hash of the compact message array text; compared against the file's current messages
    // before a save.
    std::size_t digest = 0;
    // Empty while saves of this path go to the path itself; otherwise the file they are sent to.
    std::string fork;
};

// Keyed by the path string exactly as the callers pass it, so two spellings of one file get
// separate entries; mutex guards every access to by_path.
struct KnownSessions {
    std::mutex mutex;
    std::map<std::string, KnownSession> by_path;
};

// A function-local static, created once on first use and shared by every thread of the process.
KnownSessions& known_sessions() {
    static KnownSessions known;
    return known;
}

// Two message lists with the same compact JSON text always get the same digest.
std::size_t messages_digest(const std::vector<StoredMessage>& messages) {
    auto arr = nlohmann::json::array();
    for (const auto& m : messages) arr.push_back(m.raw);
    return std::hash<std::string>{}(vesko::text::safe_json_dump(arr));
}

// Sets only the digest, so a fork recorded earlier for this path stays in effect.
void remember(const std::string& path, std::size_t digest) {
    auto& known = known_sessions();
    std::lock_guard<std::mutex> lock(known.mutex);
    known.by_path[path].digest = digest;
}

// The exclusive lock that saves of the sessions in one sessions folder take
// turns under: ".save.lock" in that folder, for a file of the workspace form
// ("<sessions>/<name>/session.json", what every run saves to). Another file
// (an older single-file session, a "/save" target) is saved without it. A
// file system that cannot lock leaves the save unlocked.
class SaveLock {
public:
    // Example: "proj/sessions/foo/session.json" locks "proj/sessions/.save.lock". The lock is held
    // for the object's lifetime, which in save_history covers the read, the comparison and the
    // write.
    explicit SaveLock(const std::string& path) {
        const fs::path file = vesko::utf8_path(path);
        if (file.filename() != "session.json") return;
        const fs::path sessions = file.parent_path().parent_path();
        // A bare "foo/session.json" has no grandparent, so its save runs unlocked.
        if (sessions.empty()) return;
        std::error_code ec;
        fs::create_directories(sessions, ec);
        handle_ = os::hold_lock_file(vesko::path_utf8(sessions / ".save.lock"));
    }

private:
    os::FileHandle handle_;
};

// A new session beside the one at `path`: for the workspace form a fresh
// name in the same sessions folder (its folder is made by the write, as a
// first save makes one); for any other file (an older single-file session,
// a --session file) a file beside it named after it and a fresh name.
std::string fork_path_for(const std::string& path) {
    const fs::path p = vesko::utf8_path(path);
    // Up to 17 names are tried; after the 16th retry the name is returned even if taken.
    for (int attempt = 0;; ++attempt) {
        std::string fork;
        if (p.filename() == "session.json") {
            fork = workspace_layout_at(vesko::generic_path_utf8(p.parent_path().parent_path()), new_session_name())
                       .session_json;
        } else {
            fork = vesko::path_utf8(p.parent_path() / vesko::utf8_path(vesko::path_utf8(p.stem()) + "-" +
                                                                      new_session_name() + vesko::path_utf8(p.extension())));
        }
        std::error_code ec;
        // For the workspace form the session's folder must be free; for any other form the file
        // itself.
        const fs::path taken = p.filename() == "session.json" ? vesko::utf8_path(fork).parent_path() : vesko::utf8_path(fork);
        if (!fs::exists(taken, ec) || attempt >= 16) return fork;
    }
}

// The fork gets its own id from its path and keeps a custom title; created_ms is reset so
// write_session_file stamps the fork's creation time.
StoreResult write_fork(const std::string& fork, StoredSession s) {
    const std::string old_id = s.id;
    s.id = session_name_from_path(fork);
    if (s.title.empty() || s.title == old_id) s.title = s.id;
    s.created_ms = 0;
    return write_session_file(fork, s);
}

}  // namespace

StoreResult load_session(const std::string& path, std::string& history) {
    StoredSession s;
    if (auto r = read_session_file(path, s); !r.ok) return r;
    // A session without messages gives empty history, which the REPL reads as nothing to load.
    history = s.messages.empty() ? std::string() : history_text(s);
    // The digest is recorded even for a missing file (that of an empty array), so a file another
    // process creates before this process saves counts as changed elsewhere.
    remember(path, messages_digest(s.messages));
    return {};
}

StoreResult save_history(const std::string& path, const std::string& history) {
    // Empty text stands for "[]"; anything that is not a JSON array is refused before the file is
    // touched.
    const auto arr = nlohmann::json::parse(history.empty() ? std::string("[]") : history, nullptr, false);
    if (arr.is_discarded() || !arr.is_array()) return StoreResult::failure("history must be a JSON array");
    std::string target = path;
    std::optional<std::size_t> expected;
    {
        auto& known = known_sessions();
        std::lock_guard<std::mutex> lock(known.mutex);
        if (const auto it = known.by_path.find(path); it != known.by_path.end()) {
            if (!it->second.fork.empty()) target = it->second.fork;
            if (const auto t = known.by_path.find(target); t != known.by_path.end()) expected = t->second.digest;
        }
    }
    const SaveLock lock(target);
    StoredSession s;
    if (auto r = read_session_file(target, s); !r.ok) return r;
    // Example: this process loaded two messages, another process saved a third; the file's digest
    // no longer matches the recorded one, so this save forks.
    const bool changed_elsewhere = expected && messages_digest(s.messages) != *expected;
    // Only the messages are replaced; meta, runs, events, policy and indexes read from the file
    // are kept.
    s.messages.clear();
    for (const auto& m : arr) s.messages.push_back(message_from_json(m));
    const std::size_t digest = messages_digest(s.messages);
    if (!changed_elsewhere) {
        if (auto r = write_session_file(target, s); !r.ok) return r;
        remember(target, digest);
        StoreResult done;
        // saved_to is set only when an earlier fork redirected the save; forked stays false
        // because no new file was made now.
        if (target != path) done.saved_to = target;
        return done;
    }
    // Leaves the file that changed elsewhere as it is and writes the whole session, including its
    // other records, under a new name.
    const std::string fork = fork_path_for(target);
    if (auto r = write_fork(fork, std::move(s)); !r.ok) return r;
    {
        auto& known = known_sessions();
        std::lock_guard<std::mutex> guard(known.mutex);
        // Both the path asked for and an earlier redirect target now point at the new fork, so
        // chains of forks collapse to a single step.
        known.by_path[fork].digest = digest;
        known.by_path[path].fork = fork;
        if (target != path) known.by_path[target].fork = fork;
    }
    StoreResult done;
    done.saved_to = fork;
    done.forked = true;
    return done;
}

}  // namespace vesko::sessions
