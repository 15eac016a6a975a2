// The stop token of the streamed transfer running on this thread, set by the
// worker of send_streaming_async so that a stop request aborts the transfer at
// once instead of at its next piece.
#pragma once

#include <stop_token>

namespace corvane::http::detail {

const std::stop_token* current_transfer_stop() noexcept;

// Installs `token` for the lifetime of the guard on this thread.
class TransferStopScope {
public:
    explicit TransferStopScope(const std::stop_token* token) noexcept;
    ~TransferStopScope();
    TransferStopScope(const TransferStopScope&) = delete;
    TransferStopScope& operator=(const TransferStopScope&) = delete;

private:
    const std::stop_token* previous_;
};

}  // namespace corvane::http::detail
