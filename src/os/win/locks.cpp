#include "os/locks.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "os/win/error.hpp"
#include "os/win/file_access.hpp"

namespace vesko::os {
namespace {

using win::last_errno;

// Windows locks byte ranges, and a locked range is mandatory: while one
// handle holds it, every other handle's reads and writes of those bytes
// fail. The callers read and write a locked file through other handles (the
// idempotency ledger reads a claim or the receipts file while its owner holds
// the lock), so the lock covers one byte far beyond any data, which no read
// or write touches: it excludes other lockers and nothing else.
constexpr DWORD kLockOffsetLow = 0xffffffff;
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

OVERLAPPED lock_position() noexcept {
    OVERLAPPED position{};
    position.Offset = kLockOffsetLow;
    position.OffsetHigh = kLockOffsetHigh;
    return position;
}

OVERLAPPED at_offset(std::uint64_t offset) noexcept {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

// A read or write with an offset moves a synchronous handle's file position;
// the positioned calls here must not, so the position is put back after.
class KeptPosition {
public:
    explicit KeptPosition(HANDLE handle) : handle_(handle) {
        kept_ = ::SetFilePointerEx(handle, LARGE_INTEGER{}, &position_, FILE_CURRENT) != FALSE;
    }
    ~KeptPosition() {
        if (kept_) ::SetFilePointerEx(handle_, position_, nullptr, FILE_BEGIN);
    }
    KeptPosition(const KeptPosition&) = delete;
    KeptPosition& operator=(const KeptPosition&) = delete;

private:
    HANDLE handle_;
    LARGE_INTEGER position_{};
    bool kept_ = false;
};

// Keeps `handle` in `out` only when it names a regular file; a link (the
// handle was opened without following it) gives ELOOP.
int adopt_regular(NativeHandle handle, FileHandle& out) {
    FileHandle file(handle);
    FileInfo info;
    if (int err = win::info_of_handle(handle, info); err != 0) return err;
    if (info.type == FileType::symlink) return ELOOP;
    if (info.type != FileType::regular) return EINVAL;
    out = std::move(file);
    return 0;
}

// Why opening an existing name failed: a folder (which opens only with
// backup semantics) is not a regular file; a link to one is a link.
int why_open_failed(const std::string& path, int err, bool writable) {
    if (err != EACCES) return err;
    FileInfo named;
    if (win::info_of_name(path, named) != 0) return err;
    if (named.type == FileType::symlink) return ELOOP;
    // As open(2): a folder opens for reading (and is then refused as not
    // regular) but not for writing.
    if (named.type == FileType::directory) return writable ? EISDIR : EINVAL;
    return err;
}

// The access of a read-write open: with `append`, writes go only to the end
// (FILE_APPEND_DATA without FILE_WRITE_DATA), as with O_APPEND.
DWORD read_write_access(bool append) noexcept {
    const DWORD common = FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | FILE_WRITE_ATTRIBUTES |
                         FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE | FILE_APPEND_DATA;
    return append ? common : common | FILE_WRITE_DATA;
}

int set_end_of_file(HANDLE handle, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) return 0;
    return last_errno();
}

}  // namespace

int open_regular_file(const std::string& path, bool writable, FileHandle& out) {
    NativeHandle handle = invalid_handle();
    const DWORD access = writable ? read_write_access(false) : (GENERIC_READ | FILE_READ_ATTRIBUTES);
    int err = win::open_path(path, access, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr, handle);
    if (err != 0) return why_open_failed(path, err, writable);
    return adopt_regular(handle, out);
}

int open_for_writing(const std::string& path, std::uint32_t mode, bool append, FileHandle& out) {
    win::SecurityDescriptor security;
    if (int err = win::creation_security(mode, security); err != 0) return err;
    const DWORD access = read_write_access(append);
    const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    NativeHandle handle = invalid_handle();
    int err = win::open_path(path, access, CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT,
                             security.empty() ? nullptr : security.attributes(), handle);
    if (err == 0) return adopt_regular(handle, out);
    if (err != EEXIST) return err;
    err = win::open_path(path, access, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr, handle);
    if (err != 0) return why_open_failed(path, err, true);
    FileHandle file;
    if (int adopt_err = adopt_regular(handle, file); adopt_err != 0) return adopt_err;
    if (!append) {
        if (int trunc_err = set_end_of_file(file.fd(), 0); trunc_err != 0) return trunc_err;
    }
    out = std::move(file);
    return 0;
}

int try_lock_exclusive(NativeHandle fd) {
    OVERLAPPED position = lock_position();
    if (::LockFileEx(fd, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &position)) return 0;
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return EWOULDBLOCK;
    return win::errno_from_win32(code);
}

int lock_exclusive(NativeHandle fd) {
    OVERLAPPED position = lock_position();
    return ::LockFileEx(fd, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &position) ? 0 : last_errno();
}

int unlock(NativeHandle fd) {
    OVERLAPPED position = lock_position();
    if (::UnlockFileEx(fd, 0, 1, 0, &position)) return 0;
    const DWORD code = ::GetLastError();
    // As flock(2): dropping a lock this handle does not hold is no error
    // (Windows says ERROR_NOT_LOCKED, Wine ERROR_LOCK_VIOLATION).
    return code == ERROR_NOT_LOCKED || code == ERROR_LOCK_VIOLATION ? 0 : win::errno_from_win32(code);
}

int handle_info(NativeHandle fd, FileInfo& out) { return win::info_of_handle(fd, out); }

int truncate_file(NativeHandle fd, std::uint64_t size) {
    int err = set_end_of_file(fd, size);
    if (err != EACCES) return err;
    // A handle that may only append cannot move the end of the file; one more
    // handle of the same file, with the right to write, can.
    HANDLE writer = ::ReOpenFile(fd, FILE_WRITE_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (writer == INVALID_HANDLE_VALUE) return err;
    FileHandle reopened(writer);
    return set_end_of_file(writer, size);
}

int write_all_at(NativeHandle fd, std::uint64_t offset, std::string_view data) {
    KeptPosition kept(fd);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, win::kMaxIoChunk));
        OVERLAPPED position = at_offset(offset);
        DWORD written = 0;
        if (!::WriteFile(fd, p, chunk, &written, &position)) return last_errno();
        if (written == 0) return EIO;
        p += written;
        left -= written;
        offset += written;
    }
    return 0;
}

int read_from(NativeHandle fd, std::uint64_t offset, std::string& out) {
    out.clear();
    KeptPosition kept(fd);
    constexpr std::size_t kStep = 65536;
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used < kStep) out.resize(std::max(out.size() * 2, used + kStep));
        const DWORD room = static_cast<DWORD>(std::min<std::size_t>(out.size() - used, win::kMaxIoChunk));
        OVERLAPPED position = at_offset(offset);
        DWORD got = 0;
        if (!::ReadFile(fd, out.data() + used, room, &got, &position)) {
            const DWORD code = ::GetLastError();
            out.resize(used);
            if (code == ERROR_HANDLE_EOF) return 0;
            return win::errno_from_win32(code);
        }
        if (got == 0) break;
        used += got;
        offset += got;
    }
    out.resize(used);
    return 0;
}

int link_path(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return ENOENT;
    const std::wstring existing = win::long_path(from);
    const std::wstring name = win::long_path(to);
    return ::CreateHardLinkW(name.c_str(), existing.c_str(), nullptr) ? 0 : last_errno();
}

}  // namespace vesko::os
