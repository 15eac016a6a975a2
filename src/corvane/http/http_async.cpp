// The awaitable defaults of HttpClient and the chunk channel between a
// streamed request's worker thread and the awaiting coroutine.
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/http/channel.hpp"
#include "corvane/http/http.hpp"
#include "corvane/http/transfer_stop.hpp"
#include "os/thread.hpp"

namespace corvane {

// ---- Channel -------------------------------------------------------------------------

template <typename T>
void Channel<T>::wake_locked() {
    // Moving the waker out and nulling the member makes each installed waker run at most once; it
    // runs with the mutex still held.
    if (waker_) {
        auto w = std::move(waker_);
        waker_ = nullptr;
        w();
    }
}

template <typename T>
bool Channel<T>::push(T&& item) {
    // Blocks while capacity items are queued, and returns false once the channel is closed, even
    // when the close comes during the wait.
    std::unique_lock lock(mutex);
    for (;;) {
        if (closed) return false;
        if (queue.size() < capacity) {
            queue.push_back(std::move(item));
            not_empty.notify_one();
            wake_locked();
            return true;
        }
        not_full.wait(lock);
    }
}

template <typename T>
std::optional<T> Channel<T>::receive() {
    std::unique_lock lock(mutex);
    for (;;) {
        // Items queued before close are still handed out; a stored error is rethrown only once the
        // queue is empty.
        if (!queue.empty()) {
            T item = std::move(queue.front());
            queue.pop_front();
            not_full.notify_one();
            return item;
        }
        if (closed) {
            if (error) std::rethrow_exception(error);
            return std::nullopt;
        }
        not_empty.wait(lock);
    }
}

template <typename T>
std::optional<T> Channel<T>::try_receive(bool& ended, std::function<void()> waker) {
    std::unique_lock lock(mutex);
    ended = false;
    if (!queue.empty()) {
        T item = std::move(queue.front());
        queue.pop_front();
        not_full.notify_one();
        return item;
    }
    if (closed) {
        ended = true;
        if (error) std::rethrow_exception(error);
        return std::nullopt;
    }
    // Empty and open: the waker replaces any earlier one and fires on the next push or close,
    // after which the caller must try again.
    waker_ = std::move(waker);
    return std::nullopt;
}

template <typename T>
void Channel<T>::close(std::exception_ptr e) {
    std::unique_lock lock(mutex);
    // Only the first close counts, so a later one can neither replace nor add an error.
    if (closed) return;
    closed = true;
    if (e) error = e;
    not_empty.notify_all();
    not_full.notify_all();
    wake_locked();
}

template <typename T>
bool Channel<T>::is_closed() {
    std::unique_lock lock(mutex);
    return closed;
}

// Explicit instantiation, so other translation units can use Channel<std::string> from the
// definitions in this file.
template class Channel<std::string>;

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

Awaitable<std::optional<std::string>> async_receive(std::shared_ptr<Channel<std::string>> channel) {
    // The wait holds no thread: the producer's push or close sends on a
    // one-slot signal that resumes this coroutine on its own executor.
    auto executor = co_await boost::asio::this_coro::executor;
    // The one slot keeps a wake-up sent between try_receive and the await; further sends while it
    // is full are dropped by try_send, and one buffered wake-up already resumes the loop.
    auto signal = std::make_shared<Signal>(executor, 1);
    for (;;) {
        bool ended = false;
        std::optional<std::string> item =
            channel->try_receive(ended, [signal] { signal->try_send(boost::system::error_code{}); });
        if (item || ended) co_return item;
        co_await signal->async_receive(boost::asio::use_awaitable);
    }
}

}  // namespace corvane

namespace corvane::http {

namespace detail {

namespace {
thread_local const std::stop_token* transfer_stop = nullptr;
}

const std::stop_token* current_transfer_stop() noexcept { return transfer_stop; }

// Saves the thread's previous token so that nested scopes restore it in the destructor.
TransferStopScope::TransferStopScope(const std::stop_token* token) noexcept : previous_(transfer_stop) {
    transfer_stop = token;
}

TransferStopScope::~TransferStopScope() { transfer_stop = previous_; }

}  // namespace detail

Awaitable<HttpResponse> HttpClient::send_async(HttpRequest request) {
    auto exchange = run_blocking_async([this, request] { return send(request); });
    HttpResponse response = co_await std::move(exchange);
    co_return response;
}

namespace {

void run_stream_worker(std::stop_token stop, HttpClient* client, HttpRequest request,
                       std::shared_ptr<Channel<std::string>> channel) {
    vesko::os::set_current_thread_name("corvane-stream");
    // Installs this jthread's stop token for the whole transfer, so code on this thread can reach
    // it through current_transfer_stop.
    detail::TransferStopScope scope(&stop);
    try {
        client->send_streaming(request, [&](std::string_view piece) {
            // Returning false ends the transfer: on a stop request, after the consumer has closed
            // the channel, or when push is refused.
            if (stop.stop_requested()) return false;
            if (channel->is_closed()) return false;
            return channel->push(std::string(piece));
        });
        channel->close(nullptr);
    } catch (...) {
        // A failure travels to the awaiting coroutine as the channel's error, which its receive
        // rethrows.
        channel->close(std::current_exception());
    }
}

}  // namespace

Awaitable<void> HttpClient::send_streaming_async(HttpRequest request, AsyncDataFn on_data) {
    // At most 64 pieces wait in the channel; beyond that the worker blocks in push until the
    // coroutine takes one.
    auto channel = std::make_shared<Channel<std::string>>(64);
    std::jthread worker(run_stream_worker, this, std::move(request), channel);
    std::exception_ptr failure;
    try {
        for (;;) {
            auto next = async_receive(channel);
            std::optional<std::string> piece = co_await std::move(next);
            if (!piece) break;
            auto handed = on_data(std::move(*piece));
            bool more = co_await std::move(handed);
            if (!more) break;
        }
    } catch (...) {
        // The exception is stored rather than handled here because the cleanup below must
        // co_await, which is not allowed inside a catch handler.
        failure = std::current_exception();
    }
    // Every way out: stop the worker (its transfer aborts at the next progress
    // check), wake a blocked push by closing, then wait for the thread.
    // The join waits on the blocking pool, never on the awaiting thread.
    worker.request_stop();
    channel->close(nullptr);
    auto joined = run_blocking_async([&worker] { worker.join(); });
    co_await std::move(joined);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::http
