// The model profile store: the per-user file model-profiles.json with every
// model profile, the active profile's id and the id of the one active before.
//
// `Store` is a plain value; the in-memory operations change it and only
// `save_store` writes it. Every write replaces the file atomically through
// the owner-only writer (vesko::secure_file::write_owner_only): readers see
// the old file or the new one, and the file is mode 0600 after every save.
// Secrets are stored as references, but custom headers of a profile may
// hold credentials written in as values.
//
// Concurrent writers (several processes, or threads with their own Store)
// use `update_store`: it holds the store's lock file around a fresh load, the
// edit and the save, so no writer loses another's change, and the revision
// check of `upsert_profile` then refuses an edit made from an older copy of a
// profile. Nothing here throws: a malformed or wrong-typed file is a Status
// error and the file is left as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model_access/model_profile.hpp"

namespace vesko::model_profiles {

struct Store {
    std::int32_t version = 2;
    std::vector<Profile> profiles;  // file order
    std::string active_id;
    std::string previous_active_id;
};

// The per-user directory of the system: VESKO_HOME when set and not empty,
// else USERPROFILE/.vesko, else HOME/.vesko, else the relative ".vesko".
std::string home_dir();

// home_dir() joined with "model-profiles.json".
std::string store_path();

// Resets `store` and fills it from the file. A missing file is an empty store.
// Errors (the store is then empty): "cannot read model profile store",
// "model profile JSON parse error", "model profile schema is newer than this
// build" (the store keeps the file's version), and for a member of the wrong
// JSON type "model profile JSON type error: " with the JSON library's text.
Status load_store(const std::string& path, Store& store);

// Writes the store (version 2, `active` recomputed from `active_id`) through
// an atomic replacement, creating the directory when missing. Takes the
// store's lock for the write. Errors: "cannot create model profile directory:
// " + system text, "cannot write model profile store"; the file is unchanged.
Status save_store(const std::string& path, const Store& store);

// Under the store's lock: loads the file, applies `edit`, and saves when the
// edit succeeds. A load failure or a failed edit is returned and nothing is
// written. `store_out`, when given, receives the store as saved (or as loaded,
// on a failed edit). `edit` works on the Store it is given and must not call
// save_store or update_store itself (the lock is already held).
Status update_store(const std::string& path, const std::function<Status(Store&)>& edit,
                    Store* store_out = nullptr);

// The first profile with exactly this id, or nullptr.
const Profile* find_profile(const Store& store, std::string_view id);
Profile* find_profile(Store& store, std::string_view id);

// Normalises the base URL, sets an empty title to the id, stamps updated_ms,
// validates, then replaces the stored profile of that id (revision 0, or the
// stored revision, is required: otherwise "profile revision conflict"; the
// stored revision + 1 and the stored active flag are taken) or appends it.
Status upsert_profile(Store& store, Profile profile);

// "profile not found" when absent; the old active id becomes the previous one.
Status activate_profile(Store& store, std::string_view id);

// Removes every profile of that id; clears the ids that named it.
Status remove_profile(Store& store, std::string_view id);

// Swaps active and previous: "no previous active profile", "previous active
// profile no longer exists".
Status rollback_active(Store& store);

// How long update_store and save_store wait for the store's lock.
inline constexpr std::int64_t kStoreLockTimeoutMs = 10000;

}  // namespace vesko::model_profiles
