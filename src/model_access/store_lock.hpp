// The lock that serialises read-modify-write cycles of one store file (the
// profile store, the credential vault) between threads and processes: an
// exclusive flock on a sibling lock file, held while the StoreLock lives. Each
// StoreLock opens its own descriptor, so two threads of one process exclude
// each other as two processes do; the kernel drops the lock when a holder dies.
#pragma once

#include <cstdint>
#include <string>

#include "os/files.hpp"

namespace vesko::model_access {

class StoreLock {
public:
    // Opens `lock_path` (created with `mode` when missing; a symbolic link is
    // refused) and waits at most `timeout_ms` for its exclusive lock. Returns 0,
    // ETIMEDOUT when the wait ran out, or the errno of the open or the lock.
    int acquire(const std::string& lock_path, std::uint32_t mode, std::int64_t timeout_ms);

private:
    vesko::os::FileHandle handle_;
};

}  // namespace vesko::model_access
