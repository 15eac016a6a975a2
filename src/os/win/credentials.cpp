/*
 * Stores, reads, removes and lists generic secrets in the Windows Credential Manager under UTF-8
 * target names, and prepares folders that only the current user may reach. Every function answers
 * 0 or a <cerrno> number, turning Win32 codes into it through errno_from_win32 or last_errno.
 * ensure_private_directory creates a missing folder with the owner-only descriptor already in
 * place; for an existing one it checks that it is a real folder and who owns it, and rewrites the
 * DACL only when it is not owner-only already.
 */
#include "os/credentials.hpp"

#include <windows.h>
#include <aclapi.h>
#include <wincred.h>

#include <cerrno>
#include <cstring>

#include "os/files.hpp"
#include "os/security.hpp"
#include "os/win/error.hpp"
#include "os/win/file_access.hpp"
#include "os/win/owner_only.hpp"

namespace vesko::os {

int ensure_private_directory(const std::string& path) {
    if (path.empty()) return ENOENT;
    win::SecurityDescriptor security;
    if (int err = win::owner_only_descriptor(security); err != 0) return err;
    const std::wstring wide = win::long_path(path);
    // The owner-only descriptor is part of the create call itself, so the new folder never exists
    // with the inherited DACL.
    if (::CreateDirectoryW(wide.c_str(), reinterpret_cast<SECURITY_ATTRIBUTES*>(security.attributes()))) return 0;
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return win::errno_from_win32(code);

    NativeHandle handle = invalid_handle();
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself rather than its target, so
    // info_of_handle reports it as a symlink and the type check below rejects it with ENOTDIR;
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all.
    if (int err = win::open_path(path, READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr, handle);
        err != 0)
        return err;
    FileHandle folder(handle);
    FileInfo info;
    if (int err = win::info_of_handle(handle, info); err != 0) return err;
    if (info.type != FileType::directory) return ENOTDIR;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) return win::errno_from_win32(read);
    // The descriptor is freed before acting on the verdict: a folder owned by someone else is
    // refused, an owner-only one is accepted as it stands, and any other is narrowed by
    // apply_mode.
    const OwnerOnlyVerdict verdict = win::judge_owner_only(descriptor, current_user_sid());
    ::LocalFree(descriptor);
    if (verdict == OwnerOnlyVerdict::foreign_owner) return EPERM;
    if (verdict == OwnerOnlyVerdict::owner_only) return 0;
    return win::apply_mode(handle, kOwnerOnlyDirMode);
}

namespace {

// The credentials list of CredEnumerateW, freed with CredFree.
struct CredentialList {
    // Filled by CredEnumerateW; the destructor frees the array on each return out of
    // list_credentials, including the early ones.
    DWORD count = 0;
    PCREDENTIALW* items = nullptr;
    ~CredentialList() { ::CredFree(items); }
};

}  // namespace

int write_credential(std::string_view target, std::string_view blob) {
    // The size is checked before any conversion, so an oversized blob fails with EMSGSIZE whatever
    // the target.
    if (blob.size() > kMaxCredentialBlobBytes) return EMSGSIZE;
    std::wstring name = win::widen(target);
    if (name.empty()) return EINVAL;
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
    // Local-machine persistence keeps the credential for this user across logon sessions; writing
    // a generic credential with an existing target replaces it.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return ::CredWriteW(&credential, 0) ? 0 : win::last_errno();
}

int read_credential(std::string_view target, std::string& blob) {
    const std::wstring name = win::widen(target);
    if (name.empty()) return EINVAL;
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return win::last_errno();
    // The bytes are copied by count, so a blob holding NUL bytes comes back whole.
    blob.assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    // The system's copy of the secret is wiped before it is freed.
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    return 0;
}

int remove_credential(std::string_view target) {
    const std::wstring name = win::widen(target);
    if (name.empty()) return EINVAL;
    if (::CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) return 0;
    const DWORD code = ::GetLastError();
    // A missing credential counts as removed, so removing the same target twice returns 0 both
    // times.
    return code == ERROR_NOT_FOUND ? 0 : win::errno_from_win32(code);
}

int list_credentials(std::string_view prefix, std::vector<std::string>& out) {
    out.clear();
    // The filter's "*" matches any ending; a "*" or other byte inside the
    // prefix, and the system's disregard of case, are settled by the exact
    // comparison below.
    const std::wstring filter = win::widen(prefix) + L"*";
    CredentialList list;
    // An empty prefix passes no filter, which lists all of the user's credentials; ERROR_NOT_FOUND
    // means nothing matched and leaves `out` empty with 0.
    if (!::CredEnumerateW(prefix.empty() ? nullptr : filter.c_str(), 0, &list.count, &list.items)) {
        const DWORD code = ::GetLastError();
        return code == ERROR_NOT_FOUND ? 0 : win::errno_from_win32(code);
    }
    for (DWORD i = 0; i < list.count; ++i) {
        const CREDENTIALW* credential = list.items[i];
        // Only generic credentials are kept, the only type write_credential creates.
        if (credential->Type != CRED_TYPE_GENERIC || credential->TargetName == nullptr) continue;
        std::string name = win::narrow(credential->TargetName);
        // With prefix "app/", "app/token" is kept, while "APP/token", which the case-blind filter
        // also returns, fails this byte comparison and is dropped.
        if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(name));
    }
    return 0;
}

}  // namespace vesko::os
