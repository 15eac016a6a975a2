/*
 * File access on POSIX. stat results become FileInfo, and FileHandle owns one descriptor and
 * closes it on destruction or reassignment. The open, read, write and sync helpers retry EINTR and
 * return 0 or an errno, and each descriptor they open is close-on-exec. Directory listings skip
 * "." and "..", and read_regular_file fills a ReadBuffer, offering it in pieces through a
 * callback.
 */
#include "os/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesko::os {
namespace {

// Fifos, sockets and devices all map to other.
FileType type_of(mode_t mode) noexcept {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    if (S_ISLNK(mode)) return FileType::symlink;
    return FileType::other;
}

// A negative size becomes 0. mtime is in nanoseconds (2 s and 500 ns give 2000000500), and the
// mode keeps only the permission and special bits, 07777.
FileInfo info_of(const struct stat& st) noexcept {
    FileInfo info;
    info.type = type_of(st.st_mode);
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                    static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    info.uid = static_cast<std::uint32_t>(st.st_uid);
    info.gid = static_cast<std::uint32_t>(st.st_gid);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    return info;
}

}  // namespace

// follow_links picks stat or lstat; on failure the errno is returned and `out` is left untouched.
int file_info(const std::string& path, bool follow_links, FileInfo& out) {
    struct stat st {};
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return errno;
    out = info_of(st);
    return 0;
}

FileHandle::~FileHandle() { close(); }

// Self-assignment does nothing. Otherwise the old descriptor is closed and the other handle is
// left empty.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int FileHandle::close() noexcept {
    if (fd_ < 0) return 0;
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried (a retry could close a descriptor another thread got).
    return ::close(fd) == 0 ? 0 : errno;
}

int open_for_reading(const std::string& path, FileHandle& out) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    out = FileHandle(fd);
    return 0;
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type is checked with fstat on
// the opened descriptor, so the object checked is the one read. Early returns close it through
// `file`: EISDIR for a directory, EINVAL for anything else that is not regular.
int open_regular_for_reading(const std::string& path, bool follow_links, FileHandle& out, FileInfo& info) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // Reads of a regular file never block anyway; the flag is cleared so the
    // descriptor behaves as any other.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    info = info_of(st);
    out = std::move(file);
    return 0;
}

// Appends at most max_bytes in steps of 64 KiB: for 100000 it reads 65536, then up to 34464,
// stopping early at end of file. The string is grown before each read and cut back to what
// arrived; on an error, bytes from earlier reads stay.
int read_at_most(int fd, std::uint64_t max_bytes, std::string& out) {
    constexpr std::size_t kStep = 65536;
    std::uint64_t left = max_bytes;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kStep));
        const std::size_t used = out.size();
        out.resize(used + want);
        const ssize_t n = ::read(fd, out.data() + used, want);
        if (n < 0) {
            const int err = errno;
            out.resize(used);
            if (err == EINTR) continue;
            return err;
        }
        out.resize(used + static_cast<std::size_t>(n));
        if (n == 0) break;
        left -= static_cast<std::uint64_t>(n);
    }
    return 0;
}

// O_EXCL with O_NOFOLLOW fails on any existing entry, a symbolic link included, so only a file
// made here is returned.
int create_exclusive(const std::string& path, std::uint32_t mode, FileHandle& out,
                     UmaskRule rule) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    FileHandle handle(fd);
    if (rule == UmaskRule::apply) {
        out = std::move(handle);
        return 0;
    }
    // open() applies the umask, which can only remove bits; fchmod sets the
    // exact mode. The file is never wider than `mode`.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        // A file whose mode cannot be set is removed again, so no file with other bits is left
        // behind.
        handle.close();
        ::unlink(path.c_str());
        return err;
    }
    out = std::move(handle);
    return 0;
}

int open_for_append(const std::string& path, std::uint32_t mode, FileHandle& out) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    out = FileHandle(fd);
    return 0;
}

// On success the stream owns the descriptor and must be ended with fclose; if fdopen fails, the
// descriptor is closed here.
int open_append_stream(const std::string& path, std::uint32_t mode, std::FILE*& out) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    std::FILE* stream = ::fdopen(fd, "a");
    if (stream == nullptr) {
        int err = errno;
        ::close(fd);
        return err;
    }
    out = stream;
    return 0;
}

int set_mode(int fd, std::uint32_t mode) {
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

// If changing both owner and group fails, the group alone is tried (uid -1 keeps the owner); the
// errno returned is that of the second attempt.
int set_owner(int fd, std::uint32_t uid, std::uint32_t gid) {
    if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0) return 0;
    return ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) == 0 ? 0 : errno;
}

int write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // Large writes go in pieces of 1 GiB (Linux writes at most ~2 GiB per call).
        std::size_t chunk = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
        ssize_t n = ::write(fd, p, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write of 0 bytes is reported as EIO so the loop cannot spin.
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Appends the rest of the file. A size hint under 2^40 is reserved up front; larger hints are
// ignored.
int read_to_end(int fd, std::uint64_t size_hint, std::string& out) {
    constexpr std::size_t kStep = 65536;
    std::size_t start = out.size();
    if (size_hint > 0 && size_hint < (std::uint64_t{1} << 40)) out.reserve(start + size_hint + 1);
    std::size_t used = start;
    for (;;) {
        // Reads go into the spare capacity, but never into less than 16 KiB; with less room free,
        // 64 KiB is added instead. For a hint of 1000 the reserve leaves about 1001 bytes free, so
        // the first read still gets 65536.
        std::size_t room = out.capacity() > used ? out.capacity() - used : 0;
        if (room < kStep / 4) room = kStep;
        out.resize(used + room);
        ssize_t n = ::read(fd, out.data() + used, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            out.resize(used);
            return err;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return 0;
}

int sync_file(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int rename_path(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// An empty dir means the current directory. EINVAL, which fsync gives for a descriptor that cannot
// be synced, counts as success.
int sync_directory(const std::string& dir) {
    int fd;
    do {
        fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    FileHandle handle(fd);
    int err = sync_file(fd);
    if (err == EINVAL) err = 0;
    return err;
}

int remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// AT_EACCESS checks with the effective user and group ids rather than the real ones.
int check_write_access(const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// AT_SYMLINK_NOFOLLOW changes a link's own mode rather than its target's.
int change_mode_no_follow(const std::string& path, std::uint32_t mode) {
    return ::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) == 0
               ? 0
               : errno;
}

// Names have no separate stored form here, so the result is empty, and names are created exactly
// as given.
std::string stored_entry_name(const std::string&) { return {}; }

std::string entry_name_as_created(std::string_view name) { return std::string(name); }

// Opens a directory for reading its entries: 0, or the errno of the open.
static int open_directory_stream(const std::string& path, DIR*& dir) {
    // On success fdopendir takes over fd, and closedir later closes it; if fdopendir fails, fd is
    // closed here.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        return err;
    }
    return 0;
}

int list_directory_names(const std::string& path, std::vector<std::string>& out) {
    DIR* dir = nullptr;
    if (int err = open_directory_stream(path, dir); err != 0) return err;
    while (struct dirent* ent = ::readdir(dir)) {
        const char* name = ent->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        out.emplace_back(name);
    }
    ::closedir(dir);
    return 0;
}

// open_error and read_error tell the two failures apart, and items listed before a read error are
// kept. Each entry is lstat-ed relative to the directory descriptor, and a symbolic link is also
// followed to fill target or target_error.
DirListing list_directory(const std::string& path) {
    DirListing listing;
    DIR* dir = nullptr;
    if (int err = open_directory_stream(path, dir); err != 0) {
        listing.open_error = err;
        return listing;
    }
    const int fd = ::dirfd(dir);
    for (;;) {
        // readdir returns null both at the end and on error; only errno, cleared first, tells them
        // apart.
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            listing.read_error = errno;  // 0 at the normal end
            break;
        }
        const char* name = ent->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        DirItem item;
        item.name = name;
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            item.info_error = errno;
        } else {
            item.info = info_of(st);
            if (item.info.type == FileType::symlink) {
                struct stat target {};
                if (::fstatat(fd, name, &target, 0) != 0) {
                    item.target_error = errno;
                } else {
                    item.target = info_of(target);
                }
            }
        }
        listing.items.push_back(std::move(item));
    }
    ::closedir(dir);  // also closes fd
    return listing;
}

int list_directory_kinds(const std::string& path, std::vector<DirKindItem>& out) {
    DIR* dir = nullptr;
    if (int err = open_directory_stream(path, dir); err != 0) return err;
    const int fd = ::dirfd(dir);
    while (struct dirent* ent = ::readdir(dir)) {
        const char* name = ent->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        DirKindItem item;
        item.name = name;
        // d_type saves a stat per entry. File systems that leave it DT_UNKNOWN fall back to
        // fstatat without following links, and an entry that cannot be stat-ed becomes other.
        switch (ent->d_type) {
            case DT_REG: item.type = FileType::regular; break;
            case DT_DIR: item.type = FileType::directory; break;
            case DT_LNK: item.type = FileType::symlink; break;
            case DT_UNKNOWN: {
                struct stat st {};
                item.type = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? type_of(st.st_mode) : FileType::other;
                break;
            }
            default: item.type = FileType::other; break;
        }
        out.push_back(std::move(item));
    }
    ::closedir(dir);  // also closes fd
    return 0;
}

// Reads with a piece size of 0 and an empty take callback.
RegularRead read_regular_file(const std::string& path, std::uint64_t max_bytes, ReadBuffer& out) {
    return read_regular_file(path, max_bytes, 0, out, {});
}

// Opens without blocking or taking a controlling terminal, so a FIFO or terminal path is reported
// as not_regular rather than waited on. The fstat size decides too_large before any read, and
// again if reading passes max_bytes because the file grew. The buffer gains 64 KiB whenever it is
// full; a read error empties it. For a 1000-byte file and 4096 bytes of room, the first read
// returns 1000 and the loop ends with no read returning 0.
RegularRead read_regular_file(const std::string& path, std::uint64_t max_bytes, std::size_t piece_bytes,
                              ReadBuffer& out, const std::function<std::size_t(std::string_view)>& take) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return RegularRead::failed;
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return RegularRead::failed;
    if (!S_ISREG(st.st_mode)) return RegularRead::not_regular;
    const auto size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (max_bytes > 0 && size > max_bytes) return RegularRead::too_large;
    std::size_t offer_at = out.start_file(size, piece_bytes);
    std::uint64_t total = 0;
    for (;;) {
        if (out.size_ == out.capacity_) out.reserve(out.capacity_ + 65536);
        const std::size_t room = out.capacity_ - out.size_;
        ssize_t n = ::read(fd, out.data_.get() + out.size_, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.size_ = 0;
            return RegularRead::failed;
        }
        if (n == 0) break;
        out.size_ += static_cast<std::size_t>(n);
        total += static_cast<std::uint64_t>(n);
        if (max_bytes > 0 && total > max_bytes) return RegularRead::too_large;  // it grew meanwhile
        // All that the status reported came in one read that had room for
        // more: the end of the file, without a further call to find it.
        if (size > 0 && total == size && static_cast<std::size_t>(n) < room) break;
        // When offer_piece returns false, reading stops and the result is still read.
        if (!out.offer_piece(take, piece_bytes, offer_at)) return RegularRead::read;
    }
    return RegularRead::read;
}

}  // namespace vesko::os
