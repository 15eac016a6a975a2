// The turn engine as a framework chat model. A graph's model node hands
// ZrQueryChatModel a list of framework messages; the model turns them into the
// engine's Messages-format conversation, opens one query session for exactly
// one model turn, follows it with a pump that never blocks its runtime thread,
// and returns the engine's reply as an assistant message. Tool calls the model
// asks for come back as the reply's tool calls: the engine runs no tool, the
// graph's tool node does.
//
// The object is immutable after construction, so one instance serves any
// number of generations at once. It fires no chat-model start, end or error
// callback; the only callback is on_llm_new_token per text delta, called on
// the pump's thread as the deltas are drained. Its usage is in the reply's
// usage metadata, and the engine charges the run budget of the configuration.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents_bridge/host_turn.hpp"
#include "corvane/chat_model.hpp"
#include "query/session.hpp"

namespace vesko::agents_bridge {

class ZrQueryChatModel : public corvane::BaseChatModel {
public:
    ZrQueryChatModel(ChatModelConfig config, std::vector<std::string> tool_schemas)
        : config_(std::move(config)), tool_schemas_(std::move(tool_schemas)) {}
    ~ZrQueryChatModel() override = default;

    // "vesko-query:" + provider + ":" + model.
    std::string model_id() const override;
    // The same connection offering `tools`: each one the host gave a schema
    // for keeps that schema, the others are described by their name,
    // description and argument schema.
    std::shared_ptr<corvane::BaseChatModel> with_tools(const corvane::ToolList& tools) const override;
    // The engine's options for one generation over `messages`; never fails.
    vesko::query::Session::Options build_options(const corvane::MessageList& messages) const;

    // The generation without the framework's chat-model callbacks.
    corvane::Awaitable<corvane::MessagePtr> ainvoke_messages(corvane::MessageList messages,
                                                             corvane::RunnableConfig config) const override;
    // The same generation; on_chunk receives the whole reply once, at the end.
    corvane::Awaitable<void> astream_messages(corvane::MessageList messages, ChunkHandler on_chunk,
                                              corvane::RunnableConfig config) const override;
    // Throws "vesko::query open failed", "cancelled", or the engine's error text.
    corvane::Awaitable<corvane::MessagePtr> agenerate(corvane::MessageList messages,
                                                      corvane::RunnableConfig config) const override;

    const ChatModelConfig& config() const noexcept { return config_; }
    const std::vector<std::string>& tool_schemas() const noexcept { return tool_schemas_; }

private:
    ChatModelConfig config_;
    std::vector<std::string> tool_schemas_;
};

// What one generation gathered from the session's events.
struct ReplyAccumulator {
    std::string text;
    std::string thinking;
    std::vector<corvane::ToolCall> tool_calls;  // in announcement order
    bool failed = false;
    std::string error;
};

// Adds `blocks` to the conversation: into the last message when it has the
// same role and an array content, else as a new message.
void append_conversation_message(nlohmann::json& conversation, const std::string& role, nlohmann::json blocks);

// The Messages-format conversation of framework messages: AI messages become
// assistant messages of text and tool_use blocks, tool messages tool_result
// blocks of user messages, the others user text. System messages are joined
// into `system` (blank line between), or left out when it is null.
nlohmann::json messages_conversation(const corvane::MessageList& messages, std::string* system);

// Follows `session` until it has ended: cancels it when the config's cancel
// check turns true, waits at most 50 ms between looks (a notifier from the
// engine ends a wait early), drains the queue without blocking. Returns when
// the run ended without error; throws "cancelled" or the error otherwise.
corvane::Awaitable<void> pump_session(vesko::query::Session& session, ReplyAccumulator& accumulator,
                                      const corvane::RunnableConfig& config);

// Folds one engine event into the accumulator (text deltas also go to the
// config's handlers as tokens).
void consume_session_event(const vesko::query::Session::Event& event, ReplyAccumulator& accumulator,
                           const corvane::RunnableConfig& config);

// `text` with invalid UTF-8 replaced; one warning record names `label`.
std::string repair_utf8_logged(std::string_view text, std::string_view label);

// The reply of a finished session.
std::shared_ptr<corvane::AIMessage> make_reply_message(const vesko::query::Session& session,
                                                       ReplyAccumulator& accumulator);

// The factory the run modes install: null for an empty model name.
std::shared_ptr<corvane::BaseChatModel> make_query_chat_model(const ChatModelConfig& config,
                                                              const std::vector<std::string>& tool_schemas);

// Routes the spec's model calls through the turn engine: shares the spec's
// budget with the model configuration, installs make_query_chat_model as the
// factory and builds the model with it (null without a model name).
void enable_native_query_model(HostTurnSpec& spec);

}  // namespace vesko::agents_bridge
