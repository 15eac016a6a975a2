// Security primitives of this platform: the effective user, the checks that
// make a file "owner-only", and the system's random source.
//
// Owner-only here means: a regular file (not a symbolic link), owned by the
// effective uid or by root (root stands where the system account stands on
// other platforms), with no group or other permission bits. POSIX access-control
// lists need no separate check: when a file carries extended entries, its group
// bits show the ACL mask, so any grant to another user or group shows up as a
// group bit, and mode 0600 sets the mask to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesko::os {

// Mode of an owner-only file, and of an owner-only directory.
inline constexpr std::uint32_t kOwnerOnlyFileMode = 0600;
inline constexpr std::uint32_t kOwnerOnlyDirMode = 0700;

// geteuid().
std::uint32_t effective_uid() noexcept;

// True when a file of this owner is acceptable as the current user's own:
// owned by the effective uid, or by root.
bool owner_is_trusted(std::uint32_t uid) noexcept;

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

// Sets the path's mode to 0600 without following a symbolic link.
// Returns 0 or the errno.
int restrict_mode_to_owner(const std::string& path);

// Fills `size` bytes from getrandom(2), retrying EINTR and short reads.
// Returns 0 or the errno.
int random_bytes(void* out, std::size_t size) noexcept;

}  // namespace vesko::os
