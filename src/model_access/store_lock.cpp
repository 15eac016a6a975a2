/*
 * Takes an exclusive lock on a lock file, retrying with growing pauses until a deadline.
 */
#include "model_access/store_lock.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "os/locks.hpp"

namespace vesko::model_access {

// Opens the file for appending, then retries try_lock_exclusive: EWOULDBLOCK sleeps 1, 2, 4, 8,
// 16, then 32 ms per try; other errors return at once, and ETIMEDOUT after the deadline. A timeout
// of 0 still tries once.
int StoreLock::acquire(const std::string& lock_path, std::uint32_t mode, std::int64_t timeout_ms) {
    vesko::os::FileHandle handle;
    if (int rc = vesko::os::open_for_writing(lock_path, mode, /*append=*/true, handle); rc != 0) return rc;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        int rc = vesko::os::try_lock_exclusive(handle.fd());
        if (rc == 0) break;
        if (rc != EWOULDBLOCK) return rc;
        if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    handle_ = std::move(handle);
    return 0;
}

}  // namespace vesko::model_access
