#include "os/files.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <thread>

#include "os/win/error.hpp"
#include "os/win/file_access.hpp"

// What the POSIX side does with descriptors, done with handles: every open
// goes through open_path (shared for read, write and delete, never
// inherited), so a file open here can still be renamed over or removed by
// another handle, as on POSIX.
namespace vesko::os {
namespace {

using win::last_errno;

// The file-information class of a rename with POSIX semantics (Windows 10
// 1607 and later on NTFS); mingw-w64 names it only for newer targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// A rename or removal refused because another program holds the file
// (a virus scanner, an indexer, a reader that did not share deleting) often
// succeeds a moment later; these are retried a bounded number of times.
constexpr int kBusyAttempts = 20;

bool busy_error(DWORD code) noexcept {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

void pause_before_retry(int attempt) {
    // 1, 2, 4, ... up to 50 ms: about 0.7 s in all.
    const int ms = std::min(1 << std::min(attempt, 6), 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The named-pipe namespace: opening a name there connects to a server, which
// a reader of regular files must never do. Checked on the path as Windows
// will take it.
bool names_a_pipe(const std::string& path) {
    std::wstring wide = win::long_path(path);
    for (wchar_t& c : wide) {
        if (c == L'/') c = L'\\';
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return wide.starts_with(L"\\\\.\\pipe\\") || wide.starts_with(L"\\\\?\\pipe\\") ||
           wide.starts_with(L"\\\\?\\globalroot\\");
}

// Why an open for reading of `path` failed: a folder cannot be opened as a
// file without FILE_FLAG_BACKUP_SEMANTICS and answers "access denied"; that
// becomes EISDIR (or, when links are not followed and the name is a link,
// ELOOP), as POSIX tells it.
int explain_failed_open(const std::string& path, int err, bool follow_links) {
    if (err != EACCES) return err;
    FileInfo named;
    if (win::info_of_name(path, named) != 0) return err;
    if (named.type == FileType::symlink && !follow_links) return ELOOP;
    if (named.type == FileType::directory) return EISDIR;
    return err;
}

int open_existing_for_reading(const std::string& path, bool follow_links, FileHandle& out) {
    if (names_a_pipe(path)) return EINVAL;
    NativeHandle handle = invalid_handle();
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    int err = win::open_path(path, GENERIC_READ | FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags, nullptr, handle);
    if (err != 0) return explain_failed_open(path, err, follow_links);
    out = FileHandle(handle);
    return 0;
}

bool is_dot_or_dot_dot(std::wstring_view name) noexcept { return name == L"." || name == L".."; }

// "<path>\*", the pattern that lists every entry of the folder `path`.
std::wstring pattern_of(const std::string& path) {
    std::wstring wide = win::long_path(path);
    if (!wide.empty() && wide.back() != L'\\' && wide.back() != L'/' && wide.back() != L':') wide += L'\\';
    wide += L'*';
    return wide;
}

// Why FindFirstFileExW found nothing: an existing empty folder (a drive's
// root has no "." entry) is a success, a name that is no folder ENOTDIR.
int explain_failed_listing(const std::string& path, DWORD code) {
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && code != ERROR_DIRECTORY &&
        code != ERROR_INVALID_NAME)
        return win::errno_from_win32(code);
    FileInfo info;
    if (int err = file_info(path, true, info); err != 0) return err;
    if (info.type != FileType::directory) return ENOTDIR;
    return code == ERROR_FILE_NOT_FOUND ? 0 : win::errno_from_win32(code);
}

// Calls `visit(find_data)` for each entry of `path` but "." and "..".
// 0, or the error of starting the listing.
template <typename Visit>
int for_each_entry(const std::string& path, Visit&& visit) {
    if (path.empty()) return ENOENT;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileExW(pattern_of(path).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return explain_failed_listing(path, ::GetLastError());
    do {
        if (!is_dot_or_dot_dot(found.cFileName)) visit(found);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return 0;
}

FileType kind_of_entry(const WIN32_FIND_DATAW& found) noexcept {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && win::is_link_tag(found.dwReserved0))
        return FileType::symlink;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::directory;
    return FileType::regular;
}

std::string join_entry(const std::string& dir, const std::string& name) {
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
    return dir + "\\" + name;
}

// Creates a file that must not exist yet, with the security `mode` asks
// for (owner-only when it grants nothing to others) from its first moment.
int create_new(const std::string& path, std::uint32_t mode, DWORD access, FileHandle& out) {
    win::SecurityDescriptor security;
    if (int err = win::creation_security(mode, security); err != 0) return err;
    const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    NativeHandle handle = invalid_handle();
    // A link of that name is an existing name: CREATE_NEW refuses it without
    // following it.
    int err = win::open_path(path, access, CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT,
                             security.empty() ? nullptr : security.attributes(), handle);
    if (err != 0) return err;
    out = FileHandle(handle);
    return 0;
}

// What appending needs: data only at the end (FILE_APPEND_DATA without
// FILE_WRITE_DATA makes every write land at the end of the file as one step,
// whatever the file position), the attributes for handle_info, and
// SYNCHRONIZE for ordinary waits on the handle.
constexpr DWORD kAppendAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Opens `path` for appending, creating it (with the security `mode` asks
// for) when missing; links are followed.
int open_append_handle(const std::string& path, std::uint32_t mode, NativeHandle& out) {
    win::SecurityDescriptor security;
    if (int err = win::creation_security(mode, security); err != 0) return err;
    // The security applies only when the file is created here.
    return win::open_path(path, kAppendAccess, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          security.empty() ? nullptr : security.attributes(), out);
}

}  // namespace

int file_info(const std::string& path, bool follow_links, FileInfo& out) {
    NativeHandle handle = invalid_handle();
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    int err = win::open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags, nullptr, handle);
    if (err == EBUSY) {
        // A file its holder opened without sharing (a paging file, a hive)
        // still answers from its folder's listing, without file index.
        return win::info_of_name(path, out);
    }
    if (err != 0) return err;
    FileHandle file(handle);
    return win::info_of_handle(handle, out);
}

FileHandle::~FileHandle() { close(); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = invalid_handle();
    }
    return *this;
}

int FileHandle::close() noexcept {
    if (fd_ == invalid_handle()) return 0;
    HANDLE handle = fd_;
    fd_ = invalid_handle();
    return ::CloseHandle(handle) ? 0 : last_errno();
}

int open_for_reading(const std::string& path, FileHandle& out) {
    NativeHandle handle = invalid_handle();
    int err = win::open_path(path, GENERIC_READ | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr,
                             handle);
    if (err != 0) return explain_failed_open(path, err, true);
    out = FileHandle(handle);
    return 0;
}

int open_regular_for_reading(const std::string& path, bool follow_links, FileHandle& out, FileInfo& info) {
    FileHandle file;
    if (int err = open_existing_for_reading(path, follow_links, file); err != 0) return err;
    FileInfo opened;
    if (int err = win::info_of_handle(file.fd(), opened); err != 0) return err;
    if (opened.type == FileType::symlink) return ELOOP;
    if (opened.type == FileType::directory) return EISDIR;
    // A device opened by its name (NUL, CON, COM1): never read.
    if (opened.type != FileType::regular) return EINVAL;
    info = opened;
    out = std::move(file);
    return 0;
}

int read_at_most(NativeHandle fd, std::uint64_t max_bytes, std::string& out) {
    constexpr std::size_t kStep = 65536;
    std::uint64_t left = max_bytes;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kStep));
        const std::size_t used = out.size();
        out.resize(used + want);
        DWORD got = 0;
        if (!::ReadFile(fd, out.data() + used, static_cast<DWORD>(want), &got, nullptr)) {
            const DWORD code = ::GetLastError();
            out.resize(used);
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;  // the writer is gone: the end
            return win::errno_from_win32(code);
        }
        out.resize(used + got);
        if (got == 0) break;
        left -= got;
    }
    return 0;
}

int create_exclusive(const std::string& path, std::uint32_t mode, FileHandle& out, UmaskRule) {
    // No umask on Windows: the file gets what `mode` asks for either way.
    return create_new(path, mode, GENERIC_WRITE | FILE_READ_ATTRIBUTES, out);
}

int open_for_append(const std::string& path, std::uint32_t mode, FileHandle& out) {
    NativeHandle handle = invalid_handle();
    if (int err = open_append_handle(path, mode, handle); err != 0) return err;
    out = FileHandle(handle);
    return 0;
}

int open_append_stream(const std::string& path, std::uint32_t mode, std::FILE*& out) {
    NativeHandle handle = invalid_handle();
    if (int err = open_append_handle(path, mode, handle); err != 0) return err;
    // Binary: the stream writes the bytes it is given, no CR before LF.
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        const int err = errno != 0 ? errno : EMFILE;
        ::CloseHandle(handle);
        return err;
    }
    // From here the C runtime's descriptor owns the handle.
    std::FILE* stream = ::_fdopen(fd, "ab");
    if (stream == nullptr) {
        const int err = errno != 0 ? errno : ENOMEM;
        ::_close(fd);
        return err;
    }
    out = stream;
    return 0;
}

int set_mode(NativeHandle fd, std::uint32_t mode) { return win::apply_mode(fd, mode); }

// A replaced file's owner and access list are the folder's business there.
int set_owner(NativeHandle, std::uint32_t, std::uint32_t) { return 0; }

int write_all(NativeHandle fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, win::kMaxIoChunk));
        DWORD written = 0;
        if (!::WriteFile(fd, p, chunk, &written, nullptr)) return last_errno();
        if (written == 0) return EIO;
        p += written;
        size -= written;
    }
    return 0;
}

int read_to_end(NativeHandle fd, std::uint64_t size_hint, std::string& out) {
    constexpr std::size_t kStep = 65536;
    const std::size_t start = out.size();
    if (size_hint > 0 && size_hint < (std::uint64_t{1} << 40)) out.reserve(start + size_hint + 1);
    std::size_t used = start;
    for (;;) {
        std::size_t room = out.capacity() > used ? out.capacity() - used : 0;
        if (room < kStep / 4) room = kStep;
        room = std::min<std::size_t>(room, win::kMaxIoChunk);
        out.resize(used + room);
        DWORD got = 0;
        if (!::ReadFile(fd, out.data() + used, static_cast<DWORD>(room), &got, nullptr)) {
            const DWORD code = ::GetLastError();
            out.resize(used);
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
            return win::errno_from_win32(code);
        }
        if (got == 0) break;
        used += got;
    }
    out.resize(used);
    return 0;
}

int sync_file(NativeHandle fd) { return ::FlushFileBuffers(fd) ? 0 : last_errno(); }

// A rename with POSIX semantics first: it replaces a target that other
// handles hold open (they keep reading the old file, as on POSIX), which the
// classic rename refuses. Where the system or the file system does not have
// it, MoveFileExW. Both replace an existing target and leave a link itself
// renamed, not its target.
namespace {

// Windows refuses to put a file in a folder's place with "access denied";
// rename(2) says EISDIR, which is what callers act on.
int rename_error(const std::string& from, const std::string& to, DWORD code) {
    const int err = win::errno_from_win32(code);
    if (err != EACCES) return err;
    FileInfo target;
    FileInfo source;
    if (win::info_of_name(to, target) == 0 && target.type == FileType::directory &&
        win::info_of_name(from, source) == 0 && source.type != FileType::directory)
        return EISDIR;
    return err;
}

// A busy target may be free a moment later; a folder in the file's place
// stays one.
bool worth_retrying(const std::string& from, const std::string& to, DWORD code) {
    return busy_error(code) && rename_error(from, to, code) != EISDIR;
}

}  // namespace

int rename_path(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return ENOENT;
    const std::wstring target = win::long_path(to);
    // FILE_RENAME_INFO takes the target as an NT path: "\??\" + the full path.
    std::wstring nt_target;
    {
        std::wstring full(target.size() + MAX_PATH, L'\0');
        const DWORD length = ::GetFullPathNameW(target.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length > 0 && length < full.size()) {
            full.resize(length);
            if (full.starts_with(L"\\\\?\\")) {
                nt_target = L"\\??\\" + full.substr(4);
            } else if (full.starts_with(L"\\\\")) {
                nt_target = L"\\??\\UNC\\" + full.substr(2);
            } else {
                nt_target = L"\\??\\" + full;
            }
        }
    }
    const std::wstring source = win::long_path(from);
    bool posix_rename = !nt_target.empty();
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
        if (attempt > 0) pause_before_retry(attempt);
        if (posix_rename) {
            HANDLE handle = ::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                code = ::GetLastError();
                if (worth_retrying(from, to, code)) continue;
                return rename_error(from, to, code);
            }
            const std::size_t name_bytes = nt_target.size() * sizeof(wchar_t);
            // The structure's size (its one-character name included) and the
            // name: room for a closing NUL as well.
            std::string buffer(sizeof(FILE_RENAME_INFO) + name_bytes, '\0');
            auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
            info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
            info->RootDirectory = nullptr;
            info->FileNameLength = static_cast<DWORD>(name_bytes);
            std::memcpy(info->FileName, nt_target.data(), name_bytes);
            const BOOL renamed =
                ::SetFileInformationByHandle(handle, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
            code = renamed ? ERROR_SUCCESS : ::GetLastError();
            ::CloseHandle(handle);
            if (renamed) return 0;
            if (code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
                code == ERROR_CALL_NOT_IMPLEMENTED) {
                posix_rename = false;  // not here: the classic rename from now on
            } else if (worth_retrying(from, to, code)) {
                continue;
            } else {
                return rename_error(from, to, code);
            }
        }
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        code = ::GetLastError();
        if (!worth_retrying(from, to, code)) return rename_error(from, to, code);
    }
    return rename_error(from, to, code);
}

// NTFS records a rename in its journal; a folder has no data of its own to
// flush, and only an administrator may flush a volume. What is left is to
// say whether the folder exists.
int sync_directory(const std::string& dir) {
    FileInfo info;
    if (int err = file_info(dir.empty() ? std::string(".") : dir, true, info); err != 0) return err;
    return info.type == FileType::directory ? 0 : ENOTDIR;
}

int remove_file(const std::string& path) {
    if (path.empty()) return ENOENT;
    FileInfo named;
    if (int err = win::info_of_name(path, named); err != 0) return err;
    const std::wstring wide = win::long_path(path);
    // A link to a folder is removed as a folder (the link only; the folder it
    // names is untouched); a real folder is not a file.
    const bool folder_link = named.type == FileType::symlink &&
                             (::GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (named.type == FileType::directory) return EISDIR;
    DWORD code = ERROR_SUCCESS;
    bool cleared_read_only = false;
    for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
        if (attempt > 0) pause_before_retry(attempt);
        if (folder_link ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str())) return 0;
        code = ::GetLastError();
        if (code == ERROR_ACCESS_DENIED && !cleared_read_only && !folder_link) {
            // unlink(2) removes a file whatever its mode; Windows refuses a
            // read-only one until the attribute goes.
            const DWORD attributes = ::GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
                cleared_read_only = true;
                ::SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
                --attempt;
                continue;
            }
        }
        if (!busy_error(code)) break;
    }
    return win::errno_from_win32(code);
}

int check_write_access(const std::string& path) {
    const std::wstring wide = win::long_path(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return win::errno_from_win32(::GetLastError());
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? EACCES : 0;
}

int change_mode_no_follow(const std::string& path, std::uint32_t mode) {
    NativeHandle handle = invalid_handle();
    int err = win::open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr, handle);
    if (err != 0) return err;
    FileHandle file(handle);
    FileInfo info;
    if (int info_err = win::info_of_handle(handle, info); info_err != 0) return info_err;
    if (info.type == FileType::symlink) return EOPNOTSUPP;
    return win::apply_mode(handle, mode);
}

std::string stored_entry_name(const std::string& path) {
    if (path.empty()) return {};
    std::wstring wide = win::long_path(path);
    while (wide.size() > 1 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
    // The search takes its last element as a pattern: a name with a wildcard
    // (the DOS ones "<", ">" and '"' too) would match other entries.
    const std::size_t prefix = wide.starts_with(L"\\\\?\\") ? 4 : 0;
    if (wide.find_first_of(L"*?<>\"", prefix) != std::wstring::npos) return {};
    const std::size_t slash = wide.find_last_of(L"\\/");
    const std::wstring written = slash == std::wstring::npos ? wide : wide.substr(slash + 1);
    if (written.empty() || written == L"." || written == L".." || written.find(L':') != std::wstring::npos) return {};
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return {};
    ::FindClose(search);
    const std::wstring_view stored(found.cFileName);
    if (stored.empty() || stored == written) return {};
    return win::utf8_from_wide(stored);
}

std::string entry_name_as_created(std::string_view name) {
    if (name == "." || name == "..") return std::string(name);
    std::size_t end = name.size();
    while (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) --end;
    if (end == 0) return std::string(name);
    return std::string(name.substr(0, end));
}

int list_directory_names(const std::string& path, std::vector<std::string>& out) {
    return for_each_entry(path, [&](const WIN32_FIND_DATAW& found) { out.push_back(win::narrow(found.cFileName)); });
}

int list_directory_kinds(const std::string& path, std::vector<DirKindItem>& out) {
    return for_each_entry(path, [&](const WIN32_FIND_DATAW& found) {
        DirKindItem item;
        item.name = win::narrow(found.cFileName);
        item.type = kind_of_entry(found);
        out.push_back(std::move(item));
    });
}

// Each entry's status comes from one query of the open folder
// (FileIdBothDirectoryInfo), which carries the file index too, so no entry
// is opened; only a link's target is looked up by its own path.
DirListing list_directory(const std::string& path) {
    DirListing listing;
    NativeHandle handle = invalid_handle();
    int err = win::open_path(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr, handle);
    if (err != 0) {
        listing.open_error = err;
        return listing;
    }
    FileHandle folder(handle);
    FileInfo folder_info;
    if (int info_err = win::info_of_handle(handle, folder_info); info_err != 0) {
        listing.open_error = info_err;
        return listing;
    }
    if (folder_info.type != FileType::directory) {
        listing.open_error = ENOTDIR;
        return listing;
    }
    // DWORD-aligned, as the entries it receives are.
    std::vector<DWORD> buffer(64 * 1024 / sizeof(DWORD));
    FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(handle, query, buffer.data(),
                                            static_cast<DWORD>(buffer.size() * sizeof(DWORD)))) {
            const DWORD code = ::GetLastError();
            if (code != ERROR_NO_MORE_FILES) listing.read_error = win::errno_from_win32(code);
            break;
        }
        query = FileIdBothDirectoryInfo;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (std::size_t offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (!is_dot_or_dot_dot(name)) {
                DirItem item;
                item.name = win::narrow(name);
                // For a reparse point the query gives the tag in place of the
                // size of extended attributes.
                const DWORD tag = (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? entry->EaSize : 0;
                FileInfo& info = item.info;
                if ((entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && win::is_link_tag(tag)) {
                    info.type = FileType::symlink;
                } else if ((entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    info.type = FileType::directory;
                } else {
                    info.type = FileType::regular;
                    info.size = static_cast<std::uint64_t>(entry->EndOfFile.QuadPart);
                }
                info.mtime_ns = win::ns_since_1970(entry->LastWriteTime.QuadPart);
                info.mode = win::synthesized_mode(entry->FileAttributes, info.type);
                info.uid = 0;
                info.device = folder_info.device;
                info.inode = static_cast<std::uint64_t>(entry->FileId.QuadPart);
                if (info.type == FileType::symlink) {
                    item.target_error = file_info(join_entry(path, item.name), true, item.target);
                }
                listing.items.push_back(std::move(item));
            }
            if (entry->NextEntryOffset == 0) break;
            offset += entry->NextEntryOffset;
        }
    }
    return listing;
}

RegularRead read_regular_file(const std::string& path, std::uint64_t max_bytes, ReadBuffer& out) {
    return read_regular_file(path, max_bytes, 0, out, {});
}

RegularRead read_regular_file(const std::string& path, std::uint64_t max_bytes, std::size_t piece_bytes,
                              ReadBuffer& out, const std::function<std::size_t(std::string_view)>& take) {
    FileHandle file;
    if (int err = open_existing_for_reading(path, true, file); err != 0) {
        return err == EISDIR || err == EINVAL ? RegularRead::not_regular : RegularRead::failed;
    }
    FileInfo info;
    if (win::info_of_handle(file.fd(), info) != 0) return RegularRead::failed;
    if (info.type != FileType::regular) return RegularRead::not_regular;
    const std::uint64_t size = info.size;
    if (max_bytes > 0 && size > max_bytes) return RegularRead::too_large;
    std::size_t offer_at = out.start_file(size, piece_bytes);
    std::uint64_t total = 0;
    for (;;) {
        if (out.size_ == out.capacity_) out.reserve(out.capacity_ + 65536);
        const std::size_t room = std::min<std::size_t>(out.capacity_ - out.size_, win::kMaxIoChunk);
        DWORD got = 0;
        if (!::ReadFile(file.fd(), out.data_.get() + out.size_, static_cast<DWORD>(room), &got, nullptr)) {
            out.size_ = 0;
            return RegularRead::failed;
        }
        if (got == 0) break;
        out.size_ += got;
        total += got;
        if (max_bytes > 0 && total > max_bytes) return RegularRead::too_large;  // it grew meanwhile
        if (size > 0 && total == size && got < room) break;
        if (!out.offer_piece(take, piece_bytes, offer_at)) return RegularRead::read;
    }
    return RegularRead::read;
}

}  // namespace vesko::os
