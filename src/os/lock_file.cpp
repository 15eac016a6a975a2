/*
 * Opens the lock file and waits for its lock; a failed lock returns an empty handle.
 */
#include "os/locks.hpp"

namespace vesko::os {

FileHandle hold_lock_file(const std::string& path) {
    FileHandle handle;
    if (open_for_writing(path, 0600, true, handle) == 0 && lock_exclusive(handle.fd()) != 0) handle.close();
    return handle;
}

}  // namespace vesko::os
