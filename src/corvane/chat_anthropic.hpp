// ChatAnthropic: the chat model for the Anthropic Messages API. Turns
// framework messages and the bound tools into one request posted to
// base_url + "/v1/messages", and the answer back into an AIMessage (one-shot)
// or a stream of AIMessageChunk values decoded from Server-Sent Events. No
// retry, caching or rate limiting: every failure reaches the caller. An
// "error" event inside a stream fails the call (on_llm_error), never a
// partial reply reported as success.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/chat_model.hpp"
#include "corvane/http/http.hpp"
#include "corvane/tools.hpp"

namespace corvane {

struct ChatAnthropicConfig {
    std::string model = "claude-3-5-sonnet-latest";
    std::string api_key;
    std::string base_url = "https://api.anthropic.com";
    std::string anthropic_version = "2023-06-01";
    std::int32_t max_tokens = 1024;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::int32_t> top_k;
    std::vector<std::string> stop_sequences;
    std::int32_t timeout_ms = 60000;
};

struct AnthropicBlockState {
    bool is_tool = false;
    std::string id;
    std::string name;
    std::string partial_json;
};

struct AnthropicStreamState {
    std::map<std::int32_t, AnthropicBlockState> blocks;
    std::optional<std::string> message_id;
    std::int32_t input_tokens = 0;
    std::int32_t output_tokens = 0;
    bool started = false;  // message_start was decoded
    bool ended = false;    // message_delta or message_stop was decoded: the reply is whole
};

class ChatAnthropic : public BaseChatModel {
public:
    std::string model;
    std::string api_key;
    std::string base_url;
    std::string anthropic_version;
    std::int32_t max_tokens;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::int32_t> top_k;
    std::vector<std::string> stop_sequences;
    std::int32_t timeout_ms;
    http::HttpClientPtr http_client;
    ToolList tools;

    // A null client means a default CurlHttpClient without URL policy.
    // Throws std::invalid_argument for an empty api_key.
    explicit ChatAnthropic(ChatAnthropicConfig config, http::HttpClientPtr client = nullptr);
    ~ChatAnthropic() override = default;

    ChatAnthropic& bind_tools(ToolList tools);
    std::shared_ptr<BaseChatModel> with_tools(const ToolList& tools) const override;
    std::string model_id() const override;
    Awaitable<MessagePtr> agenerate(MessageList messages, RunnableConfig config) const override;
    Awaitable<void> astream_messages(MessageList messages, ChunkHandler on_chunk,
                                     RunnableConfig config) const override;

    // The request pieces, exposed for tests of the wire form.
    json build_body(const MessageList& messages, const RunnableConfig& config, bool stream) const;
    http::HttpRequest build_request(std::string body, bool stream) const;
};

namespace detail {
struct AnthropicMessages {
    json messages = json::array();
    std::string system;
};
AnthropicMessages to_anthropic_messages(const MessageList& messages);
json to_anthropic_tool(const BaseTool& tool);
std::shared_ptr<AIMessage> parse_anthropic_response(const json& reply);
// One stream event; raises CorvaneException for an "error" event.
std::optional<AIMessageChunk> handle_anthropic_event(const http::SseEvent& event, AnthropicStreamState& state);
}  // namespace detail

}  // namespace corvane
