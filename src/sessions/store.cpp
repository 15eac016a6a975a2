#include "sessions/store.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "diagnostics/secure_file.hpp"
#include "os/files.hpp"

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
    return it->template get<T>();
}

}  // namespace

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string session_name_from_path(const std::string& path) {
    const fs::path p = vesko::utf8_path(path);
    const std::string file = vesko::path_utf8(p.filename());
    if (file == "session.json") return vesko::path_utf8(p.parent_path().filename());
    return vesko::path_utf8(p.stem());
}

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
    if (doc.is_array()) {
        out.id = out.title = derived;
        for (const auto& m : doc) out.messages.push_back(message_from_json(m));
        return {};
    }
    try {
        std::string schema;
        if (doc.is_object()) schema = value_or<std::string>(doc, "schema", "");
        if (schema != "vesko.session") {
            return StoreResult::failure("expected JSON array (legacy) or vesko.session object");
        }
        const auto version = value_or<std::int64_t>(doc, "version", 0);
        if (version != 1 && version != 2) {
            return StoreResult::failure("unsupported session schema version " + std::to_string(version));
        }
        out.version = static_cast<std::int32_t>(version);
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
    if (ec || !fs::exists(st)) {
        out.id = out.title = session_name_from_path(path);
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    std::string text;
    if (in) {
        std::ostringstream buf;
        buf << in.rdbuf();
        text = buf.str();
    }
    if (!in || fs::is_directory(st)) return StoreResult::failure("cannot open session: " + path);
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return StoreResult::failure("session JSON parse error");
    return session_from_json(doc, path, out);
}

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

std::string history_text(const StoredSession& session) {
    auto arr = nlohmann::json::array();
    for (const auto& m : session.messages) arr.push_back(m.raw);
    return vesko::text::safe_json_dump(arr);
}

StoreResult load_session(const std::string& path, std::string& history) {
    StoredSession s;
    if (auto r = read_session_file(path, s); !r.ok) return r;
    history = s.messages.empty() ? std::string() : history_text(s);
    return {};
}

StoreResult save_history(const std::string& path, const std::string& history) {
    const auto arr = nlohmann::json::parse(history.empty() ? std::string("[]") : history, nullptr, false);
    if (arr.is_discarded() || !arr.is_array()) return StoreResult::failure("history must be a JSON array");
    StoredSession s;
    if (auto r = read_session_file(path, s); !r.ok) return r;
    s.messages.clear();
    for (const auto& m : arr) s.messages.push_back(message_from_json(m));
    return write_session_file(path, s);
}

}  // namespace vesko::sessions
