// File primitives of this platform: the few system calls that the file-system
// layer (vesko::fs) and the owner-only writer (vesko::secure_file) stand on.
//
// Paths are byte strings, passed to the system as they are. Every function
// returns 0 on success or the errno value of the failure; none throws (except
// std::bad_alloc from the string and vector results) and none logs. Every
// descriptor is opened close-on-exec, so child programs never inherit one.
//
// On Windows paths are UTF-8, given to the W functions in UTF-16 and, when
// longer than MAX_PATH allows, with the "\\?\" prefix. Files are opened
// sharing reading, writing and deleting with other handles (so a file open
// here can still be renamed over or removed), never inheritable. A reparse
// point that links (a symbolic link, a junction) stands for a symbolic link.
// FileInfo's `device` is the volume serial number, `inode` the file index,
// `uid` 0, and `mode` is synthesized: 0644 for a file (0444 when read-only),
// 0755 for a folder. Who may read a file is told by its DACL (security.hpp),
// not by that mode; a mode given to the layer with no group or other bits
// means the owner-only DACL, set at creation.
#pragma once

#include "os/native.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::os {

enum class FileType : std::uint8_t { regular, directory, symlink, other };

// What lstat/stat report of one path.
struct FileInfo {
    FileType type = FileType::other;
    std::uint64_t size = 0;      // st_size
    std::int64_t mtime_ns = 0;   // st_mtim as nanoseconds since 1970-01-01 UTC
    std::uint32_t mode = 0;      // permission bits (07777)
    std::uint32_t uid = 0;       // owner
    std::uint32_t gid = 0;       // group
    std::uint64_t device = 0;    // st_dev
    std::uint64_t inode = 0;     // st_ino
};

// stat(2) (links followed) or lstat(2) (follow_links == false).
int file_info(const std::string& path, bool follow_links, FileInfo& out);

// An open descriptor, closed when the object goes (close errors are lost;
// call close() to see them).
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(NativeHandle fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = invalid_handle(); }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool is_open() const noexcept { return fd_ != invalid_handle(); }
    NativeHandle fd() const noexcept { return fd_; }
    // Closes now; returns 0 or the errno of close(2).
    int close() noexcept;
    // Gives the descriptor up unclosed (another owner closes it); the object
    // is then empty.
    NativeHandle release() noexcept {
        const NativeHandle fd = fd_;
        fd_ = invalid_handle();
        return fd;
    }

private:
    NativeHandle fd_ = invalid_handle();
};

// Opens an existing file for reading.
int open_for_reading(const std::string& path, FileHandle& out);

// Opens a regular file for reading without ever blocking on the open: the
// open is non-blocking (a FIFO with no writer, a device), then fstat(2) of
// the descriptor tells what was opened; anything but a regular file is
// closed again and gives EISDIR for a directory, EINVAL for the rest. With follow_links false a symbolic link
// gives ELOOP. `info` holds what fstat said of the file.
int open_regular_for_reading(const std::string& path, bool follow_links, FileHandle& out, FileInfo& info);

// Reads from the current position into `out` (appended) until the end of
// the file or until `max_bytes` were read, whichever comes first.
int read_at_most(NativeHandle fd, std::uint64_t max_bytes, std::string& out);

// How create_exclusive treats the process umask.
enum class UmaskRule : std::uint8_t {
    exact,  // the file ends with exactly the mode given (set again with fchmod)
    apply,  // the umask removes bits, as for any new file
};

// Creates a new file for writing: O_CREAT|O_EXCL|O_NOFOLLOW, so an existing
// file or a symbolic link of that name is an error (EEXIST) and is never
// followed. The file is created with `mode`, which the umask can only narrow;
// with UmaskRule::exact it is then set to exactly `mode` with fchmod, so no
// mode wider than `mode` exists at any moment.
int create_exclusive(const std::string& path, std::uint32_t mode, FileHandle& out,
                     UmaskRule rule = UmaskRule::exact);

// Opens `path` for appending, creating it with `mode` less the umask when it
// is missing (O_WRONLY|O_CREAT|O_APPEND). Every write goes to the end of the
// file as one step, so lines written whole by several processes sharing the
// file never interleave. Symbolic links are followed.
int open_for_append(const std::string& path, std::uint32_t mode, FileHandle& out);

// open_for_append, then a buffered C stream over that descriptor; the
// stream owns the descriptor (std::fclose closes both).
int open_append_stream(const std::string& path, std::uint32_t mode, std::FILE*& out);

// fchmod(2) of an open file.
int set_mode(NativeHandle fd, std::uint32_t mode);

// fchown(2) of an open file to `uid` and `gid`; when the system refuses the
// owner (only a privileged process may give a file away), the group alone.
// The error of the last attempt, 0 when one succeeded. Windows: no effect.
int set_owner(NativeHandle fd, std::uint32_t uid, std::uint32_t gid);

// Writes all `size` bytes, retrying short writes and EINTR. A write that
// makes no progress gives EIO.
int write_all(NativeHandle fd, const void* data, std::size_t size);

// Reads from the current position to the end of the file into `out`
// (appended). `size_hint` reserves memory up front; the read does not stop
// there, so files whose reported size is 0 (/proc) read whole.
int read_to_end(NativeHandle fd, std::uint64_t size_hint, std::string& out);

// fsync(2) of an open file.
int sync_file(NativeHandle fd);

// rename(2): atomically replaces `to` when both lie on one file system.
int rename_path(const std::string& from, const std::string& to);

// Opens `dir` and fsyncs it, so a rename inside it survives a crash of the
// machine. EINVAL from file systems that cannot sync directories counts as
// success.
int sync_directory(const std::string& dir);

// unlink(2).
int remove_file(const std::string& path);

// Whether this process may write into the existing file at `path` (links
// followed), as the system judges it: its permission bits for this user, a
// read-only file system; on Windows the read-only attribute. 0, or the
// error (EACCES, EROFS, ENOENT, ...).
int check_write_access(const std::string& path);

// chmod(2) of the path itself: a symbolic link is not followed (its change
// fails with EOPNOTSUPP, the target is left alone).
int change_mode_no_follow(const std::string& path, std::uint32_t mode);

// The name under which the file system keeps the existing entry that the
// last element of `path` names, when that differs from the element as
// written; empty when it does not, or when the entry cannot be looked up.
// On Windows one file answers to several spellings: its 8.3 short name
// ("SECRET~1"), another letter case, and the name with trailing dots or
// blanks (which the system drops); the result is then the long name in the
// letter case it was created with. A POSIX file system keeps the name as
// written, and the result is always empty.
std::string stored_entry_name(const std::string& path);

// The name a new entry called `name` (one path element) gets: Windows drops
// trailing dots and blanks from it ("notes.txt. " makes "notes.txt"), unless
// nothing would be left or the element is "." or ".."; POSIX keeps the name
// as given.
std::string entry_name_as_created(std::string_view name);

// One directory entry with what lstat says of it, and for a symbolic link
// also what stat says of its target.
struct DirItem {
    std::string name;
    int info_error = 0;      // errno of the lstat of the entry (0 = `info` valid)
    FileInfo info;           // the entry itself (not followed)
    int target_error = 0;    // for a symbolic link: errno of the stat (0 = `target` valid)
    FileInfo target;         // for a symbolic link: what it points to
};

struct DirListing {
    int open_error = 0;  // opening the directory failed: nothing was listed
    int read_error = 0;  // reading stopped part-way: `items` holds what came before
    std::vector<DirItem> items;  // without "." and ".."; in the order the system gives
};

// Lists one directory (links to the directory itself are followed).
DirListing list_directory(const std::string& path);

// One directory entry with the kind the directory itself records for it
// (no status query per entry; only on file systems that record no kind is
// the entry examined with lstat, and `other` stands for a failed one).
struct DirKindItem {
    std::string name;
    FileType type = FileType::other;
};

// Lists one directory with the recorded kinds, without "." and "..", in the
// order the system gives. Returns 0 or the errno of opening the directory;
// a failure part-way keeps the entries read.
int list_directory_kinds(const std::string& path, std::vector<DirKindItem>& out);

// How read_regular_file ended.
enum class RegularRead : std::uint8_t {
    read,         // `out` holds the whole content
    not_regular,  // not a regular file (links followed): nothing was read
    too_large,    // larger than the limit (before or while reading): `out` unspecified
    failed,       // missing, refused, or a read error
};

// What a piece taker of read_regular_file returns to end the read early.
inline constexpr std::size_t kStopReading = static_cast<std::size_t>(-1);

// A growable byte buffer for reading many files one after another: its
// memory is kept between reads and never cleared when it grows. It starts on
// a cache-line boundary: the kernel copies file data from page-aligned page
// cache, and into a destination 16 bytes off a line (where the allocator
// puts an ordinary block) that copy takes about twice as long.
class ReadBuffer {
public:
    std::string_view view() const noexcept { return {data_.get(), size_}; }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    friend RegularRead read_regular_file(const std::string&, std::uint64_t, std::size_t, ReadBuffer&,
                                         const std::function<std::size_t(std::string_view)>&);
    static constexpr std::size_t kAlignment = 64;
    struct AlignedDelete {
        void operator()(char* p) const noexcept { ::operator delete[](p, std::align_val_t{kAlignment}); }
    };
    // Makes room for `need` bytes, keeping the content read so far.
    void reserve(std::size_t need) {
        if (need <= capacity_) return;
        const std::size_t capacity = std::max<std::size_t>({need, capacity_ * 2, 4096});
        std::unique_ptr<char[], AlignedDelete> bigger(
            static_cast<char*>(::operator new[](capacity, std::align_val_t{kAlignment})));
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }
    // Drops the first `count` bytes, moving the rest to the front.
    void drop_front(std::size_t count) noexcept {
        if (count == 0) return;
        if (count < size_) std::memmove(data_.get(), data_.get() + count, size_ - count);
        size_ = count < size_ ? size_ - count : 0;
    }
    // Empties the buffer for a file of `file_size` bytes and returns the
    // size at which its content is first offered to a piece taker. A file
    // shorter than a piece is read whole (never offered), with room for the
    // reported size and one byte more, so that the read which finds the end
    // of the file normally needs no second buffer. In pieces, the room is
    // two pieces: one piece more than what the taker left over.
    std::size_t start_file(std::uint64_t file_size, std::size_t piece_bytes) {
        const bool whole = piece_bytes == 0 || file_size < piece_bytes;
        size_ = 0;
        reserve(whole ? static_cast<std::size_t>(file_size) + 1 : 2 * piece_bytes);
        return whole ? static_cast<std::size_t>(-1) : piece_bytes;
    }
    // Once the buffer holds `offer_at` bytes, hands them to `take`, drops
    // what it took and moves `offer_at` on: what is left is offered again
    // once as much more has come, and at least a piece, so a line longer
    // than a piece is looked at a number of times that grows with the log
    // of its length. False when the taker ends the read.
    bool offer_piece(const std::function<std::size_t(std::string_view)>& take, std::size_t piece_bytes,
                     std::size_t& offer_at) {
        if (size_ < offer_at) return true;
        const std::size_t used = take(view());
        if (used == kStopReading) return false;
        drop_front(used);
        offer_at = size_ + std::max(piece_bytes, size_);
        reserve(offer_at);
        return true;
    }
    std::unique_ptr<char[], AlignedDelete> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// Reads the regular file at `path` (links followed) into `out`, replacing its
// content. The file is opened without blocking and checked on the open
// descriptor, so a FIFO or device is never waited on nor read. `max_bytes`
// 0 means no limit.
RegularRead read_regular_file(const std::string& path, std::uint64_t max_bytes, ReadBuffer& out);

// read_regular_file for files of any size in a buffer of bounded size: a
// file of at least `piece_bytes` is handed to `take` in pieces as it is read.
// `take` sees the bytes not yet taken (at least `piece_bytes` of them, the
// file's start first) and returns how many of the leading ones it has dealt
// with, which are then dropped (0: more are read onto them), or kStopReading
// to end the read there. When the read ends with RegularRead::read, `out`
// holds what was left after the last piece (the whole file when it was
// shorter than `piece_bytes`), unless `take` stopped it. A read that ends
// otherwise may have handed over pieces first: what `take` made of them
// is the caller's to drop.
RegularRead read_regular_file(const std::string& path, std::uint64_t max_bytes, std::size_t piece_bytes,
                              ReadBuffer& out, const std::function<std::size_t(std::string_view)>& take);

// The entry names of one directory, without "." and ".." and without
// examining any entry (cheap on large directories). Returns 0 or the errno
// of opening the directory; a failure part-way keeps the names read.
int list_directory_names(const std::string& path, std::vector<std::string>& out);

}  // namespace vesko::os
