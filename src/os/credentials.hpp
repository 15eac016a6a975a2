// File-system primitive of the credential vault (the system's own stand-in
// for an operating-system credential manager: one owner-only file in an
// owner-only folder), and on Windows the Credential Manager itself. The
// vault's format and rules live in model_access/credentials; its file is read
// through os/locks.hpp and written through the owner-only writer of
// diagnostics. On Windows model_access keeps secrets in the Credential Manager
// instead, through the functions below.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::os {

// Creates the directory `path` with mode 0700 (its parent must exist). An
// existing directory of the current user (or root) is accepted and narrowed to
// 0700 when it grants anything to group or others. A symbolic link or another
// kind of file at `path` gives ENOTDIR; a directory of another user, EPERM.
// On Windows 0700 is the protected owner-only DACL, and the trusted owners are
// the current user, SYSTEM and Administrators. Returns 0 or the errno.
int ensure_private_directory(const std::string& path);

#if defined(_WIN32)
// The Windows Credential Manager: generic credentials of the current user,
// kept on this machine (not roaming), each a target name and a blob of at most
// kMaxCredentialBlobBytes. Target names are UTF-8 here and compared without
// regard to case by the system. Every function returns 0 or an error number;
// none throws (except std::bad_alloc) or logs, and no blob reaches an error.

// CRED_MAX_CREDENTIAL_BLOB_SIZE of the Windows SDK: 5 * 512 bytes (mingw-w64's
// header still carries the older 512).
inline constexpr std::size_t kMaxCredentialBlobBytes = 2560;

// Creates or replaces the credential `target`. A blob longer than
// kMaxCredentialBlobBytes is refused with EMSGSIZE before the system sees it.
int write_credential(std::string_view target, std::string_view blob);

// The blob of `target` into `blob` (replaced); ENOENT when there is none.
int read_credential(std::string_view target, std::string& blob);

// Removes `target`; removing a credential that does not exist succeeds.
int remove_credential(std::string_view target);

// The target names that begin with `prefix` (CredEnumerateW with the filter
// "<prefix>*", then kept only when they begin with exactly these bytes), in
// the order the system gives; empty `prefix` lists all. `out` is replaced.
int list_credentials(std::string_view prefix, std::vector<std::string>& out);
#endif

}  // namespace vesko::os
