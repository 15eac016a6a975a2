// ChatOpenAI: the chat model for OpenAI-compatible chat-completions
// endpoints. Turns framework messages and the bound tools into one request
// posted to base_url + "/chat/completions", and the answer back into an
// AIMessage (one-shot, decoded as openai_decode.hpp describes) or a stream of
// AIMessageChunk values decoded from Server-Sent Events, fragments of one tool
// call joined through their index. An error object inside a stream fails the
// call. No retry, caching or rate limiting: every failure reaches the caller.
// CORVANE_HTTP_DEBUG (non-empty) prints each streamed request body to stderr.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/chat_model.hpp"
#include "corvane/http/http.hpp"
#include "corvane/tools.hpp"

namespace corvane {

struct ChatOpenAIConfig {
    std::string model = "gpt-4o-mini";
    std::string api_key;
    std::string base_url = "https://api.openai.com/v1";
    std::optional<std::string> organization;
    std::optional<std::int32_t> max_tokens;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::vector<std::string> stop;
    std::int32_t timeout_ms = 60000;
    bool stream_usage = true;
};

class ChatOpenAI : public BaseChatModel {
public:
    std::string model;
    std::string api_key;
    std::string base_url;
    std::optional<std::string> organization;
    std::optional<std::int32_t> max_tokens;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::vector<std::string> stop;
    std::int32_t timeout_ms;
    bool stream_usage;
    http::HttpClientPtr http_client;
    ToolList tools;

    // A null client means a default CurlHttpClient without URL policy.
    // Throws std::invalid_argument for an empty api_key.
    explicit ChatOpenAI(ChatOpenAIConfig config, http::HttpClientPtr client = nullptr);
    ~ChatOpenAI() override = default;

    ChatOpenAI& bind_tools(ToolList tools);
    std::shared_ptr<BaseChatModel> with_tools(const ToolList& tools) const override;
    std::string model_id() const override;
    Awaitable<MessagePtr> agenerate(MessageList messages, RunnableConfig config) const override;
    Awaitable<void> astream_messages(MessageList messages, ChunkHandler on_chunk,
                                     RunnableConfig config) const override;

    json build_body(const MessageList& messages, const RunnableConfig& config, bool stream) const;
    http::HttpRequest build_request(std::string body, bool stream) const;
};

namespace detail {
json to_openai_messages(const MessageList& messages);
json to_openai_tool(const BaseTool& tool);
// What a stream showed of its own ending.
struct OpenAIStreamEnd {
    bool started = false;  // a choice's delta arrived
    bool ended = false;    // a choice's finish_reason, or "[DONE]", arrived: the reply is whole
};
// One stream event; `ids` maps a tool-call index to its id; `end`, when given,
// notes the events that begin and end the reply. Raises CorvaneException for
// an event carrying an "error" object.
std::optional<AIMessageChunk> handle_openai_event(const http::SseEvent& event, std::map<std::int32_t, std::string>& ids,
                                                  OpenAIStreamEnd* end = nullptr);
}  // namespace detail

}  // namespace corvane
