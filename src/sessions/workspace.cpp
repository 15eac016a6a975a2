/*
 * Maps a project root to its on-disk session store and works on that store. home_dir, project_id
 * and the layout functions only compute path text. materialize_workspace, migrate_legacy_sessions,
 * gc_trash and restore_from_trash change the disk, and doctor only reads it. Every returned path
 * goes through generic_text, so callers join and compare plain "/" strings. Migration and restore
 * both place a session at sessions_dir(root)/NAME. Errors are mostly caught in error codes, but
 * the folder listings in migration, doctor, purge and restore use the throwing iterator.
 */
#include "sessions/workspace.hpp"

#include "base/path_text.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace vesko::sessions {
namespace fs = std::filesystem;

namespace {

// Returns "" both when the variable is unset and when it is set but empty, so callers treat the
// two cases alike and fall through to their next choice.
std::string non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

std::string generic_text(const fs::path& p) { return vesko::generic_path_utf8(p); }

// The entry itself is a directory (a link to one is not).
bool is_real_folder(const fs::path& p) {
    // On a lookup error symlink_status gives a status that is not a directory, so an unreadable
    // path counts as no folder.
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

bool is_regular_entry(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Looking the path up says it does not exist (not "cannot tell").
bool is_missing(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    // Only "no such file" and "not a directory" count as missing. Any other error, such as denied
    // permission, reads as present, so callers treat a path they cannot inspect as taken.
    if (ec) return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    return st.type() == fs::file_type::not_found;
}

bool copy_bytes(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // The error-code overload keeps a failed copy from throwing. An existing target is replaced.
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

// The whole content parses as one JSON document.
bool parses_as_json(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    // The parse is done without exceptions, so a discarded result means the content is not one
    // valid JSON document. This includes an empty file.
    return !nlohmann::json::parse(text.str(), nullptr, false).is_discarded();
}

// Removes a folder with its content; the final removal of the folder itself
// is retried a few times while something still empties it.
bool remove_folder(const fs::path& p) {
    std::error_code ec;
    // Makes up to 10 passes 20 ms apart. Only "not empty" and "permission denied" are retried; any
    // other error fails at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
        fs::remove_all(p, ec);
        if (!ec) return true;
        if (ec != std::errc::directory_not_empty && ec != std::errc::permission_denied) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

std::string home_dir() {
    // VESKO_HOME is used as given. USERPROFILE is tried before HOME, so where both are set
    // USERPROFILE wins.
    if (auto v = non_empty_env("VESKO_HOME"); !v.empty()) return generic_text(vesko::utf8_path(v));
    if (auto v = non_empty_env("USERPROFILE"); !v.empty()) return generic_text(vesko::utf8_path(v) / ".vesko");
    if (auto v = non_empty_env("HOME"); !v.empty()) return generic_text(vesko::utf8_path(v) / ".vesko");
    return ".vesko";
}

std::string project_key(const std::string& root) {
    std::error_code ec;
    // weakly_canonical resolves the existing prefix and normalises the rest, so "/a/b/../c" and
    // "/a/c" give one key even when c does not exist. On error the root text is kept unchanged.
    fs::path p = fs::weakly_canonical(vesko::utf8_path(root), ec);
    if (ec) p = vesko::utf8_path(root);
    return generic_text(p);
}

std::string project_id(const std::string& root) {
    // The readable part of the id is the root's last component. For example, "/home/u/my app"
    // gives "my app", which the loop below turns into "my-app".
    std::string name = root;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (!root.empty() && root.back() == '/') name.clear();
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (name.empty()) name = "project";
    // Every byte outside ASCII letters, digits, '-' and '_' becomes '-'. This includes each byte
    // of a multi-byte UTF-8 character, so "café" becomes "caf--".
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
                          c == '_';
        if (!keep) c = '-';
    }
    // The hash runs over project_key, not the raw root, so two spellings of one folder share an
    // id. Two folders with the same last component still differ by the hash.
    std::uint64_t h = 1469598103934665603ull;
    for (const unsigned char c : project_key(root)) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    // "%016llx" always writes 16 zero-padded lowercase hex digits, which with the terminator fill
    // the 17-byte buffer.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return name + "-" + hex;
}

std::string project_dir(const std::string& root) {
    return generic_text(vesko::utf8_path(home_dir()) / "projects" / project_id(root));
}

std::string sessions_dir(const std::string& root) {
    return generic_text(vesko::utf8_path(project_dir(root)) / "sessions");
}

std::string legacy_sessions_dir(const std::string& root) {
    return generic_text(vesko::utf8_path(root) / ".vesko" / "sessions");
}

WorkspaceLayout workspace_layout(const std::string& root, const std::string& name) {
    // Takes the places from the project's sessions folder, then fills in the project fields that
    // workspace_layout_at leaves empty.
    WorkspaceLayout l = workspace_layout_at(sessions_dir(root), name);
    l.project_id = project_id(root);
    l.project_key = project_key(root);
    return l;
}

WorkspaceLayout workspace_layout_at(const std::string& sessions_dir, const std::string& name) {
    WorkspaceLayout l;
    l.session_id = name;
    l.sessions_dir = sessions_dir;
    l.workspace_dir = generic_text(vesko::utf8_path(l.sessions_dir) / vesko::utf8_path(name));
    const fs::path w = vesko::utf8_path(l.workspace_dir);
    l.session_json = generic_text(w / "session.json");
    l.state_sqlite = generic_text(w / "state.sqlite");
    l.events_jsonl = generic_text(w / "events.jsonl");
    l.events_dir = generic_text(w / "events");
    // The timeline file lies inside events_dir, and the submission queue lies inside tasks_dir.
    // Both need the folders that materialize_workspace creates before they can be written.
    l.message_timeline_jsonl = generic_text(w / "events" / "message-timeline.jsonl");
    l.artifacts_dir = generic_text(w / "artifacts");
    l.canvases_dir = generic_text(w / "canvases");
    l.checkpoints_dir = generic_text(w / "checkpoints");
    l.dag_dir = generic_text(w / "dag");
    l.tasks_dir = generic_text(w / "tasks");
    l.submission_queue_json = generic_text(w / "tasks" / "submission-queue.json");
    l.resources_json = generic_text(w / "resources.json");
    l.idempotency_dir = generic_text(w / "idempotency");
    l.trajectories_dir = generic_text(w / "trajectories");
    l.logs_dir = generic_text(w / "logs");
    l.tmp_dir = generic_text(w / "tmp");
    return l;
}

std::uint64_t directory_bytes(const std::string& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    // skip_permission_denied passes over unreadable subfolders. Any other iterator error ends the
    // walk with the total so far, so a missing dir gives 0.
    fs::recursive_directory_iterator it(vesko::utf8_path(dir), fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        // An error on one entry skips only that entry. is_regular_file follows links, so a link to
        // a file adds its target's size.
        if (it->is_regular_file(e2)) {
            const auto size = it->file_size(e2);
            if (!e2) total += size;
        }
    }
    return total;
}


StoreResult materialize_workspace(const WorkspaceLayout& l) {
    // Stops at the first folder that cannot be created or is not a directory afterwards, and names
    // that folder in the error.
    for (const std::string* dir : {&l.workspace_dir, &l.events_dir, &l.artifacts_dir, &l.canvases_dir,
                                   &l.checkpoints_dir, &l.dag_dir, &l.tasks_dir, &l.idempotency_dir,
                                   &l.trajectories_dir, &l.logs_dir, &l.tmp_dir}) {
        std::error_code ec;
        fs::create_directories(vesko::utf8_path(*dir), ec);
        if (ec || !fs::is_directory(vesko::utf8_path(*dir), ec))
            return StoreResult::failure("cannot create session workspace: " + *dir);
    }
    // Only these two state files are created here. session.json is left for the caller or
    // migration to write.
    for (const std::string* file : {&l.state_sqlite, &l.events_jsonl}) {
        std::error_code ec;
        const auto st = fs::symlink_status(vesko::utf8_path(*file), ec);
        // Anything already at the path is kept, even a folder or a link. If the lookup itself
        // fails, the file is still opened for creation.
        if (!ec && st.type() != fs::file_type::not_found) continue;
        // Append mode creates an empty file without truncating one that appeared since the check.
        std::ofstream out(vesko::utf8_path(*file), std::ios::binary | std::ios::app);
        if (!out) return StoreResult::failure("cannot initialize session workspace state");
    }
    return {};
}

std::optional<WorkspaceLayout> layout_for_session_file(const std::string& root, const std::string& path) {
    // Example: ".../demo/session.json" names "demo" by its folder, "old.jsonl" names "old" by its
    // stem, and "notes.txt" names none.
    if (path.empty()) return std::nullopt;
    const fs::path p = vesko::utf8_path(path);
    std::string name;
    if (p.filename() == "session.json") {
        name = vesko::path_utf8(p.parent_path().filename());
    } else if (p.extension() == ".json" || p.extension() == ".jsonl") {
        name = vesko::path_utf8(p.stem());
    } else {
        return std::nullopt;
    }
    // A bare "session.json" has no parent folder, so its name is empty and no layout is returned.
    if (name.empty()) return std::nullopt;
    return workspace_layout(root, name);
}

StoreResult migrate_legacy_sessions(const std::string& root, std::uint64_t* migrated) {
    if (migrated) *migrated = 0;
    const fs::path legacy = vesko::utf8_path(legacy_sessions_dir(root));
    // A missing legacy folder, or one that is a link, leaves nothing to migrate and still counts
    // as success.
    if (!is_real_folder(legacy)) return {};
    // The timestamp is taken once per call, so every file moved in one run lands in the same
    // backup folder.
    const fs::path backup = vesko::utf8_path(project_dir(root)) / "migration-backup" / now_ms_text();
    // Candidates are gathered first so that moving them away does not disturb the listing being
    // walked.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(legacy)) {
        const fs::path p = entry.path();
        if (!is_regular_entry(p)) continue;
        if (p.extension() != ".json" && p.extension() != ".jsonl") continue;
        files.push_back(p);
    }
    for (const auto& file : files) {
        const std::string name = vesko::path_utf8(file.stem());
        // ".trash.json" would land in the trash folder, which no listing
        // shows and whose folders the purge removes: such a file is left in
        // the legacy folder, as one whose workspace cannot be made.
        if (name == kTrashFolderName) continue;
        const auto layout = workspace_layout(root, name);
        // If a workspace cannot be made, its legacy file stays in place for a later run.
        if (!materialize_workspace(layout).ok) continue;
        std::error_code ec;
        const fs::path session_json = vesko::utf8_path(layout.session_json);
        // An existing session.json wins over the legacy file, and only a path known to be missing
        // is filled. The copy also gets the legacy file's write time.
        if (is_missing(session_json)) {
            if (!copy_bytes(file, session_json)) continue;
            const auto when = fs::last_write_time(file, ec);
            if (!ec) fs::last_write_time(session_json, when, ec);
        }
        // The legacy idempotency log sits at ROOT/.vesko/idempotency/NAME.jsonl, beside the legacy
        // sessions folder. It is copied, not moved, and replaces any ops.jsonl already in the
        // workspace.
        const fs::path ops = vesko::utf8_path(root) / ".vesko" / "idempotency" / vesko::utf8_path(name + ".jsonl");
        if (fs::exists(ops, ec)) copy_bytes(ops, vesko::utf8_path(layout.idempotency_dir) / "ops.jsonl");
        fs::create_directories(backup, ec);
        // Tries a rename first. If the rename fails, the file is copied and the original deleted;
        // if the copy also fails, the file stays where it was.
        fs::rename(file, backup / file.filename(), ec);
        if (ec && copy_bytes(file, backup / file.filename())) fs::remove(file, ec);
        // Counts each file whose workspace exists and whose session.json was present or copied,
        // whether or not the move into the backup succeeded.
        if (migrated) ++*migrated;
    }
    return {};
}

DoctorReport doctor(const std::string& root) {
    DoctorReport r;
    const fs::path sessions = vesko::utf8_path(sessions_dir(root));
    if (is_real_folder(sessions)) {
        for (const auto& entry : fs::directory_iterator(sessions)) {
            const fs::path p = entry.path();
            if (!is_real_folder(p)) continue;
            if (p.filename() == kTrashFolderName) {
                // Every trash entry counts, files included, but trashed folders add neither bytes
                // nor issues.
                for (auto it = fs::directory_iterator(p); it != fs::directory_iterator(); ++it) ++r.trashed;
                continue;
            }
            ++r.sessions;
            std::error_code ec;
            // is_regular_file follows links. A lookup error also reads as missing and marks the
            // store unhealthy.
            if (!fs::is_regular_file(p / "session.json", ec)) {
                r.healthy = false;
                r.issues.push_back("missing session.json: " + generic_text(p));
            }
            for (const fs::path& state : {fs::path(p / "tasks" / "submission-queue.json"), fs::path(p / "resources.json")}) {
                // Both state files are optional; only one that exists and fails to parse is
                // reported.
                if (fs::is_regular_file(state, ec) && !parses_as_json(state)) {
                    r.healthy = false;
                    r.issues.push_back("malformed session state: " + generic_text(state));
                }
            }
            r.bytes += directory_bytes(generic_text(p));
        }
    }
    const fs::path legacy = vesko::utf8_path(legacy_sessions_dir(root));
    if (is_real_folder(legacy)) {
        for (const auto& entry : fs::directory_iterator(legacy)) {
            // Every regular file counts here, whatever its extension, while migration only moves
            // .json and .jsonl files.
            if (is_regular_entry(entry.path())) ++r.legacy_sessions;
        }
    }
    return r;
}

StoreResult gc_trash(const std::string& root, std::int32_t max_age_days, std::uint64_t* removed) {
    if (removed) *removed = 0;
    const fs::path trash = vesko::utf8_path(sessions_dir(root)) / kTrashFolderName;
    if (!is_real_folder(trash)) return {};
    const auto now = fs::file_time_type::clock::now();
    // Example: with 7 days, a folder written 3 days ago is newer than the limit and kept, while
    // one written 8 days ago is removed. A count of 0 or less skips the age test below.
    const auto limit = now - std::chrono::hours(24) * static_cast<std::int64_t>(max_age_days > 0 ? max_age_days : 0);
    std::vector<fs::path> doomed;
    for (const auto& entry : fs::directory_iterator(trash)) {
        const fs::path p = entry.path();
        if (!is_real_folder(p)) continue;
        if (max_age_days > 0) {
            std::error_code ec;
            const auto when = fs::last_write_time(p, ec);
            // A folder whose write time cannot be read is removed as if it were old.
            if (!ec && when > limit) continue;
        }
        doomed.push_back(p);
    }
    for (const auto& p : doomed) {
        // A folder that cannot be removed is neither counted nor reported, and the call still
        // succeeds.
        if (remove_folder(p) && removed) ++*removed;
    }
    return {};
}

StoreResult restore_from_trash(const std::string& root, std::string* restored_session_json) {
    const fs::path sessions = vesko::utf8_path(sessions_dir(root));
    const fs::path trash = sessions / kTrashFolderName;
    if (!is_real_folder(trash)) return StoreResult::failure("session trash is empty");
    std::optional<fs::path> pick;
    fs::file_time_type pick_time{};
    for (const auto& entry : fs::directory_iterator(trash)) {
        const fs::path p = entry.path();
        if (!is_real_folder(p)) continue;
        std::error_code ec;
        const auto when = fs::last_write_time(p, ec);
        // Folders whose time cannot be read are never picked. On equal times the first folder
        // listed is kept.
        if (ec) continue;
        if (!pick || when > pick_time) {
            pick = p;
            pick_time = when;
        }
    }
    if (!pick) return StoreResult::failure("session trash is empty");
    std::string name = vesko::path_utf8(pick->filename());
    // Drops everything up to the first "--", so "x--demo" restores as "demo". A name without "--"
    // is kept as it is.
    if (const auto dashes = name.find("--"); name.size() > 1 && dashes != std::string::npos) {
        name = name.substr(dashes + 2);
    }
    fs::path target = sessions / vesko::utf8_path(name);
    // A taken name, or one whose state cannot be told, gets a suffix such as "demo-restored-<ms>"
    // so no existing folder is replaced.
    if (!is_missing(target)) target = sessions / vesko::utf8_path(name + "-restored-" + now_ms_text());
    std::error_code ec;
    // On failure nothing is moved, and the system's error text is returned.
    fs::rename(*pick, target, ec);
    if (ec) return StoreResult::failure("cannot restore session workspace: " + ec.message());
    if (restored_session_json) *restored_session_json = generic_text(target / "session.json");
    return {};
}

std::string now_ms_text() {
    // Gives milliseconds since the system clock's epoch in plain decimal. Migration backups and
    // restored names use it as a folder-name suffix.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace vesko::sessions
