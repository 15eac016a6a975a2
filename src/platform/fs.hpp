// vesko::fs: the system's small file-system layer: existence, status,
// whole-file reading, directory listing, a depth-limited walk, and atomic
// replacement of a file's content.
//
// Paths are byte strings (UTF-8 in practice) handed to the system unchanged;
// an empty path, or one holding a NUL byte, is `invalid_path`. Failures come
// back as `vesko::fs::Error` values; nothing throws for file-system conditions
// and nothing is logged. Any thread may call any operation.
//
// Kinds of entries. `stat` and `exists` follow symbolic links (a link whose
// target is missing does not exist). In `readdir` and `walk` an entry that is
// itself a symbolic link is always `symlink`, whatever it points to; its
// `size` is 0 and its `mtime_ns` is its target's (0 when the target is
// missing). Every other entry is `file` (regular file), `directory`, or `other`
// (fifo, socket, device, or an entry whose status cannot be read).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace vesko::fs {

enum class Error : std::uint8_t {
    not_found = 1,          // the path or one of its directories does not exist
    permission_denied = 2,  // access was refused
    invalid_path = 3,       // the path is empty or holds a NUL byte
    io_error = 4,           // any other failure
    already_exists = 5,     // the system reported that the file exists
    not_a_directory = 6,    // a directory was required and the path is something else
    is_a_directory = 7,     // a file was required and the path is a directory
    not_a_regular_file = 8, // a regular file was required: a FIFO, device, socket or link
    too_large = 9,          // the file holds more than the reader's bound
};

// The value's fixed lower-case name ("not_found", ...); "unknown" otherwise.
const char* error_name(Error error) noexcept;

enum class Kind : std::uint8_t { file = 1, directory = 2, symlink = 3, other = 4 };

struct Stat {
    std::uint64_t size = 0;    // bytes; 0 for anything but a file
    std::int64_t mtime_ns = 0; // last write, nanoseconds since 1970-01-01 00:00:00 UTC
    Kind kind = Kind::other;
};

struct DirEntry {
    std::string name;          // file name, without directory
    Kind kind = Kind::other;
    std::uint64_t size = 0;    // as in Stat
    std::int64_t mtime_ns = 0; // as in Stat
    std::string rel_path;      // relative to the walk's root, "/"-separated; empty from readdir
};

// The path as the system takes it: the same bytes, or "" when the path is
// empty or cannot be passed to the system (it holds a NUL byte).
std::string utf8_path(std::string_view path);

bool exists(std::string_view path);

Expected<Stat, Error> stat(std::string_view path);

// The whole file, read to its end (files that report size 0, such as those
// under /proc, read whole). Missing file or directory on the way: not_found;
// a directory: is_a_directory; access refused: permission_denied; any other open or read failure: io_error.
Expected<std::string, Error> read_file(std::string_view path);

// How read_regular_file treats a file longer than its bound.
enum class PastBound : std::uint8_t {
    refuse,       // too_large, nothing read
    keep_prefix,  // its first max_bytes bytes
};

// The bytes of a regular file, at most `max_bytes` of them: the reader for
// files that anyone but the user may have planted (a project's files, an
// agent's memory). A FIFO, a device or a socket is never read, nor opened in
// a way that could block (not_a_regular_file), so a FIFO cannot hang the
// caller and /dev/zero cannot fill its memory; with `follow_links` false a
// symbolic link is not_a_regular_file too. Missing: not_found; a directory:
// is_a_directory; access refused: permission_denied.
Expected<std::string, Error> read_regular_file(std::string_view path, std::uint64_t max_bytes,
                                               PastBound past_bound = PastBound::refuse, bool follow_links = true);

// The entries of one directory ("." and ".." left out), sorted by name in
// byte order. A path that names a symbolic link to a directory lists that
// directory. A directory that cannot be opened gives the classified error
// (permission_denied when access is refused); an error part-way through the
// listing returns the entries gathered so far.
Expected<std::vector<DirEntry>, Error> readdir(std::string_view path);

// The entries of a tree in pre-order: every directory is followed directly by
// its contents, and the entries of each directory are sorted by name. A
// `max_depth` of 1 (or 0) lists the root's entries only, 2 adds the entries of
// its subdirectories, a negative value has no limit. The root itself may be a
// link to a directory, but symbolic links found inside the tree are listed and
// never entered, so `rel_path` never leaves the root and link cycles end; a
// directory reached twice (bind mounts) is entered once. A subdirectory that
// cannot be opened is listed but its contents are left out.
Expected<std::vector<DirEntry>, Error> walk(std::string_view path, int max_depth);

// Whether this process may change the file at `path` (links followed): a
// missing file may be made; an existing one only when the system lets this
// user write into it, else permission_denied. write_atomic replaces a file
// by renaming a new one over it, which only the folder's permissions judge,
// so the tools that change the user's files ask here first and leave a
// read-only file as it is.
Expected<void, Error> check_writable(std::string_view path);

// Replaces the file's content atomically: the data goes to a new temporary
// sibling named <file name>.zr.tmp.<pid>.<16 hex digits> (a fresh name, never
// one that exists), is flushed to disk with fsync, and is renamed over the
// target; then the directory is synced, and the target's temporaries that
// killed writers left behind are removed (temp_sibling.hpp). Readers see
// the old content or the new one, never a mix, even when the process is
// killed at any point. On failure the target is untouched and the temporary
// file is removed. An existing target keeps its owner and group (as far as
// the system allows this process to give them) and its permission bits; a new one
// gets 0666 less the umask. A symbolic link as the target is replaced by the
// file, not followed. The directory must exist (callers create it).
Expected<void, Error> write_atomic(std::string_view path, std::string_view data);

}  // namespace vesko::fs
