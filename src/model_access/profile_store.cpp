/*
 * Reads, writes and edits the per-user model profile file as a JSON document. load_store parses
 * the file into a Store without taking any lock. save_store and update_store take the lock file
 * beside the store and then write through write_unlocked, which always writes the current version
 * and recomputes each profile's active flag from active_id. The in-memory helpers (upsert,
 * activate, remove, rollback) change only the Store value, so a save must follow, normally inside
 * an update_store edit so that the load, the edit and the write happen under one lock.
 */
#include "model_access/profile_store.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "diagnostics/secure_file.hpp"
#include "model_access/store_lock.hpp"
#include "os/environment.hpp"
#include "platform/fs.hpp"

namespace vesko::model_profiles {
namespace {

using nlohmann::json;

// Schema version written on every save. A file with a higher version is refused on load, and a
// file with no version is read as this one.
constexpr std::int32_t kStoreVersion = 2;

// An empty variable counts as unset, so home_dir falls through to its next choice.
std::optional<std::string> non_empty_env(const char* name) {
    std::string value;
    if (!vesko::os::get_env(name, value) || value.empty()) return std::nullopt;
    return value;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sets the flag on each profile whose id matches and clears it on the rest, so an id not in the
// list leaves every profile inactive.
void mark_active(std::vector<Profile>& profiles, const std::string& active_id) {
    for (Profile& p : profiles) p.active = p.id == active_id;
}

// Turns the error number returned by the lock into the system's text for it.
std::string system_message(int error) {
    return std::error_code(error, std::system_category()).message();
}

// A bare file name has an empty parent, so nothing is created. create_directories also reports
// success when the directory already exists.
Status create_parent_directory(const std::string& path) {
    std::filesystem::path parent = utf8_path(path).parent_path();
    if (parent.empty()) return Status::success();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Status::failure("cannot create model profile directory: " + ec.message());
    return Status::success();
}

// Holds the store's lock file (the store path + ".lock") for a scope.
class ProfileStoreLock {
public:
    // The directory is created first because the lock file lives beside the store. A non-zero
    // result is an error number, returned after waiting up to kStoreLockTimeoutMs.
    Status acquire(const std::string& path) {
        Status dir = create_parent_directory(path);
        if (!dir.ok) return dir;
        int rc = lock_.acquire(path + ".lock", 0644, kStoreLockTimeoutMs);
        if (rc != 0) return Status::failure("cannot lock model profile store: " + system_message(rc));
        return Status::success();
    }

private:
    vesko::model_access::StoreLock lock_;
};

// A non-number raises the same type_error the library's get would, so load_store reports it as a
// type error. Numbers are held to the int32 range: 3.7 truncates to 3 and is rejected as newer
// than 2, 2.9 becomes 2 and is accepted, and 1e12 becomes INT32_MAX, so a huge version is still
// refused.
std::int32_t read_version(const json& root) {
    auto it = root.find("version");
    if (it == root.end()) return kStoreVersion;
    if (!it->is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(),
                                       &*it);
    }
    if (it->is_number_float()) {
        double v = it->get<double>();
        // Every comparison with NaN is false, so the negated test also sends NaN here.
        if (!(v > -2147483648.0)) return INT32_MIN;  // NaN included
        if (v > 2147483647.0) return INT32_MAX;
        return static_cast<std::int32_t>(v);
    }
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(u);
    }
    auto i = it->get<std::int64_t>();
    if (i < INT32_MIN) return INT32_MIN;
    if (i > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(i);
}

// A missing key gives an empty string. A value that is not a string throws from get, and
// load_store catches that.
std::string read_string(const json& root, const char* key) {
    auto it = root.find(key);
    return it == root.end() ? std::string() : it->get<std::string>();
}

// The version is checked before anything else is read, so a refused file fills nothing more. A
// "profiles" member that is not an array is ignored, and elements with an empty id are dropped.
Status fill_from_json(const json& root, Store& store) {
    store.version = read_version(root);
    if (store.version > kStoreVersion) return Status::failure("model profile schema is newer than this build");
    store.active_id = read_string(root, "active_id");
    store.previous_active_id = read_string(root, "previous_active_id");
    auto profiles = root.find("profiles");
    if (profiles != root.end() && profiles->is_array()) {
        for (const json& element : *profiles) {
            Profile p = profile_from_json(element);
            if (!p.id.empty()) store.profiles.push_back(std::move(p));
        }
    }
    return Status::success();
}

Status write_unlocked(const std::string& path, const Store& store) {
    // Works on a copy so the caller's const Store keeps its flags while the written file gets
    // recomputed ones.
    std::vector<Profile> profiles = store.profiles;
    mark_active(profiles, store.active_id);
    json root = json::object();
    root["version"] = kStoreVersion;
    root["active_id"] = store.active_id;
    root["previous_active_id"] = store.previous_active_id;
    json list = json::array();
    for (const Profile& p : profiles) list.push_back(profile_to_json(p));
    root["profiles"] = std::move(list);
    Status dir = create_parent_directory(path);
    if (!dir.ok) return dir;
    std::string text;
    try {
        // Outside text with invalid UTF-8 is repaired with U+FFFD rather than
        // failing the save.
        text = root.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return Status::failure("cannot write model profile store");
    }
    text += '\n';
    // Owner-only, like the credential vault: custom headers of a profile
    // can hold credentials. Every save writes it 0600 again.
    std::error_code ec;
    if (!vesko::secure_file::write_owner_only(utf8_path(path), text, ec)) {
        return Status::failure("cannot write model profile store");
    }
    return Status::success();
}

}  // namespace

// USERPROFILE is tried before HOME, so when both are set USERPROFILE wins.
std::string home_dir() {
    if (const auto home = non_empty_env("VESKO_HOME")) return *home;
    if (const auto profile = non_empty_env("USERPROFILE")) {
        return path_utf8(utf8_path(*profile) / ".vesko");
    }
    if (const auto home = non_empty_env("HOME")) return path_utf8(utf8_path(*home) / ".vesko");
    return ".vesko";
}

std::string store_path() { return path_utf8(utf8_path(home_dir()) / "model-profiles.json"); }

Status load_store(const std::string& path, Store& store) {
    // The reset comes first, so no profile from the caller's earlier contents survives a load.
    store = Store{};
    auto content = vesko::fs::read_file(path);
    if (!content) {
        if (content.error() == vesko::fs::Error::not_found) return Status::success();
        return Status::failure("cannot read model profile store");
    }
    // With exceptions off, a parse failure yields a discarded value, which is not an object.
    // Unparsable text and a non-object root such as an array therefore share one error.
    json root = json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return Status::failure("model profile JSON parse error");
    try {
        Status filled = fill_from_json(root, store);
        if (!filled.ok) {
            // On a newer schema the store is emptied but keeps the file's version, so the caller
            // can see which version it found.
            const std::int32_t version = store.version;
            store = Store{};
            store.version = version;
        }
        return filled;
    } catch (const json::exception& e) {
        store = Store{};
        return Status::failure(std::string("model profile JSON type error: ") + e.what());
    }
}

// Writes without reloading, so anything another process saved since this Store was loaded is
// overwritten. update_store avoids that.
Status save_store(const std::string& path, const Store& store) {
    ProfileStoreLock lock;
    Status locked = lock.acquire(path);
    if (!locked.ok) return locked;
    return write_unlocked(path, store);
}

Status update_store(const std::string& path, const std::function<Status(Store&)>& edit,
                    Store* store_out) {
    ProfileStoreLock lock;
    Status locked = lock.acquire(path);
    if (!locked.ok) return locked;
    Store store;
    // Loading under the lock means the edit sees the latest file. On a load failure, `store_out`
    // is left untouched.
    Status loaded = load_store(path, store);
    if (!loaded.ok) return loaded;
    // With no edit, the file is rewritten as loaded, with the current version and recomputed
    // active flags.
    Status edited = edit ? edit(store) : Status::success();
    if (edited.ok) {
        edited = write_unlocked(path, store);
        // Flags are recomputed only after a successful write, so `store_out` then matches the
        // flags in the file.
        if (edited.ok) mark_active(store.profiles, store.active_id);
    }
    if (store_out != nullptr) *store_out = std::move(store);
    return edited;
}

// Linear search: when a file held duplicate ids, the first in file order wins.
const Profile* find_profile(const Store& store, std::string_view id) {
    for (const Profile& p : store.profiles) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

Profile* find_profile(Store& store, std::string_view id) {
    for (Profile& p : store.profiles) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

Status upsert_profile(Store& store, Profile profile) {
    // Normalisation happens before validation, so the validator sees the normalised URL.
    profile.base_url = normalize_base_url(profile.base_url, profile.transport);
    if (profile.title.empty()) profile.title = profile.id;
    profile.updated_ms = now_ms();
    Status valid = validate_profile(profile);
    if (!valid.ok) return valid;
    if (Profile* stored = find_profile(store, profile.id)) {
        // Example: with stored revision 3, an incoming 0 or 3 is saved as 4 and an incoming 2 is
        // refused. An appended new profile keeps the revision it carries.
        if (profile.revision != 0 && profile.revision != stored->revision) {
            return Status::failure("profile revision conflict");
        }
        profile.revision = stored->revision + 1;
        // The stored flag is kept, so an upsert cannot change which profile is active.
        profile.active = stored->active;
        *stored = std::move(profile);
    } else {
        store.profiles.push_back(std::move(profile));
    }
    return Status::success();
}

Status activate_profile(Store& store, std::string_view id) {
    if (find_profile(store, id) == nullptr) return Status::failure("profile not found");
    // Re-activating the active id leaves previous_active_id alone. For active A and previous B,
    // activating A changes nothing, while activating C gives active C and previous A.
    if (store.active_id != id) {
        store.previous_active_id = std::exchange(store.active_id, std::string(id));
    }
    mark_active(store.profiles, store.active_id);
    return Status::success();
}

Status remove_profile(Store& store, std::string_view id) {
    const auto before = store.profiles.size();
    // Removes every profile with the id, duplicates included.
    std::erase_if(store.profiles, [&](const Profile& p) { return p.id == id; });
    if (store.profiles.size() == before) return Status::failure("profile not found");
    if (store.active_id == id) store.active_id.clear();
    if (store.previous_active_id == id) store.previous_active_id.clear();
    return Status::success();
}

Status rollback_active(Store& store) {
    if (store.previous_active_id.empty()) return Status::failure("no previous active profile");
    if (find_profile(store, store.previous_active_id) == nullptr) {
        return Status::failure("previous active profile no longer exists");
    }
    // A swap, so a second rollback returns to the starting pair: active A and previous B become
    // active B and previous A.
    std::swap(store.active_id, store.previous_active_id);
    mark_active(store.profiles, store.active_id);
    return Status::success();
}

}  // namespace vesko::model_profiles
