// Definitions of Runnable's defaults. Included only by the files that
// instantiate the template (runnable.cpp, chat_model.cpp), so the coroutine
// bodies compile once.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/runnable.hpp"

namespace corvane {

template <typename In, typename Out>
std::vector<Out> Runnable<In, Out>::batch(const std::vector<In>& inputs, const RunnableConfig& config) {
    std::vector<Out> out;
    out.reserve(inputs.size());
    for (const auto& in : inputs) out.push_back(invoke(in, config));
    return out;
}

template <typename In, typename Out>
std::vector<Out> Runnable<In, Out>::stream(const In& input, const RunnableConfig& config) {
    std::vector<Out> out;
    out.push_back(invoke(input, config));
    return out;
}

template <typename In, typename Out>
Awaitable<Out> Runnable<In, Out>::invoke_async(In input, RunnableConfig config) const {
    // The blocking invoke runs as a separate handler on the awaiting
    // coroutine's own executor.
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return const_cast<Runnable*>(this)->invoke(input, config);
}

template <typename In, typename Out>
Awaitable<void> Runnable<In, Out>::astream(In input, OnChunk on_chunk, RunnableConfig config) {
    auto call = invoke_async(std::move(input), std::move(config));
    Out result = co_await std::move(call);
    auto handed = on_chunk(std::move(result));
    co_await std::move(handed);
}

}  // namespace corvane
