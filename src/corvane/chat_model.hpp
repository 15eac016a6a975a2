// The chat-model base: what the graph runtime, the deep-agent layer and the
// agents bridge talk to when they need a model reply. A chat model is a
// runnable from a PromptValue (a list of messages) to one reply message;
// providers implement agenerate (the bare one-shot request), astream_messages
// (the streamed request, handing each reply chunk to on_chunk) and model_id.
// ainvoke_messages wraps agenerate in the model callbacks under one run id.
// A model is shared and may serve several calls at once; per-call state lives
// in the coroutine frames.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvane/callbacks.hpp"
#include "corvane/messages.hpp"
#include "corvane/runnable.hpp"
#include "corvane/tools.hpp"

namespace corvane {

class PromptValue {
public:
    MessageList messages;

    PromptValue() = default;
    explicit PromptValue(MessageList messages) : messages(std::move(messages)) {}
    virtual ~PromptValue() = default;
    // "<type>: <text>" per message, joined by newlines.
    virtual std::string to_string() const;
};

extern template class Runnable<PromptValue, MessagePtr>;

class BaseLanguageModel {
public:
    virtual ~BaseLanguageModel() = default;
    // The provider-qualified model name ("anthropic/...", "openai/...").
    virtual std::string model_id() const = 0;
    // The reply's text only (tool calls dropped); blocks the calling thread.
    virtual std::string predict(const MessageList& messages, const RunnableConfig& config) = 0;
};

class BaseChatModel : public Runnable<PromptValue, MessagePtr>, public BaseLanguageModel {
public:
    using ChunkHandler = std::function<Awaitable<void>(AIMessageChunk)>;

    ~BaseChatModel() override = default;
    MessagePtr invoke(const PromptValue& prompt, const RunnableConfig& config) override;
    Awaitable<MessagePtr> invoke_async(PromptValue prompt, RunnableConfig config) const override;
    std::string predict(const MessageList& messages, const RunnableConfig& config) override;

    // on_chat_model_start, agenerate, then on_llm_end or on_llm_error.
    virtual Awaitable<MessagePtr> ainvoke_messages(MessageList messages, RunnableConfig config) const;
    // Streams the reply: every decoded chunk is awaited in on_chunk; the
    // callbacks fire as the contract in the header comment of each provider says.
    virtual Awaitable<void> astream_messages(MessageList messages, ChunkHandler on_chunk,
                                             RunnableConfig config) const = 0;
    // The provider's one-shot request, without callbacks.
    virtual Awaitable<MessagePtr> agenerate(MessageList messages, RunnableConfig config) const = 0;
    // A private copy of this model that offers exactly `tools` to the model,
    // leaving this one as it is; null when the model cannot offer other tools
    // than those it was made with.
    virtual std::shared_ptr<BaseChatModel> with_tools(const ToolList& tools) const;
};

using ChatModelPtr = std::shared_ptr<BaseChatModel>;

// The final reply of a stream: the accumulator's text, tool calls (arguments
// left as JSON text normalised into objects), usage and id.
std::shared_ptr<AIMessage> final_reply_from_chunks(const AIMessageChunk& accumulator);

}  // namespace corvane
