// The message model of the chat-model framework: seven message kinds whose
// content is an ordered list of typed content blocks, tool calls and token
// usage on assistant replies, the folding of streamed reply chunks, and the
// JSON form in which messages sit in graph state and checkpoints.
//
// Messages are shared as std::shared_ptr<BaseMessage>, built by a constructor
// or by BaseMessage::from_json, and treated as immutable once shared. Nothing
// here locks. Reading JSON raises std::invalid_argument for a value that is no
// message and lets the JSON library's type errors pass; writing never fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

using json = nlohmann::json;

enum class MessageType : std::uint8_t { system = 0, human = 1, ai = 2, tool = 3, function = 4, chat = 5, remove = 6 };

// ---- content blocks ---------------------------------------------------------

struct TextBlock {
    std::string text;
    std::optional<std::string> id;
    std::optional<std::vector<json>> annotations;
    json extras = json::object();
};
struct ImageBlock {
    std::string mime_type;
    std::optional<std::string> url, base64, id;
    json extras = json::object();
};
struct AudioBlock {
    std::string mime_type;
    std::optional<std::string> url, base64, id;
    json extras = json::object();
};
struct VideoBlock {
    std::string mime_type;
    std::optional<std::string> url, base64, id;
    json extras = json::object();
};
struct FileBlock {
    std::string mime_type;
    std::optional<std::string> url, base64, filename, id;
    json extras = json::object();
};
struct PlainTextBlock {
    std::string text;
    std::optional<std::string> mime_type;
    json extras = json::object();
};
struct ReasoningBlock {
    std::string thought;
    std::optional<std::string> signature, id;
    json extras = json::object();
};
struct ToolCallBlock {
    std::string id, name;
    json args = json::object();
    json extras = json::object();
};
struct ToolCallChunkBlock {
    std::optional<std::string> id, name, args;
    std::optional<std::int32_t> index;
    json extras = json::object();
};
struct InvalidToolCallBlock {
    std::optional<std::string> id, name, args;
    std::string error;
    json extras = json::object();
};
struct ServerToolCallBlock {
    std::string id, name;
    json args = json::object();
    json extras = json::object();
};
struct ServerToolResultBlock {
    std::string tool_call_id;
    std::string output;
    bool is_error = false;
    json extras = json::object();
};
struct CitationBlock {
    std::vector<std::string> source_ids;
    std::optional<std::string> text;
    json extras = json::object();
};
// A block this framework does not model, kept exactly as received.
struct NonStandardBlock {
    json value;
};

using ContentBlock =
    std::variant<TextBlock, ImageBlock, AudioBlock, VideoBlock, FileBlock, PlainTextBlock, ReasoningBlock,
                 ToolCallBlock, ToolCallChunkBlock, InvalidToolCallBlock, ServerToolCallBlock,
                 ServerToolResultBlock, CitationBlock, NonStandardBlock>;

// The text and text-plain blocks' texts, concatenated without separator.
std::string content_blocks_text(const std::vector<ContentBlock>& blocks);

json content_blocks_to_json(const std::vector<ContentBlock>& blocks);
json content_block_to_json(const ContentBlock& block);
std::vector<ContentBlock> content_blocks_from_json(const json& value);
ContentBlock content_block_from_json(const json& value);

// ---- tool calls and usage -----------------------------------------------------

struct ToolCall {
    std::string id;
    std::string name;
    // Normally an object; while a reply streams, a fragment of the arguments'
    // JSON text as a string (fragments concatenate on merge).
    json args = json::object();

    // Folds a later part of the same call into this one.
    void merge(const ToolCall& part);
};

json tool_call_to_json(const ToolCall& call);
ToolCall tool_call_from_json(const json& value);

// Streamed arguments left as JSON text become the object they spell: "" gives
// {}, text that does not parse gives {"_raw": text}; other values stay.
json normalise_tool_args(const json& args);

struct UsageMetadata {
    std::int32_t input_tokens = 0;
    std::int32_t output_tokens = 0;
    std::int32_t total_tokens = 0;
    std::optional<json> input_token_details;
    std::optional<json> output_token_details;

    json to_json() const;
};

UsageMetadata usage_metadata_from_json(const json& value);

// ---- messages -------------------------------------------------------------------

class BaseMessage {
public:
    std::vector<ContentBlock> content;
    std::optional<std::string> id;
    std::optional<std::string> name;
    json additional_kwargs = json::object();
    json response_metadata = json::object();

    virtual ~BaseMessage() = default;
    virtual MessageType type() const = 0;
    virtual std::string_view type_name() const = 0;
    virtual json to_json() const;

    std::string text() const;
    void set_text(const std::string& text);

    // A new message of the kind named by "type" (Messages JSON form).
    static std::shared_ptr<BaseMessage> from_json(const json& value);

protected:
    BaseMessage() = default;
    explicit BaseMessage(const std::string& text) { set_text(text); }
    BaseMessage(const BaseMessage&) = default;
    BaseMessage(BaseMessage&&) = default;
    BaseMessage& operator=(const BaseMessage&) = default;
    BaseMessage& operator=(BaseMessage&&) = default;
    // The members every kind writes ("type", "content", "id", "name", kwargs).
    json base_json() const;
};

using MessagePtr = std::shared_ptr<BaseMessage>;
using MessageList = std::vector<MessagePtr>;

class SystemMessage : public BaseMessage {
public:
    SystemMessage() = default;
    explicit SystemMessage(const std::string& text) : BaseMessage(text) {}
    MessageType type() const override { return MessageType::system; }
    std::string_view type_name() const override { return "system"; }
};

class HumanMessage : public BaseMessage {
public:
    HumanMessage() = default;
    explicit HumanMessage(const std::string& text) : BaseMessage(text) {}
    MessageType type() const override { return MessageType::human; }
    std::string_view type_name() const override { return "human"; }
};

class AIMessage : public BaseMessage {
public:
    std::vector<ToolCall> tool_calls;
    std::optional<UsageMetadata> usage_metadata;

    AIMessage() = default;
    explicit AIMessage(const std::string& text) : BaseMessage(text) {}
    MessageType type() const override { return MessageType::ai; }
    std::string_view type_name() const override { return "ai"; }
    json to_json() const override;
};

class AIMessageChunk : public AIMessage {
public:
    AIMessageChunk() = default;
    explicit AIMessageChunk(const std::string& text) : AIMessage(text) {}

    // Folds `other` into this chunk (text appended, tool calls merged by id,
    // usage added, first id kept) and returns this chunk.
    AIMessageChunk& merge(const AIMessageChunk& other);
};

class ToolMessage : public BaseMessage {
public:
    std::string tool_call_id;
    std::optional<std::string> status;  // "error" marks a failed tool call

    ToolMessage(const std::string& text, std::string tool_call_id)
        : BaseMessage(text), tool_call_id(std::move(tool_call_id)) {}
    MessageType type() const override { return MessageType::tool; }
    std::string_view type_name() const override { return "tool"; }
    json to_json() const override;
};

class ChatMessage : public BaseMessage {
public:
    std::string role;

    ChatMessage(const std::string& text, std::string role) : BaseMessage(text), role(std::move(role)) {}
    MessageType type() const override { return MessageType::chat; }
    std::string_view type_name() const override { return "chat"; }
    json to_json() const override;
};

class FunctionMessage : public BaseMessage {
public:
    FunctionMessage(const std::string& text, std::string function_name) : BaseMessage(text) {
        name = std::move(function_name);
    }
    MessageType type() const override { return MessageType::function; }
    std::string_view type_name() const override { return "function"; }
};

// Asks the messages channel to delete the message with this id
// ("__remove_all__" clears the channel).
class RemoveMessage : public BaseMessage {
public:
    explicit RemoveMessage(std::string target_id) { id = std::move(target_id); }
    MessageType type() const override { return MessageType::remove; }
    std::string_view type_name() const override { return "remove"; }
};

}  // namespace corvane
