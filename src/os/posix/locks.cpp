/*
 * Opens regular files with symlinks refused and close-on-exec set, takes and releases whole-file
 * flock locks, and reads, writes, truncates and stats through a descriptor. Every function returns
 * 0 or an errno value instead of throwing. The two openers give the descriptor to the caller's
 * FileHandle only after fstat shows a regular file. open, flock, ftruncate, pwrite and pread are
 * retried on EINTR; unlock, fstat and link are not.
 */
#include "os/locks.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesko::os {
namespace {

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Keeps `fd` only when it names a regular file.
int adopt_regular(int fd, FileHandle& out) {
    // Wrapping fd before any check puts it under the handle's ownership on every return path;
    // `out` receives it only when it is a regular file.
    FileHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    out = std::move(handle);
    return 0;
}

}  // namespace

int open_regular_file(const std::string& path, bool writable, FileHandle& out) {
    // O_NONBLOCK keeps a FIFO or device from blocking the open before adopt_regular refuses it;
    // O_NOFOLLOW makes a symlink as the last component fail.
    int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open_retrying(path.c_str(), flags, 0);
    if (fd < 0) return errno;
    return adopt_regular(fd, out);
}

int open_for_writing(const std::string& path, std::uint32_t mode, bool append, FileHandle& out) {
    const int base = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
    // O_CREAT|O_EXCL tells whether the file is new: only a new file gets its mode forced by
    // fchmod, while an existing one keeps its mode and is emptied unless appending.
    int fd = open_retrying(path.c_str(), base | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (fd >= 0) {
        // A new file: the umask may have narrowed the mode; set it exactly.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
            int err = errno;
            ::close(fd);
            return err;
        }
        return adopt_regular(fd, out);
    }
    // Only EEXIST goes on to reopen the existing file; if it disappears in between, the second
    // open fails and its errno is returned.
    if (errno != EEXIST) return errno;
    fd = open_retrying(path.c_str(), base, 0);
    if (fd < 0) return errno;
    FileHandle handle;
    int err = adopt_regular(fd, handle);
    if (err != 0) return err;
    // Truncation comes after the regular-file check, so a path that is not a regular file is never
    // truncated.
    if (!append && ::ftruncate(handle.fd(), 0) != 0) return errno;
    out = std::move(handle);
    return 0;
}

int try_lock_exclusive(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    // Callers can test for EWOULDBLOCK alone to detect a lock held elsewhere.
    return errno == EAGAIN ? EWOULDBLOCK : errno;
}

int lock_exclusive(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int unlock(int fd) { return ::flock(fd, LOCK_UN) == 0 ? 0 : errno; }

int handle_info(int fd, FileInfo& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    out = FileInfo{};
    out.type = S_ISREG(st.st_mode)   ? FileType::regular
               : S_ISDIR(st.st_mode) ? FileType::directory
               : S_ISLNK(st.st_mode) ? FileType::symlink
                                     : FileType::other;
    out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Whole nanoseconds since the epoch: tv_sec 2 and tv_nsec 5 give 2000000005.
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    // 07777 keeps the permission, set-id and sticky bits and drops the file-type bits.
    out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.uid = static_cast<std::uint32_t>(st.st_uid);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    return 0;
}

int truncate_file(int fd, std::uint64_t size) {
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int write_all_at(int fd, std::uint64_t offset, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // At most 1 GiB per pwrite; short writes advance p, left and offset together, and a
        // zero-byte write returns EIO so the loop cannot spin.
        std::size_t chunk = left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30);
        ssize_t n = ::pwrite(fd, p, chunk, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

int read_from(int fd, std::uint64_t offset, std::string& out) {
    out.clear();
    constexpr std::size_t kStep = 65536;
    std::size_t used = 0;
    for (;;) {
        // Grows when under 64 KiB is free: from empty it becomes 65536; after 40000 bytes read it
        // becomes max(131072, 105536) = 131072. Reading stops at end of file; on error `out` keeps
        // the bytes already read.
        if (out.size() - used < kStep) out.resize(std::max(out.size() * 2, used + kStep));
        ssize_t n = ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            out.resize(used);
            return err;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    out.resize(used);
    return 0;
}

int link_path(const std::string& from, const std::string& to) {
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace vesko::os
