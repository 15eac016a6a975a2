// The per-user record of trusted project roots: trusted_roots.json in the
// configuration directory, {"roots":[{"path":<key>,"trusted_at":<UTC>}],
// "version":1}, written owner-only and atomically. Until a root is trusted
// its project files may not widen what the agent does (allow rules, extra
// directories, permissive default modes, hooks).
//
// A root's key is its absolute, weakly canonical path with trailing slashes
// removed (a lone "/" kept). Keys are compared byte for byte and never case
// folded: on a case-sensitive file system trusting /src/Proj must not trust
// /src/proj. Reading never fails loudly: a store that cannot be read or is
// corrupt makes every project untrusted. Recording replaces a corrupt store,
// but refuses to overwrite one it could not read, so a passing read error
// never loses the roots already trusted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vesko::settings {

enum class TrustFileState { absent, unreadable, corrupt, valid };


// configuration directory / "trusted_roots.json".
std::filesystem::path trust_store_path(const std::filesystem::path& config_dir);

// The state of the store file and, when valid, its "roots" elements that are
// trust entries (in file order).
struct TrustFileContent {
    TrustFileState state = TrustFileState::absent;
    std::vector<nlohmann::json> roots;
};
TrustFileContent load_trust_file(const std::filesystem::path& path);

std::string trust_key(const std::filesystem::path& root);

// True for an object with a string "path".
bool is_trust_entry(const nlohmann::json& value);

struct TrustCheck {
    bool trusted = false;
    std::optional<std::string> warning;
};
TrustCheck read_trust_store(const std::filesystem::path& root, const std::filesystem::path& config_dir);

bool is_trusted_root(const std::filesystem::path& root, const std::filesystem::path& config_dir);

// Records `root`; an empty error code on success (also when it was already
// recorded, without rewriting). An empty configuration directory gives
// invalid_argument; a store that exists but cannot be read gives the read
// error and is left untouched.
std::error_code trust_root(const std::filesystem::path& root, const std::filesystem::path& config_dir);

// The entries joined with "; ".
std::string join_untrusted(const std::vector<std::string>& entries);

// "Project settings in <root>/.vesko want to: <entries>. Trust this folder? [y/N]"
std::string trust_prompt_text(const std::filesystem::path& root, const std::vector<std::string>& entries);

// "ignored <n> entries from untrusted project settings (<entries>); pass
// --trust-project to apply them"
std::string untrusted_note(const std::vector<std::string>& entries);

}  // namespace vesko::settings
