// Security primitives of this platform: the effective user, the checks that
// make a file "owner-only", and the system's random source.
//
// Owner-only on POSIX means: a regular file (not a symbolic link), owned by the
// effective uid or by root (root stands where the system account stands on
// other platforms), with no group or other permission bits. POSIX access-control
// lists need no separate check: when a file carries extended entries, its group
// bits show the ACL mask, so any grant to another user or group shows up as a
// group bit, and mode 0600 sets the mask to nothing.
//
// On Windows it means: a regular file (not a reparse point that links), owned
// by the current user (or SYSTEM or Administrators), whose DACL lets no one but
// the current user and SYSTEM in. The check reads the owner and DACL back; uids
// and modes play no part there (there are no uids: effective_uid() and every
// FileInfo::uid are 0, and a mode of 0600 or 0700 given to the layer means the
// protected owner-only DACL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/native.hpp"

namespace vesko::os {

// Mode of an owner-only file, and of an owner-only directory.
inline constexpr std::uint32_t kOwnerOnlyFileMode = 0600;
inline constexpr std::uint32_t kOwnerOnlyDirMode = 0700;

// geteuid(); 0 on Windows.
std::uint32_t effective_uid() noexcept;

// True when a file of this owner is acceptable as the current user's own:
// owned by the effective uid, or by root. On Windows every uid the layer
// reports is 0, which is trusted.
bool owner_is_trusted(std::uint32_t uid) noexcept;

// The current user's identity as text: the decimal effective uid on POSIX,
// the string SID ("S-1-5-21-...") on Windows.
std::string current_user_sid();

// True when `mode` grants nothing to group or others.
constexpr bool mode_is_owner_only(std::uint32_t mode) noexcept { return (mode & 077) == 0; }

// The verdict of the owner-only check of one path (lstat, links not followed).
enum class OwnerOnlyVerdict : std::uint8_t {
    owner_only,     // passes every check
    symlink,        // the path is a symbolic link
    not_regular,    // a directory, device, fifo or socket
    foreign_owner,  // owned by another user (not the effective uid, not root)
    shared_mode,    // some group or other permission bit is set
};

struct OwnerOnlyCheck {
    int error = 0;  // errno of the lstat; the verdict is meaningful only when 0
    OwnerOnlyVerdict verdict = OwnerOnlyVerdict::owner_only;
};

OwnerOnlyCheck check_owner_only(const std::string& path);

#if defined(_WIN32)
// The same check of a file already open (opened without following links),
// through its handle: the verdict is of the very file a caller then reads.
// (On POSIX a caller checks fstat's uid and mode of its descriptor.)
OwnerOnlyCheck check_open_file_owner_only(NativeHandle file);
#endif

// Sets the path's mode to 0600 (on Windows: the protected owner-only DACL)
// without following a symbolic link. Returns 0 or the errno.
int restrict_mode_to_owner(const std::string& path);

// Fills `size` bytes from getrandom(2), retrying EINTR and short reads
// (BCryptGenRandom with the system's preferred generator on Windows).
// Returns 0 or the errno.
int random_bytes(void* out, std::size_t size) noexcept;

}  // namespace vesko::os
