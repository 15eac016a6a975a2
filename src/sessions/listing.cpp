/*
 * Finds and describes the sessions of a project root. list_sessions first migrates legacy files
 * and then reads the sessions folder. There a session is either a folder holding a regular
 * session.json (other than the trash folder) or a loose .json/.jsonl file. Each summary is filled
 * from the stored file and its modification time, and the result is sorted. latest_session,
 * resolve_session and the previews build on that listing, and rename_session moves a session's
 * folder or file within the sessions folder.
 */
#include "sessions/listing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/path_text.hpp"
#include "os/security.hpp"

namespace vesko::sessions {
namespace fs = std::filesystem;

namespace {

std::string generic(const fs::path& p) { return vesko::generic_path_utf8(p); }

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// When os::random_bytes returns nonzero, std::random_device fills the value instead. The mask
// keeps 24 bits, which "%06x" prints as exactly six hex digits.
std::uint32_t random24() {
    std::uint32_t v = 0;
    if (os::random_bytes(&v, sizeof v) != 0) v = std::random_device{}();
    return v & 0xFFFFFFu;
}

}  // namespace

std::string new_session_name() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r gives UTC, so the name does not depend on the local time zone. The time fields are
    // separated by hyphens, not colons.
    gmtime_r(&t, &tm);
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-%02dT%02d-%02d-%02dZ-%06x", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, random24());
    return name;
}

std::string new_session_path(const std::string& root) {
    return workspace_layout(root, new_session_name()).session_json;
}

std::vector<SessionSummary> list_sessions(const std::string& root) {
    std::vector<SessionSummary> out;
    // Older per-project session files first move into workspaces, so they
    // are listed with the rest. A folder that cannot be walked lists as is.
    try {
        migrate_legacy_sessions(root);
    } catch (const fs::filesystem_error&) {
    }
    const fs::path dir = vesko::utf8_path(sessions_dir(root));
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    fs::directory_iterator it(dir, ec), end;
    // An iteration error ends the walk without being reported, and the entries gathered so far are
    // kept.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        const std::string file = vesko::path_utf8(entry.filename());
        std::error_code e2;
        SessionSummary s;
        bool folder = false;
        if (fs::is_directory(entry, e2)) {
            if (file == kTrashFolderName || !is_regular(entry / "session.json")) continue;
            s.path = generic(entry / "session.json");
            s.name = file;
            folder = true;
        } else if (fs::is_regular_file(entry, e2) &&
                   (entry.extension() == ".json" || entry.extension() == ".jsonl")) {
            s.path = generic(entry);
            s.name = vesko::path_utf8(entry.stem());
        } else {
            continue;
        }
        s.title = s.name;
        StoredSession stored;
        // A session file that fails to read is still listed, with its name as the title and the
        // default flags.
        if (read_session_file(s.path, stored).ok) {
            if (!stored.title.empty()) s.title = stored.title;
            s.archived = stored.archived;
            s.pinned = stored.pinned;
            s.profile_id = stored.profile_id;
        }
        const auto when = fs::last_write_time(vesko::utf8_path(s.path), e2);
        // A session whose modification time cannot be read is left out of the list.
        if (e2) continue;
        const auto sys = std::chrono::file_clock::to_sys(when);
        s.updated_ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
        if (folder) {
            s.bytes = directory_bytes(generic(entry));
        } else {
            const auto size = fs::file_size(vesko::utf8_path(s.path), e2);
            // A size that cannot be read lists as 0 bytes; the session is not dropped.
            s.bytes = e2 ? 0 : size;
        }
        out.push_back(std::move(s));
    }
    // Pinned sessions come first, then the newest by modification time. stable_sort keeps
    // directory order among equal times.
    std::stable_sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
        if (a.pinned != b.pinned) return a.pinned;
        return a.updated_ms > b.updated_ms;
    });
    return out;
}

std::optional<SessionSummary> latest_session(const std::string& root) {
    auto all = list_sessions(root);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<std::string> resolve_session(const std::string& root, const std::string& arg) {
    if (arg.empty()) return std::nullopt;
    const fs::path p = vesko::utf8_path(arg);
    std::error_code ec;
    // Lookup order: an absolute path to a file, or to a folder holding session.json; then a
    // relative path to a file under the current directory; then an exact name; then a unique name
    // prefix. A path that does not exist falls through to the name lookups.
    if (p.is_absolute()) {
        if (is_regular(p)) return generic(p);
        if (fs::is_directory(p, ec) && is_regular(p / "session.json")) return generic(p / "session.json");
    } else {
        const fs::path joined = fs::current_path(ec) / p;
        if (!ec && is_regular(joined)) return generic(joined);
    }
    const auto all = list_sessions(root);
    // Example: arg "foo" gives key "foo.json", which matches a loose file foo.json or a folder
    // session named foo. Arg "foo.json" is used as the key as it is.
    const bool has_ext = arg.size() >= 5 && arg.compare(arg.size() - 5, 5, ".json") == 0;
    const std::string key = has_ext ? arg : arg + ".json";
    for (const auto& s : all) {
        if (vesko::path_utf8(vesko::utf8_path(s.path).filename()) == key || s.name == arg || s.name + ".json" == key) return s.path;
    }
    std::optional<std::string> only;
    for (const auto& s : all) {
        // Example: with sessions "abc1" and "abc2", arg "abc" is ambiguous and returns nothing.
        // With only "abc1" it returns that path, and with no match it returns nothing.
        if (s.name.rfind(arg, 0) != 0) continue;
        if (only) return std::nullopt;
        only = s.path;
    }
    return only;
}

// Content is either a plain string or an array of parts. Only parts with type "text" and a string
// text count, and they are joined by single spaces. Any other shape gives an empty string.
std::string content_text(const nlohmann::json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& e : content) {
        if (!e.is_object()) continue;
        const auto type = e.find("type");
        const auto text = e.find("text");
        if (type == e.end() || *type != "text" || text == e.end() || !text->is_string()) continue;
        if (!out.empty()) out += ' ';
        out += text->get<std::string>();
    }
    return out;
}

std::string one_line_preview(const std::string& text) {
    std::string out;
    bool in_space = false;
    // Each run of spaces, tabs or line breaks becomes one space. Leading runs are dropped because
    // out is still empty, and a trailing run leaves one space.
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!in_space && !out.empty()) out += ' ';
            in_space = true;
            continue;
        }
        in_space = false;
        out += c;
    }
    if (out.size() > 80) {
        // Cutting at 80 bytes may split a UTF-8 character, so trailing continuation bytes
        // (10xxxxxx) are removed, then any lead byte (0xC0 or above) left without them. Example: a
        // two-byte character at the 80th and 81st bytes leaves only its lead byte after the cut.
        // That byte is removed, giving 79 bytes plus "...".
        out.resize(80);
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
        out += "...";
    }
    return out;
}

SessionPreview preview_session(const std::string& path) {
    SessionPreview p;
    StoredSession s;
    // A missing or unreadable file gives ok false with zero counts, which print_session_list shows
    // as unparseable.
    if (!is_regular(vesko::utf8_path(path)) || !read_session_file(path, s).ok) return p;
    p.ok = true;
    for (const auto& m : s.messages) {
        // Only object messages with role user or assistant are counted. The first user message
        // with non-empty text becomes first_prompt.
        if (!m.raw.is_object() || (m.role != "user" && m.role != "assistant")) continue;
        if (m.role == "user") ++p.user_turns;
        else ++p.assistant_turns;
        const auto content = m.raw.find("content");
        if (content == m.raw.end()) continue;
        const std::string text = content_text(*content);
        if (!text.empty() && m.role == "user" && p.first_prompt.empty()) p.first_prompt = one_line_preview(text);
    }
    return p;
}

std::string reserved_name_error(const std::string& name) {
    if (name == kTrashFolderName) return "'" + name + "' is the name of the session trash";
    return {};
}

StoreResult rename_session(const std::string& path, std::string name, std::string& new_path) {
    // Path separators become hyphens so the new name stays a single entry in the same folder. "."
    // and ".." are refused below because they would name the folder itself or its parent.
    for (char& c : name) {
        if (c == '/' || c == '\\') c = '-';
    }
    if (name.empty() || name == "." || name == "..") return StoreResult::failure("new session name is empty");
    if (auto error = reserved_name_error(name); !error.empty()) return StoreResult::failure(std::move(error));
    const fs::path current = vesko::utf8_path(path);
    std::error_code ec;
    if (current.filename() == "session.json") {
        // A folder session: the folder carries the name.
        const fs::path folder = current.parent_path();
        const fs::path target = folder.parent_path() / vesko::utf8_path(name);
        // An existing target is refused unless it is the same folder, so renaming to the current
        // name goes on to fs::rename.
        if (fs::exists(fs::symlink_status(target, ec)) && !fs::equivalent(target, folder, ec)) {
            return StoreResult::failure("target session already exists");
        }
        fs::rename(folder, target, ec);
        if (ec) return StoreResult::failure("session rename failed: " + ec.message());
        new_path = generic(target / "session.json");
        return {};
    }
    const fs::path ext = vesko::utf8_path(name).extension();
    // Example: renaming "a.jsonl" to "notes" gives "notes.jsonl". "v1.2" has the extension ".2",
    // so it becomes "v1.2.json", or "v1.2.jsonl" when the current file is a .jsonl.
    if (ext != ".json" && ext != ".jsonl") name += current.has_extension() ? vesko::path_utf8(current.extension()) : ".json";
    const fs::path target = current.parent_path() / vesko::utf8_path(name);
    if (fs::exists(fs::symlink_status(target, ec)) && !fs::equivalent(target, current, ec)) {
        return StoreResult::failure("target session already exists");
    }
    fs::rename(current, target, ec);
    if (ec) return StoreResult::failure("session rename failed: " + ec.message());
    new_path = generic(target);
    return {};
}

}  // namespace vesko::sessions
