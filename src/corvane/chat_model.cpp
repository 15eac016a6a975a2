/*
 * Provides the behaviour shared by all chat models. Synchronous and asynchronous invocation both
 * route through ainvoke_messages. It fires the start callback, awaits the provider's agenerate,
 * and then reports end or error under one run id. The file also renders a prompt as text and
 * builds a stream's final AIMessage from its chunk accumulator.
 */
#include "corvane/chat_model.hpp"

#include <fmt/format.h>

#include "corvane/runnable_impl.hpp"

namespace corvane {

// Explicit instantiation that pairs with the extern template declaration in the header.
template class Runnable<PromptValue, MessagePtr>;

std::string PromptValue::to_string() const {
    std::string out;
    for (const auto& m : messages) {
        if (!m) continue;
        out += fmt::format("{}: {}\n", m->type_name(), m->text());
    }
    // Drops only the last newline, giving for example "<type>: hi\n<type>: yo".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

MessagePtr BaseChatModel::invoke(const PromptValue& prompt, const RunnableConfig& config) {
    // run_sync blocks the calling thread until the coroutine finishes.
    return run_sync(ainvoke_messages(prompt.messages, config));
}

Awaitable<MessagePtr> BaseChatModel::invoke_async(PromptValue prompt, RunnableConfig config) const {
    auto call = ainvoke_messages(std::move(prompt.messages), std::move(config));
    MessagePtr reply = co_await std::move(call);
    co_return reply;
}

std::string BaseChatModel::predict(const MessageList& messages, const RunnableConfig& config) {
    MessagePtr reply = run_sync(ainvoke_messages(messages, config));
    // A null reply yields an empty string.
    return reply ? reply->text() : std::string();
}

// The default says this model cannot be rebound to other tools.
std::shared_ptr<BaseChatModel> BaseChatModel::with_tools(const ToolList&) const { return nullptr; }

Awaitable<MessagePtr> BaseChatModel::ainvoke_messages(MessageList messages, RunnableConfig config) const {
    const auto callbacks = CallbackManager::from_config(config);
    const std::string run_id = generate_run_id();
    callbacks.on_chat_model_start(json{{"name", model_id()}}, messages, run_id);
    // The exception is captured and handled after the try block, so on_llm_error runs outside the
    // catch handler and the original exception is rethrown unchanged.
    std::exception_ptr failure;
    MessagePtr reply;
    try {
        auto call = agenerate(std::move(messages), config);
        reply = co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        callbacks.on_llm_error(failure, run_id);
        std::rethrow_exception(failure);
    }
    // on_llm_end fires only on success.
    callbacks.on_llm_end(reply, run_id);
    co_return reply;
}

std::shared_ptr<AIMessage> final_reply_from_chunks(const AIMessageChunk& accumulator) {
    auto reply = std::make_shared<AIMessage>(accumulator.text());
    reply->tool_calls = accumulator.tool_calls;
    // Arguments a stream left as JSON text are sent back to providers as
    // objects and handed to tools as objects, never as a quoted string.
    for (auto& call : reply->tool_calls) call.args = normalise_tool_args(call.args);
    reply->usage_metadata = accumulator.usage_metadata;
    reply->id = accumulator.id;
    return reply;
}

}  // namespace corvane
