// Small callbacks the tool handlers hand to other components.
//  - The shell stop callback: a foreground bash/PowerShell command registers
//    it on the run's cancellation token, so cancelling the run stops the
//    command (the runner polls the flag). It holds the flag weakly: once the
//    command's options are gone it does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vesko::runtime {
class CancellationToken;
}

namespace vesko_agent {

// Sets the flag (one atomic store) while it still exists.
std::function<void()> make_shell_stop_callback(std::weak_ptr<std::atomic<bool>> flag);

// Registers the stop callback of `flag` on `token` when there is a token; a
// token already cancelled sets the flag at once.
void register_shell_stop(vesko::runtime::CancellationToken* token, const std::shared_ptr<std::atomic<bool>>& flag);

// Sets `flag` when `token` is cancelled, for as long as the watch lives: a
// command or request that polls the flag ends with the run. Without a token
// it watches nothing.
class CancelFlagWatch {
public:
    CancelFlagWatch(vesko::runtime::CancellationToken* token, const std::shared_ptr<std::atomic<bool>>& flag);
    ~CancelFlagWatch();
    CancelFlagWatch(const CancelFlagWatch&) = delete;
    CancelFlagWatch& operator=(const CancelFlagWatch&) = delete;

private:
    vesko::runtime::CancellationToken* token_;
    std::uint64_t id_ = 0;
};

}  // namespace vesko_agent
