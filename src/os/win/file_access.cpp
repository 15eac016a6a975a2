#include "os/win/file_access.hpp"

#include <windows.h>

#include <cerrno>
#include <cstddef>

#include "os/security.hpp"
#include "os/win/error.hpp"

namespace vesko::os::win {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-ns intervals from 1601-01-01 (FILETIME) to 1970-01-01.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;

std::int64_t ns_of(const FILETIME& time) noexcept {
    return ns_since_1970(static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                                   time.dwLowDateTime));
}

FileType type_of(DWORD attributes, DWORD reparse_tag, bool disk) noexcept {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(reparse_tag)) return FileType::symlink;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::directory;
    return disk ? FileType::regular : FileType::other;
}

// ERROR_PATH_NOT_FOUND says a folder on the way is missing, or is not a
// folder. The second is ENOTDIR on POSIX, and callers tell the two apart:
// the nearest part of the path that exists decides.
int missing_path_error(const std::wstring& wide) noexcept {
    try {
        std::wstring prefix = wide;
        for (;;) {
            const std::size_t slash = prefix.find_last_of(L"\\/");
            if (slash == std::wstring::npos || slash == 0) return ENOENT;
            prefix.resize(slash);
            if (prefix.empty() || prefix.back() == L':' || prefix.back() == L'?') return ENOENT;
            const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) continue;
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ENOENT : ENOTDIR;
        }
    } catch (...) {
        return ENOENT;
    }
}

}  // namespace

std::int64_t ns_since_1970(std::int64_t filetime_ticks) noexcept {
    return (filetime_ticks - kEpochDifference) * 100;
}

bool is_link_tag(unsigned long reparse_tag) noexcept {
    return reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT;
}

std::uint32_t synthesized_mode(unsigned long attributes, FileType type) noexcept {
    switch (type) {
        case FileType::directory: return 0755;
        case FileType::symlink: return 0777;
        case FileType::other: return 0666;
        case FileType::regular: break;
    }
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
}

int open_path(const std::string& path, unsigned long access, unsigned long disposition,
              unsigned long flags_and_attributes, SecurityAttributes* attributes, NativeHandle& out) {
    static_assert(sizeof(SecurityAttributes) == sizeof(SECURITY_ATTRIBUTES));
    static_assert(offsetof(SecurityAttributes, descriptor) == offsetof(SECURITY_ATTRIBUTES, lpSecurityDescriptor));
    static_assert(offsetof(SecurityAttributes, inherit_handle) == offsetof(SECURITY_ATTRIBUTES, bInheritHandle));
    if (path.empty()) return ENOENT;
    const std::wstring wide = long_path(path);
    HANDLE handle = ::CreateFileW(wide.c_str(), access, kShareAll, reinterpret_cast<SECURITY_ATTRIBUTES*>(attributes),
                                  disposition, flags_and_attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_PATH_NOT_FOUND) return missing_path_error(wide);
        return last_errno();
    }
    out = handle;
    return 0;
}

int info_of_handle(NativeHandle handle, FileInfo& out) {
    const DWORD kind = ::GetFileType(handle);
    if (kind == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return last_errno();
    BY_HANDLE_FILE_INFORMATION info;
    if (kind != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info)) {
        if (kind == FILE_TYPE_DISK) return last_errno();
        // A pipe, the console or another device: nothing more to tell.
        out = FileInfo{};
        out.type = FileType::other;
        out.mode = synthesized_mode(0, FileType::other);
        return 0;
    }
    DWORD tag = 0;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag_info;
        if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag_info, sizeof tag_info))
            tag = tag_info.ReparseTag;
    }
    out = FileInfo{};
    out.type = type_of(info.dwFileAttributes, tag, true);
    if (out.type == FileType::regular)
        out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.mtime_ns = ns_of(info.ftLastWriteTime);
    out.mode = synthesized_mode(info.dwFileAttributes, out.type);
    out.uid = 0;
    out.device = info.dwVolumeSerialNumber;
    out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return 0;
}

int info_of_name(const std::string& path, FileInfo& out) {
    if (path.empty()) return ENOENT;
    std::wstring wide = long_path(path);
    while (wide.size() > 1 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
    // A pattern with a wildcard would list many entries; a name with one is
    // not a name this function can answer for.
    const std::size_t prefix = wide.starts_with(L"\\\\?\\") ? 4 : 0;
    if (wide.find_first_of(L"*?", prefix) != std::wstring::npos) return EINVAL;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return last_errno();
    ::FindClose(search);
    out = FileInfo{};
    // FindFirstFileExW lists files and folders only: anything else found by a
    // name (a device) does not come here.
    out.type = type_of(found.dwFileAttributes, found.dwReserved0, true);
    if (out.type == FileType::regular)
        out.size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    out.mtime_ns = ns_of(found.ftLastWriteTime);
    out.mode = synthesized_mode(found.dwFileAttributes, out.type);
    return 0;
}

int creation_security(std::uint32_t mode, SecurityDescriptor& out) {
    if (!mode_is_owner_only(mode)) return 0;
    return owner_only_descriptor(out);
}

int apply_mode(NativeHandle handle, std::uint32_t mode) {
    const bool owner_only = mode_is_owner_only(mode);
    DWORD access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    if (owner_only) access |= READ_CONTROL | WRITE_DAC;
    HANDLE own = ::ReOpenFile(handle, access, kShareAll, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (own == INVALID_HANDLE_VALUE) return last_errno();
    FileHandle reopened(own);
    // The DACL first: where the two share one store (Wine keeps both in the
    // Unix mode bits), a DACL written after the attribute would undo it.
    if (owner_only) {
        if (int err = restrict_handle_to_owner(own); err != 0) return err;
    }
    FILE_BASIC_INFO basic;
    if (!::GetFileInformationByHandleEx(own, FileBasicInfo, &basic, sizeof basic)) return last_errno();
    // Windows ignores the read-only attribute of a folder (Explorer uses it
    // for folders it shows differently), so only files get it.
    if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        const DWORD want = (mode & 0200) != 0 ? (basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY})
                                               : (basic.FileAttributes | FILE_ATTRIBUTE_READONLY);
        if (want != basic.FileAttributes) {
            FILE_BASIC_INFO change{};  // zero times: left as they are
            change.FileAttributes = want != 0 ? want : FILE_ATTRIBUTE_NORMAL;
            if (!::SetFileInformationByHandle(own, FileBasicInfo, &change, sizeof change)) return last_errno();
        }
    }
    return reopened.close();
}

}  // namespace vesko::os::win
