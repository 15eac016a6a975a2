/*
 * Connects a shell stop flag to a run's cancellation token. register_shell_stop attaches the
 * weak-flag callback for good, while CancelFlagWatch attaches it and removes it by id when
 * destroyed.
 */
#include "agent/handler_callbacks.hpp"

#include "query/cancellation_token.hpp"

namespace vesko_agent {

std::function<void()> make_shell_stop_callback(std::weak_ptr<std::atomic<bool>> flag) {
    return [flag = std::move(flag)] {
        if (auto strong = flag.lock()) strong->store(true);
    };
}

void register_shell_stop(vesko::runtime::CancellationToken* token, const std::shared_ptr<std::atomic<bool>>& flag) {
    if (token == nullptr || !flag) return;
    token->on_cancel(make_shell_stop_callback(flag));
}

CancelFlagWatch::CancelFlagWatch(vesko::runtime::CancellationToken* token, const std::shared_ptr<std::atomic<bool>>& flag)
    : token_(flag ? token : nullptr) {
    if (token_ != nullptr) id_ = token_->on_cancel(make_shell_stop_callback(flag));
}

CancelFlagWatch::~CancelFlagWatch() {
    if (token_ != nullptr) token_->remove_callback(id_);
}

}  // namespace vesko_agent
