// The credential store: where the secrets of model profiles (API keys) live.
// A profile holds only a reference; the secret is kept under the target name
// "Vesko/ModelProfile/" + reference.
//
// `Store` is the seam; `native_store()` is the process-wide store of this
// platform, a vault of the system's own: one owner-only JSON file
// credentials.json (mode 0600) in an owner-only folder "credentials" (0700)
// under home_dir() (VESKO_HOME, else USERPROFILE/.vesko, else HOME/.vesko),
// mapping target names to base64 blobs. Target names are keys inside the file,
// never file names. The vault is replaced atomically by the owner-only writer;
// writers serialise their read-modify-write on the lock file
// credentials.json.lock beside it, so concurrent processes keep every entry.
// A vault file that is not owner-only (group or other bits, another owner, a
// symbolic link; on Windows a DACL that lets others in) is refused: reads see no credentials and write a warn trace
// record; writes fail and leave it alone.
//
// On Windows native_store() is the Windows Credential Manager instead: one
// generic credential per reference under the same target name, the secret as
// its blob (at most kMaxSecretBytes), listed by CredEnumerateW with the target
// prefix. vault_store_at() is the file vault on every platform.
//
// Secrets never reach a trace record, a log or an error text. Any thread may
// call any operation.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::credentials {

struct Status {
    bool ok = false;
    std::string error;  // empty when ok; never holds a secret
};

class Store {
public:
    virtual ~Store() = default;
    // The secret stored under `reference`, or none (never stored, or unreadable).
    virtual std::optional<std::string> get(std::string_view reference) = 0;
    // Creates or replaces. Errors: "credential reference and secret are
    // required", "credential exceeds platform size limit", a vault error. A
    // failed put leaves any earlier secret of that name as it was.
    virtual Status put(std::string_view reference, std::string_view secret) = 0;
    // Removing a missing reference succeeds.
    virtual Status remove(std::string_view reference) = 0;
    // The references that begin with `prefix`, sorted in byte order.
    virtual Status list(const std::string& prefix, std::vector<std::string>& out) = 0;
};

// The process-wide vault under home_dir()/credentials (the folder is looked up
// again at every operation). Every call returns the same object.
std::shared_ptr<Store> native_store();

// A vault kept in `folder` (created 0700 when missing) instead of the per-user one.
std::shared_ptr<Store> vault_store_at(std::string folder);

// home_dir()/credentials, and the vault file in it.
std::string vault_dir();
std::string vault_path();

inline constexpr std::string_view kTargetRoot = "Vesko/ModelProfile/";
inline constexpr std::size_t kMaxSecretBytes = 2560;

// kTargetRoot + reference.
std::string target_name(std::string_view reference);

// The profile id with every byte that is not an ASCII letter, digit, '-' or '_'
// replaced by '-', then "/" and the slot ("primary" or "secondary").
std::string profile_secret_ref(std::string_view profile_id, std::string_view slot);

// 12 lower-case hex digits: the low 48 bits of a 64-bit FNV-1a of the secret.
// The only trace of a stored secret that is ever shown.
std::string secret_fingerprint(std::string_view secret);

// "credential vault error <errno>", and the same with ": " and the system's
// text for the error.
std::string credential_error(int code);
std::string credential_error_with_message(int code);

}  // namespace vesko::credentials
