// Advisory file locks and the positioned file operations that lock-based
// coordination between processes stands on (the idempotency ledger's claim
// files and receipts file).
//
// Locks are flock(2) locks: they belong to the open file description, so two
// descriptors opened separately conflict even inside one process, and the
// kernel drops a lock when its last descriptor closes, including when the
// process dies. On Windows they are LockFileEx locks of one handle, which the
// system drops when the handle closes or the process ends. A Windows lock is
// mandatory for the bytes it covers, so the lock covers a single byte far past
// any data (offset 2^63 - 1): other handles still read and write the whole
// file while it is held, and only another lock of it fails. Like files.hpp, every function returns 0 or the errno value
// of the failure, never throws (except std::bad_alloc from string results),
// never logs, and opens every descriptor close-on-exec.
#pragma once

#include "os/native.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "os/files.hpp"

namespace vesko::os {

// Opens an existing regular file for reading (or reading and writing) without
// following a symbolic link in the last component (ELOOP) and without
// blocking on a fifo or device; anything but a regular file gives EINVAL.
int open_regular_file(const std::string& path, bool writable, FileHandle& out);

// Opens `path` for reading and writing, creating it with exactly `mode` when
// missing, in appending mode (`append`: every write goes to the end) or
// truncated to zero length. A symbolic link in
// the last component is refused (ELOOP); anything but a regular file gives
// EINVAL.
int open_for_writing(const std::string& path, std::uint32_t mode, bool append, FileHandle& out);

// Takes the exclusive lock of an open file without waiting: 0 when taken,
// EWOULDBLOCK when another open file description holds a lock, another errno
// when the file system cannot lock. (On Windows a second lock through the
// handle that holds it gives EWOULDBLOCK too.)
int try_lock_exclusive(NativeHandle fd);

// Takes the exclusive lock, waiting for it (interrupted waits are retried).
int lock_exclusive(NativeHandle fd);

// Drops the lock of an open file.
int unlock(NativeHandle fd);

// Opens the lock file `path` (created with mode 0600 when missing) and waits
// for its exclusive lock, which lasts as long as the returned handle is open:
// how runs at the same moment take turns at a read, change and write of a
// shared file beside it. An empty handle when the file cannot be opened or
// its file system cannot lock; the caller then goes on unlocked.
FileHandle hold_lock_file(const std::string& path);

// fstat(2) of an open file.
int handle_info(NativeHandle fd, FileInfo& out);

// ftruncate(2).
int truncate_file(NativeHandle fd, std::uint64_t size);

// Writes all bytes at `offset` (pwrite, short writes and EINTR retried; no
// progress gives EIO). The file position does not move.
int write_all_at(NativeHandle fd, std::uint64_t offset, std::string_view data);

// Reads from `offset` to the end of the file into `out` (replaced).
int read_from(NativeHandle fd, std::uint64_t offset, std::string& out);

// link(2): gives the file `from` the additional name `to`; fails with EEXIST
// when `to` exists, so it creates a name exclusively.
int link_path(const std::string& from, const std::string& to);

}  // namespace vesko::os
