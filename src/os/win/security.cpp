/*
 * Decides whether a file belongs only to the process user by reading its owner and DACL, not uids
 * or modes, and fills buffers from the system random generator. check_owner_only opens the path
 * itself without following a link and hands the handle to check_open_file_owner_only. That
 * function reads the handle's type and rejects links and non-regular files. It then fetches the
 * owner and DACL and passes them, with the process user's SID string, to judge_owner_only. That
 * SID is read from the process token once and cached.
 */
#include "os/security.hpp"

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cerrno>
#include <vector>

#include "os/files.hpp"
#include "os/win/error.hpp"
#include "os/win/file_access.hpp"
#include "os/win/owner_only.hpp"

// Owner-only on Windows is decided by the owner and the DACL (owner_only.hpp),
// never by uids or modes: there are no uids, so every FileInfo carries uid 0
// and effective_uid() is 0 too.
namespace vesko::os {

std::uint32_t effective_uid() noexcept { return 0; }

bool owner_is_trusted(std::uint32_t uid) noexcept { return uid == 0; }

namespace {

std::string sid_of_process_user() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The first call only reports the needed size; if it reports none, the buffer is still sized
    // for a TOKEN_USER.
    std::vector<unsigned char> buffer(size > 0 ? size : sizeof(TOKEN_USER));
    std::string text;
    if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        wchar_t* sid = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = win::narrow(sid);
            ::LocalFree(sid);
        }
    }
    ::CloseHandle(token);
    // An empty string means the token, its user or the SID text could not be read.
    return text;
}

}  // namespace

// The user of a process does not change: read once.
std::string current_user_sid() {
    static const std::string sid = sid_of_process_user();
    return sid;
}

OwnerOnlyCheck check_open_file_owner_only(NativeHandle file) {
    OwnerOnlyCheck check;
    FileInfo info;
    check.error = win::info_of_handle(file, info);
    if (check.error != 0) return check;
    if (info.type == FileType::symlink) {
        check.verdict = OwnerOnlyVerdict::symlink;
        return check;
    }
    if (info.type != FileType::regular) {
        check.verdict = OwnerOnlyVerdict::not_regular;
        return check;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The system allocates the descriptor; it is freed with LocalFree once the verdict is taken
    // from it.
    const DWORD code = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) {
        check.error = win::errno_from_win32(code);
        return check;
    }
    const std::string user = current_user_sid();
    // With no process SID to compare against, the file is judged foreign_owner rather than matched
    // against an empty string.
    check.verdict = user.empty() ? OwnerOnlyVerdict::foreign_owner : win::judge_owner_only(descriptor, user);
    ::LocalFree(descriptor);
    return check;
}

OwnerOnlyCheck check_owner_only(const std::string& path) {
    // The link itself, and the very object whose descriptor is then read.
    NativeHandle handle = invalid_handle();
    OwnerOnlyCheck check;
    check.error = win::open_path(path, READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr, handle);
    if (check.error != 0) return check;
    // Owns the handle so it is closed on return, after the check has read through it.
    FileHandle file(handle);
    return check_open_file_owner_only(handle);
}

int restrict_mode_to_owner(const std::string& path) { return change_mode_no_follow(path, kOwnerOnlyFileMode); }

int random_bytes(void* out, std::size_t size) noexcept {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // Each call takes at most 2^30 bytes so the count fits a ULONG; for example, 3 × 2^30
        // bytes take three calls.
        const ULONG chunk = static_cast<ULONG>(size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30));
        // Any failed chunk returns EIO at once, leaving the chunks before it already filled.
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return EIO;
        p += chunk;
        size -= chunk;
    }
    return 0;
}

}  // namespace vesko::os
