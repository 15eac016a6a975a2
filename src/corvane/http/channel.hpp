// A bounded queue between the worker thread of a streamed HTTP request and
// the coroutine that consumes its pieces. push blocks the producer while the
// queue is full; receive blocks a thread until an item or the end arrives;
// async_receive waits without holding any thread. Queued items are always
// delivered before the end or the error the first close recorded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/runnable.hpp"

namespace corvane {

template <typename T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

    // False when the channel was closed (the item is dropped).
    bool push(T&& item);
    // The oldest item; empty at the end; rethrows the error of the first close.
    std::optional<T> receive();
    void close(std::exception_ptr error);
    bool is_closed();

    // Non-blocking receive for the awaitable form: an item, the end (empty
    // optional, `ended` true) or nothing yet (`ended` false, and `waker` is
    // stored to be called once when something arrives).
    std::optional<T> try_receive(bool& ended, std::function<void()> waker);

private:
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    const std::size_t capacity;
    bool closed = false;
    std::exception_ptr error;
    std::function<void()> waker_;  // called under the mutex; must not block
    void wake_locked();
};

extern template class Channel<std::string>;

// Waits for the next piece without holding a thread; empty at the end.
Awaitable<std::optional<std::string>> async_receive(std::shared_ptr<Channel<std::string>> channel);

}  // namespace corvane
