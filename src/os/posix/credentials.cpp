/*
 * Creates the directory with the owner-only mode. An existing entry is accepted only if lstat
 * shows a real directory (a symbolic link gives ENOTDIR) owned by a trusted uid; any group or
 * other bits are then removed with chmod. Returns 0 or an errno.
 */
#include "os/credentials.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "os/security.hpp"

namespace vesko::os {

int ensure_private_directory(const std::string& path) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(kOwnerOnlyDirMode)) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (!owner_is_trusted(static_cast<std::uint32_t>(st.st_uid))) return EPERM;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), static_cast<mode_t>(kOwnerOnlyDirMode)) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace vesko::os
