/*
 * Keeps model-profile secrets behind the Store interface, in one of two places: an owner-only JSON
 * vault file, or, for the process-wide store on Windows, the Credential Manager. Each vault
 * operation reads the file afresh through one descriptor, which is both judged owner-only and
 * read, and sorts the outcome into a Vault state. Reads treat any state but ok as holding nothing.
 * Writes go through edit, which takes the lock file, rereads, refuses refused, malformed or
 * unreadable vaults, applies the change to the entries and rewrites the whole root. References
 * become keys through target_name, and the stored values are base64 text.
 */
#include "model_access/credentials.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "diagnostics/secure_file.hpp"
#include "diagnostics/trace.hpp"
#include "model_access/profile_store.hpp"
#include "model_access/store_lock.hpp"
#include "os/credentials.hpp"
#include "os/locks.hpp"
#include "os/security.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

namespace vesko::credentials {
namespace {

using nlohmann::json;

// The longest wait for the vault lock, 10 seconds, before edit gives up with the lock's error.
constexpr std::int64_t kVaultLockTimeoutMs = 10000;
constexpr const char* kVaultFileName = "credentials.json";
constexpr const char* kTraceArea = "credentials.vault";

// Names a verdict for the refusal trace record; the trailing return covers values outside the
// enumerators.
const char* verdict_name(vesko::os::OwnerOnlyVerdict verdict) {
    switch (verdict) {
        case vesko::os::OwnerOnlyVerdict::owner_only: return "owner_only";
        case vesko::os::OwnerOnlyVerdict::symlink: return "symlink";
        case vesko::os::OwnerOnlyVerdict::not_regular: return "not_regular";
        case vesko::os::OwnerOnlyVerdict::foreign_owner: return "foreign_owner";
        case vesko::os::OwnerOnlyVerdict::shared_mode: return "shared_mode";
    }
    return "unknown";
}

void warn(const std::string& message) {
    if (vesko::trace::enabled(3)) vesko::trace::log(3, kTraceArea, message);
}

// What reading the vault file found. `root` is the whole file, kept as read so
// that a rewrite changes only the one entry it means to.
struct Vault {
    // missing is the default, so a Vault left untouched after an ENOENT read counts as an empty
    // vault that a write may create.
    enum class State { ok, missing, refused, malformed, unreadable };
    State state = State::missing;
    int error = 0;
    json root = json::object();

    // Creates an empty "credentials" object when the key is absent or not an object, so callers
    // always get an object to find, assign or erase in. This changes root, which is why
    // write_vault calls it: it makes sure the key is written.
    json& entries() {
        if (!root.contains("credentials") || !root["credentials"].is_object()) {
            root["credentials"] = json::object();
        }
        return root["credentials"];
    }
};

// What reading the vault file through one descriptor found: the owner-only
// verdict is taken of the very file that is then read (no gap in which it
// could be swapped), by the rules of vesko::secure_file::is_owner_only.
struct PrivateRead {
    int error = 0;  // errno; ENOENT when the file is missing
    vesko::os::OwnerOnlyVerdict verdict = vesko::os::OwnerOnlyVerdict::owner_only;
    std::string content;
};

// The owner-only verdict of the open vault file. POSIX judges its owner and
// mode; Windows its owner and DACL, as its modes are synthesized and say
// nothing of who may read.
vesko::os::OwnerOnlyCheck open_file_verdict(vesko::os::NativeHandle file, const vesko::os::FileInfo& info) {
#if defined(_WIN32)
    static_cast<void>(info);
    return vesko::os::check_open_file_owner_only(file);
#else
    static_cast<void>(file);
    vesko::os::OwnerOnlyCheck check;
    if (!vesko::os::owner_is_trusted(info.uid)) {
        check.verdict = vesko::os::OwnerOnlyVerdict::foreign_owner;
    } else if (!vesko::os::mode_is_owner_only(info.mode)) {
        check.verdict = vesko::os::OwnerOnlyVerdict::shared_mode;
    }
    return check;
#endif
}

// Opens without following links. The open's ELOOP maps to a symlink verdict and EINVAL to
// not_regular, both with error 0; other open or stat failures go into error. Content is read only
// when the verdict is owner_only and is emptied again if the read fails, so a refused or failed
// read never carries file bytes.
PrivateRead read_private_file(const std::string& path) {
    using vesko::os::OwnerOnlyVerdict;
    PrivateRead result;
    vesko::os::FileHandle handle;
    int rc = vesko::os::open_regular_file(path, /*writable=*/false, handle);
    if (rc == ELOOP) {
        result.verdict = OwnerOnlyVerdict::symlink;
        return result;
    }
    if (rc == EINVAL) {
        result.verdict = OwnerOnlyVerdict::not_regular;
        return result;
    }
    if (rc != 0) {
        result.error = rc;
        return result;
    }
    vesko::os::FileInfo info;
    if (int err = vesko::os::handle_info(handle.fd(), info); err != 0) {
        result.error = err;
        return result;
    }
    const vesko::os::OwnerOnlyCheck check = open_file_verdict(handle.fd(), info);
    if (check.error != 0) {
        result.error = check.error;
        return result;
    }
    result.verdict = check.verdict;
    if (check.verdict == OwnerOnlyVerdict::owner_only) {
        result.error = vesko::os::read_to_end(handle.fd(), info.size, result.content);
        if (result.error != 0) result.content.clear();
    }
    return result;
}

Vault read_vault(const std::string& path) {
    Vault vault;
    PrivateRead read = read_private_file(path);
    // A missing file keeps the default missing state, so get finds nothing and list returns an
    // empty set without error.
    if (read.error == ENOENT) return vault;
    if (read.error != 0) {
        vault.state = Vault::State::unreadable;
        vault.error = read.error;
        return vault;
    }
    // Reached with error 0, including the symlink and not_regular cases, where no content was
    // read.
    if (read.verdict != vesko::os::OwnerOnlyVerdict::owner_only) {
        vault.state = Vault::State::refused;
        warn(std::string("refused vault that is not owner-only reason=") + verdict_name(read.verdict) +
             " path=" + vesko::text::sanitize_utf8(path).text);
        return vault;
    }
    // With exceptions off, unparsable text yields a discarded value, which is not an object and so
    // lands in malformed. A "credentials" member that is not an object is malformed too; an absent
    // member is allowed and is created later by entries().
    json root = json::parse(read.content, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object() || (root.contains("credentials") && !root["credentials"].is_object())) {
        vault.state = Vault::State::malformed;
        warn("refused malformed vault path=" + vesko::text::sanitize_utf8(path).text);
        return vault;
    }
    vault.state = Vault::State::ok;
    vault.root = std::move(root);
    return vault;
}

Status failure(std::string text) { return Status{false, std::move(text)}; }
Status success() { return Status{true, std::string()}; }

// The error of a vault that a write must not touch, or success.
Status writable(const Vault& vault, const std::string& path) {
    // ok and missing may be written. refused and malformed are named in the error but never
    // overwritten, and unreadable reports its errno.
    switch (vault.state) {
        case Vault::State::ok:
        case Vault::State::missing:
            return success();
        case Vault::State::refused:
            return failure("credentials: vault file is not owner-only; not changed: " +
                           vesko::text::sanitize_utf8(path).text);
        case Vault::State::malformed:
            return failure("credentials: vault file is malformed; not changed: " +
                           vesko::text::sanitize_utf8(path).text);
        case Vault::State::unreadable:
            return failure(credential_error(vault.error));
    }
    // Only reached for a state outside the enumerators.
    return failure(credential_error(EIO));
}

Status write_vault(const std::string& path, Vault& vault) {
    // The version stamp is set on every write; other top-level members read from the file are kept
    // as they were.
    vault.root["version"] = 1;
    vault.entries();
    std::string text;
    try {
        // Indent 2 and no ASCII escaping; invalid UTF-8 is replaced instead of throwing. Any other
        // exception becomes an EINVAL vault error.
        text = vault.root.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return failure(credential_error(EINVAL));
    }
    text += '\n';
    std::error_code ec;
    if (!vesko::secure_file::write_owner_only(utf8_path(path), text, ec)) {
        // Uses the writer's own error code when it set one, else EIO.
        return failure(credential_error(ec ? ec.value() : EIO));
    }
    return success();
}

class NativeStore final : public Store {
public:
    explicit NativeStore(std::string folder) : folder_(std::move(folder)) {}

    std::optional<std::string> get(std::string_view reference) override {
        Vault vault = read_vault(file());
        // Any state but ok, including refused and malformed, reads as no secret; a non-string
        // entry is likewise treated as absent.
        if (vault.state != Vault::State::ok) return std::nullopt;
        const json& entries = vault.entries();
        auto it = entries.find(target_name(reference));
        if (it == entries.end() || !it->is_string()) return std::nullopt;
        return vesko::crypto::base64_decode(it->get<std::string>());
    }

    Status put(std::string_view reference, std::string_view secret) override {
        if (reference.empty() || secret.empty()) {
            return failure("credential reference and secret are required");
        }
        // Checked before the folder is created or the lock taken, so a rejected put touches
        // nothing on disk.
        if (secret.size() > kMaxSecretBytes) return failure("credential exceeds platform size limit");
        // The change always reports true, so a put rewrites the vault even when the same secret
        // was already stored.
        return edit([&](json& entries) {
            entries[target_name(reference)] = vesko::crypto::base64_encode(secret);
            return true;
        });
    }

    Status remove(std::string_view reference) override {
        // erase returns the number of keys removed; zero means nothing changed, so edit returns
        // success without writing.
        return edit([&](json& entries) { return entries.erase(target_name(reference)) > 0; });
    }

    Status list(const std::string& prefix, std::vector<std::string>& out) override {
        out.clear();
        if (!prefix.empty() && !vesko::text::is_valid_utf8(prefix)) {
            return failure("credential prefix is not valid UTF-8");
        }
        Vault vault = read_vault(file());
        // Only an unreadable vault is an error here; missing, refused and malformed vaults list as
        // empty.
        if (vault.state == Vault::State::unreadable) {
            return failure(credential_error_with_message(vault.error));
        }
        if (vault.state != Vault::State::ok) return success();
        // With the root prepended, an entry must begin with root plus prefix and be longer than
        // the root alone. Example: prefix "work" keeps key "Vesko/ModelProfile/work/primary" as
        // "work/primary" and skips a key that is exactly "Vesko/ModelProfile/". An empty prefix
        // keeps every key under the root.
        const std::string filter = target_name(prefix);
        for (auto entry = vault.entries().begin(); entry != vault.entries().end(); ++entry) {
            const std::string& target = entry.key();
            if (target.size() <= kTargetRoot.size() || target.compare(0, filter.size(), filter) != 0) {
                continue;
            }
            out.push_back(target.substr(kTargetRoot.size()));
        }
        std::sort(out.begin(), out.end());
        return success();
    }

private:
    // An empty folder_ means vault_dir(), computed on each call so that a changed home folder is
    // picked up.
    std::string folder() const { return folder_.empty() ? vault_dir() : folder_; }
    std::string file() const { return path_utf8(utf8_path(folder()) / kVaultFileName); }

    // Read-modify-write of the vault under its lock. `change` edits the
    // entries and says whether anything changed (nothing is written otherwise).
    template <typename Change>
    Status edit(Change&& change) {
        // Parent folders are made with default permissions; only the vault folder itself is then
        // made or checked private.
        const std::string dir = folder();
        std::error_code ec;
        std::filesystem::path parent = utf8_path(dir).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        if (ec) return failure(credential_error(ec.value()));
        if (int rc = vesko::os::ensure_private_directory(dir); rc != 0) {
            return failure(credential_error(rc));
        }
        const std::string path = file();
        vesko::model_access::StoreLock lock;
        // The lock file sits beside the vault and is created owner-only. The read below happens
        // under this lock, so one process's entries survive another's concurrent write.
        if (int rc = lock.acquire(path + ".lock", vesko::os::kOwnerOnlyFileMode, kVaultLockTimeoutMs);
            rc != 0) {
            return failure(credential_error(rc));
        }
        // Reread inside the lock rather than before it, so the change is applied to the latest
        // file.
        Vault vault = read_vault(path);
        if (Status ok = writable(vault, path); !ok.ok) return ok;
        if (!change(vault.entries())) return success();
        return write_vault(path, vault);
    }

    std::string folder_;  // empty: the per-user folder, looked up at each call
};

#if defined(_WIN32)
// The Windows Credential Manager under the same target names as the vault:
// one generic credential per reference, the secret as its blob.
class CredentialManagerStore final : public Store {
public:
    std::optional<std::string> get(std::string_view reference) override {
        std::string secret;
        // Any non-zero result from the read, whatever its cause, is reported as no secret.
        if (vesko::os::read_credential(target_name(reference), secret) != 0) return std::nullopt;
        return secret;
    }

    Status put(std::string_view reference, std::string_view secret) override {
        if (reference.empty() || secret.empty()) {
            return failure("credential reference and secret are required");
        }
        if (secret.size() > kMaxSecretBytes) return failure("credential exceeds platform size limit");
        if (int rc = vesko::os::write_credential(target_name(reference), secret); rc != 0) {
            return failure(credential_error(rc));
        }
        return success();
    }

    Status remove(std::string_view reference) override {
        if (int rc = vesko::os::remove_credential(target_name(reference)); rc != 0) {
            return failure(credential_error(rc));
        }
        return success();
    }

    Status list(const std::string& prefix, std::vector<std::string>& out) override {
        out.clear();
        if (!prefix.empty() && !vesko::text::is_valid_utf8(prefix)) {
            return failure("credential prefix is not valid UTF-8");
        }
        std::vector<std::string> targets;
        if (int rc = vesko::os::list_credentials(target_name(prefix), targets); rc != 0) {
            return failure(credential_error_with_message(rc));
        }
        for (const std::string& target : targets) {
            // Skips a target that is only the root; the rest lose the root, as in the vault's
            // list.
            if (target.size() <= kTargetRoot.size()) continue;
            out.push_back(target.substr(kTargetRoot.size()));
        }
        std::sort(out.begin(), out.end());
        return success();
    }
};
#endif

}  // namespace

std::shared_ptr<Store> native_store() {
#if defined(_WIN32)
    // A function-local static, created once even when first calls run concurrently, so every
    // caller shares one store.
    static const std::shared_ptr<CredentialManagerStore> instance = std::make_shared<CredentialManagerStore>();
#else
    static const std::shared_ptr<NativeStore> instance = std::make_shared<NativeStore>(std::string());
#endif
    return instance;
}

std::shared_ptr<Store> vault_store_at(std::string folder) {
    // Inside NativeStore an empty folder means the per-user vault, so an empty argument is turned
    // into the current directory instead.
    if (folder.empty()) folder = ".";
    return std::make_shared<NativeStore>(std::move(folder));
}

std::string vault_dir() {
    return path_utf8(utf8_path(vesko::model_profiles::home_dir()) / "credentials");
}

std::string vault_path() { return path_utf8(utf8_path(vault_dir()) / kVaultFileName); }

// Example: reference "a/primary" gives "Vesko/ModelProfile/a/primary".
std::string target_name(std::string_view reference) {
    std::string out(kTargetRoot);
    out += reference;
    return out;
}

// Example: profile id "my profile.1" and slot "primary" give "my-profile-1/primary"; the slot is
// appended unchanged. Each byte of a multi-byte UTF-8 character becomes its own '-'.
std::string profile_secret_ref(std::string_view profile_id, std::string_view slot) {
    std::string out;
    out.reserve(profile_id.size() + 1 + slot.size());
    for (char c : profile_id) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        out += keep ? c : '-';
    }
    out += '/';
    out += slot;
    return out;
}

std::string secret_fingerprint(std::string_view secret) {
    // The FNV-1a loop: each byte is xored into the state, which is then multiplied. An empty
    // secret leaves the starting value.
    std::uint64_t state = 0xcbf29ce484222325ULL;
    for (unsigned char byte : secret) {
        state ^= byte;
        state *= 0x100000001b3ULL;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(12, '0');
    // Writes the lowest nibble at index 11 and moves left, so the 12 digits are the low 48 bits,
    // most significant first; higher bits are dropped.
    for (int i = 11; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kHex[state & 0xf];
        state >>= 4;
    }
    return out;
}

std::string credential_error(int code) {
    // Shows only the number. Example: code 13 gives "credential vault error 13".
    return "credential vault error " + std::to_string(static_cast<unsigned>(code));
}

std::string credential_error_with_message(int code) {
    std::string out = credential_error(code);
    // The layer's error numbers are <cerrno> numbers on every platform.
    std::string message = std::error_code(code, std::generic_category()).message();
    // Trailing line breaks, spaces and periods are cut so the text ends cleanly. A message made
    // only of those is left off together with its ": ".
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    if (!message.empty()) out += ": " + message;
    return out;
}

}  // namespace vesko::credentials
