/*
 * Answers ownership and permission questions for the effective user and fills buffers with kernel
 * randomness. check_owner_only reports the first failed test in this order: symlink, not a regular
 * file, owner other than this user or root, mode not owner-only. A verdict left unset means every
 * test passed.
 */
#include "os/security.hpp"

#include <cerrno>

#include <sys/random.h>
#include <unistd.h>

#include "os/files.hpp"

namespace vesko::os {

std::uint32_t effective_uid() noexcept { return static_cast<std::uint32_t>(::geteuid()); }

bool owner_is_trusted(std::uint32_t uid) noexcept { return uid == effective_uid() || uid == 0; }

std::string current_user_sid() { return std::to_string(effective_uid()); }

OwnerOnlyCheck check_owner_only(const std::string& path) {
    OwnerOnlyCheck check;
    FileInfo info;
    // Links are not followed, so a symlink is reported as one instead of being judged by its
    // target.
    check.error = file_info(path, /*follow_links=*/false, info);
    if (check.error != 0) return check;
    if (info.type == FileType::symlink) {
        check.verdict = OwnerOnlyVerdict::symlink;
    } else if (info.type != FileType::regular) {
        check.verdict = OwnerOnlyVerdict::not_regular;
    } else if (!owner_is_trusted(info.uid)) {
        check.verdict = OwnerOnlyVerdict::foreign_owner;
    } else if (!mode_is_owner_only(info.mode)) {
        check.verdict = OwnerOnlyVerdict::shared_mode;
    }
    return check;
}

int restrict_mode_to_owner(const std::string& path) {
    return change_mode_no_follow(path, kOwnerOnlyFileMode);
}

int random_bytes(void* out, std::size_t size) noexcept {
    unsigned char* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop advances by
        // what it got until size reaches zero. Any other error is returned as its errno.
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace vesko::os
