// Runnables: everything the frameworks run (chat models, tools, graph nodes,
// compiled graphs) is a Runnable<In, Out> with a blocking invoke, an awaitable
// invoke_async, batch and two streaming forms, each taking the per-call
// RunnableConfig. RunnableLambda wraps plain JSON functions; run_sync drives an
// awaitable to completion on the calling thread; blocking_executor is the
// framework's one pool for blocking work handed off by awaitable operations.
//
// Awaitables are Boost.Asio coroutines on the type-erased I/O executor. The
// awaitable forms take their arguments by value. The layer catches nothing:
// exceptions of bodies reach the caller unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace corvane {

using json = nlohmann::json;

template <typename T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

class BaseCallbackHandler;

// Base of the framework's own errors (ToolException, UnsafeURLError).
class CorvaneException : public std::runtime_error {
public:
    explicit CorvaneException(const std::string& message) : std::runtime_error(message) {}
};

struct RunnableConfig {
    std::vector<std::string> tags;
    json metadata = json::object();
    std::vector<std::shared_ptr<BaseCallbackHandler>> callbacks;
    std::optional<std::string> run_name;
    std::optional<std::string> run_id;
    // Carried for callers that want to bound a run's concurrency; nothing here reads it.
    std::optional<std::int32_t> max_concurrency;
    std::optional<std::int32_t> recursion_limit;  // superstep limit of graph runs
    json configurable = json::object();           // "thread_id" and per-call model settings
    std::function<bool()> cancel_check;           // true aborts a graph run before its next superstep
    // The id of the model's tool call a tool runs for: the tool nodes set it
    // on each call's own copy; empty where no tool call is being run.
    std::string tool_call_id;
};

template <typename In, typename Out>
class Runnable {
public:
    using OnChunk = std::function<Awaitable<void>(Out)>;

    virtual ~Runnable() = default;
    virtual Out invoke(const In& input, const RunnableConfig& config) = 0;
    // Sequential invokes on the calling thread; the first exception ends it.
    virtual std::vector<Out> batch(const std::vector<In>& inputs, const RunnableConfig& config);
    // One invoke, collected as a one-element list.
    virtual std::vector<Out> stream(const In& input, const RunnableConfig& config);
    // Posts the blocking invoke to the awaiting coroutine's own executor.
    virtual Awaitable<Out> invoke_async(In input, RunnableConfig config) const;
    // Awaits invoke_async, then on_chunk once with the whole result.
    virtual Awaitable<void> astream(In input, OnChunk on_chunk, RunnableConfig config);
};

extern template class Runnable<json, json>;
extern template class Runnable<json, std::string>;

// The executor of the process-wide blocking pool, created on the first call:
// up to max(2, hardware threads) threads, each started when work comes while
// every thread started so far is busy.
boost::asio::any_io_executor blocking_executor();

namespace detail {
// Runs `work` once on the blocking pool and resumes on the caller's executor;
// an exception of `work` is rethrown from the await.
Awaitable<void> run_on_pool(std::function<void()> work);
// Runs `task` on a private I/O context on this thread until it is done.
void run_sync_erased(Awaitable<void> task);
}  // namespace detail

// An awaitable of the callable's value, the callable run once on the blocking pool.
template <typename F>
auto run_blocking_async(F fn) -> Awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        std::function<void()> work(std::move(fn));
        auto on_pool = detail::run_on_pool(std::move(work));
        co_await std::move(on_pool);
    } else {
        auto slot = std::make_shared<std::optional<R>>();
        std::function<void()> work = [slot, f = std::move(fn)]() mutable { slot->emplace(f()); };
        auto on_pool = detail::run_on_pool(std::move(work));
        co_await std::move(on_pool);
        co_return std::move(**slot);
    }
}

namespace detail {
template <typename T>
Awaitable<void> store_result(Awaitable<T> task, std::optional<T>* out) {
    T value = co_await std::move(task);
    out->emplace(std::move(value));
}
}  // namespace detail

// Blocks the calling thread until `task` completes; returns its value or
// rethrows its exception. Work the task posts to its executor runs here too.
template <typename T>
T run_sync(Awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::run_sync_erased(std::move(task));
    } else {
        std::optional<T> result;
        detail::run_sync_erased(detail::store_result<T>(std::move(task), &result));
        return std::move(*result);
    }
}

// Tag selecting RunnableLambda's asynchronous-body constructor.
struct AsyncBodyTag {};

template <typename In, typename Out>
class RunnableLambda;

// A runnable over JSON made from plain functions. Exactly one body is set by
// each constructor; with none set, invoke throws std::bad_function_call.
template <>
class RunnableLambda<json, json> : public Runnable<json, json> {
public:
    using SyncBody = std::function<json(const json&, const RunnableConfig&)>;
    using AsyncBody = std::function<Awaitable<json>(json, RunnableConfig)>;
    using StreamBody = std::function<Awaitable<void>(json, OnChunk, RunnableConfig)>;

    explicit RunnableLambda(SyncBody body) : sync_body_(std::move(body)) {}
    RunnableLambda(AsyncBodyTag, AsyncBody body) : async_body_(std::move(body)) {}
    // Any other callable returning json, taking (input, config) or the input alone.
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SyncBody> &&
                                          !std::is_same_v<std::decay_t<F>, RunnableLambda> &&
                                          (std::is_invocable_r_v<json, F&, const json&, const RunnableConfig&> ||
                                           std::is_invocable_r_v<json, F&, const json&>)>>
    explicit RunnableLambda(F fn) : sync_body_(adapt(std::move(fn))) {}

    ~RunnableLambda() override = default;
    json invoke(const json& input, const RunnableConfig& config) override;
    Awaitable<json> invoke_async(json input, RunnableConfig config) const override;
    Awaitable<void> astream(json input, OnChunk on_chunk, RunnableConfig config) override;

private:
    template <typename F>
    static SyncBody adapt(F fn) {
        if constexpr (std::is_invocable_r_v<json, F&, const json&, const RunnableConfig&>) {
            return SyncBody(std::move(fn));
        } else {
            return [f = std::move(fn)](const json& in, const RunnableConfig&) mutable { return json(f(in)); };
        }
    }
    Awaitable<json> own_invoke_async(json input, RunnableConfig config) const;

    SyncBody sync_body_;
    AsyncBody async_body_;
    StreamBody stream_body_;
};

// A shared runnable whose asynchronous body calls f(input, config).
template <typename In = json, typename Out = json, typename F>
std::shared_ptr<Runnable<In, Out>> lambda_async(F&& f) {
    static_assert(std::is_same_v<In, json> && std::is_same_v<Out, json>, "lambda_async serves JSON runnables");
    return std::make_shared<RunnableLambda<json, json>>(
        AsyncBodyTag{}, RunnableLambda<json, json>::AsyncBody(std::forward<F>(f)));
}

}  // namespace corvane
