/*
 * Converts content blocks, tool calls, usage data and messages to and from JSON, and merges
 * streamed message chunks. Each block kind is written under a "type" tag and read back by
 * dispatching on that tag; non-objects and unknown tags become NonStandardBlock. Optional members
 * are written only when set, and extras only when not empty. Reading fills missing members with
 * defaults but lets the JSON library's type error escape when a present member has the wrong type.
 * The to_json methods shown build on base_json, and from_json picks the subclass from the type tag
 * before filling the shared fields.
 */
#include "corvane/messages.hpp"

#include <stdexcept>

namespace corvane {

namespace {

// Merges the given lambdas into one visitor for std::visit; the deduction guide below lets
// Overloaded{...} deduce their types.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Null, {} and [] are "empty"; strings, numbers and booleans never are.
bool is_empty_value(const json& v) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

// An unset optional writes no key, and optional_string reads a missing key back as nullopt, so
// absence round-trips.
void put_optional(json& out, const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
}

// Extras of {} are omitted, and read_extras turns a missing key back into {}.
void put_extras(json& out, const json& extras) {
    if (!is_empty_value(extras)) out["extras"] = extras;
}

// An optional string member: taken only when it holds a string.
std::optional<std::string> optional_string(const json& obj, const char* key) {
    // A present value of another type is read as absent, unlike member_or, which throws.
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// A defaulted member: the default when missing, the library's type error
// when present with another type.
template <typename T>
T member_or(const json& obj, const char* key, T fallback) {
    // With key "id" and fallback "": {} gives "", {"id":"a"} gives "a", and {"id":5} throws
    // type_error.
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    return it->get<T>();
}

json read_extras(const json& obj) {
    auto it = obj.find("extras");
    // Extras are taken as they are, whatever their JSON type.
    return it == obj.end() ? json::object() : *it;
}

// Image, audio and video blocks read and write the same members, so one template serves all three.
template <typename Media>
json media_to_json(const char* type, const Media& b) {
    // mime_type is always written, even when empty.
    json out{{"type", type}, {"mime_type", b.mime_type}};
    put_optional(out, "url", b.url);
    put_optional(out, "base64", b.base64);
    put_optional(out, "id", b.id);
    put_extras(out, b.extras);
    return out;
}

template <typename Media>
Media media_from_json(const json& obj) {
    Media b;
    b.mime_type = member_or<std::string>(obj, "mime_type", "");
    b.url = optional_string(obj, "url");
    b.base64 = optional_string(obj, "base64");
    b.id = optional_string(obj, "id");
    b.extras = read_extras(obj);
    return b;
}

template <typename Call>
Call call_block_from_json(const json& obj) {
    Call b;
    b.id = member_or<std::string>(obj, "id", "");
    b.name = member_or<std::string>(obj, "name", "");
    auto it = obj.find("args");
    // args keeps whatever JSON type it has; a missing key becomes {}.
    b.args = it == obj.end() ? json::object() : *it;
    b.extras = read_extras(obj);
    return b;
}

}  // namespace

// ---- blocks -------------------------------------------------------------------

std::string content_blocks_text(const std::vector<ContentBlock>& blocks) {
    // Only TextBlock and PlainTextBlock contribute, joined with no separator; reasoning, media and
    // tool blocks add nothing.
    std::string out;
    for (const auto& b : blocks) {
        if (const auto* t = std::get_if<TextBlock>(&b)) out += t->text;
        else if (const auto* p = std::get_if<PlainTextBlock>(&b)) out += p->text;
    }
    return out;
}

json content_block_to_json(const ContentBlock& block) {
    return std::visit(
        Overloaded{
            [](const TextBlock& b) {
                json out{{"type", "text"}, {"text", b.text}};
                put_optional(out, "id", b.id);
                if (b.annotations) out["annotations"] = json(*b.annotations);
                put_extras(out, b.extras);
                return out;
            },
            [](const ImageBlock& b) { return media_to_json("image", b); },
            [](const AudioBlock& b) { return media_to_json("audio", b); },
            [](const VideoBlock& b) { return media_to_json("video", b); },
            [](const FileBlock& b) {
                json out{{"type", "file"}, {"mime_type", b.mime_type}};
                put_optional(out, "url", b.url);
                put_optional(out, "base64", b.base64);
                put_optional(out, "filename", b.filename);
                put_optional(out, "id", b.id);
                put_extras(out, b.extras);
                return out;
            },
            [](const PlainTextBlock& b) {
                json out{{"type", "text-plain"}, {"text", b.text}};
                put_optional(out, "mime_type", b.mime_type);
                put_extras(out, b.extras);
                return out;
            },
            [](const ReasoningBlock& b) {
                json out{{"type", "reasoning"}, {"thought", b.thought}};
                put_optional(out, "signature", b.signature);
                put_optional(out, "id", b.id);
                put_extras(out, b.extras);
                return out;
            },
            [](const ToolCallBlock& b) {
                json out{{"type", "tool_call"}, {"id", b.id}, {"name", b.name}, {"args", b.args}};
                put_extras(out, b.extras);
                return out;
            },
            [](const ToolCallChunkBlock& b) {
                json out{{"type", "tool_call_chunk"}};
                put_optional(out, "id", b.id);
                put_optional(out, "name", b.name);
                put_optional(out, "args", b.args);
                if (b.index) out["index"] = *b.index;
                put_extras(out, b.extras);
                return out;
            },
            [](const InvalidToolCallBlock& b) {
                json out{{"type", "invalid_tool_call"}, {"error", b.error}};
                put_optional(out, "id", b.id);
                put_optional(out, "name", b.name);
                put_optional(out, "args", b.args);
                put_extras(out, b.extras);
                return out;
            },
            [](const ServerToolCallBlock& b) {
                json out{{"type", "server_tool_call"}, {"id", b.id}, {"name", b.name}, {"args", b.args}};
                put_extras(out, b.extras);
                return out;
            },
            [](const ServerToolResultBlock& b) {
                json out{{"type", "server_tool_result"},
                         {"tool_call_id", b.tool_call_id},
                         {"output", b.output},
                         {"is_error", b.is_error}};
                put_extras(out, b.extras);
                return out;
            },
            [](const CitationBlock& b) {
                json out{{"type", "citation"}, {"source_ids", b.source_ids}};
                put_optional(out, "text", b.text);
                put_extras(out, b.extras);
                return out;
            },
            [](const NonStandardBlock& b) {
                // An object carrying "type" is written back unchanged, so an unknown block read by
                // content_block_from_json round-trips exactly, while any other value is wrapped
                // under "raw". Reading {"type":"non_standard","raw":5} gives a block holding that
                // whole object, which then writes back as it was.
                if (b.value.is_object() && b.value.contains("type")) return b.value;
                return json{{"type", "non_standard"}, {"raw", b.value}};
            },
        },
        block);
}

json content_blocks_to_json(const std::vector<ContentBlock>& blocks) {
    json out = json::array();
    for (const auto& b : blocks) out.push_back(content_block_to_json(b));
    return out;
}

ContentBlock content_block_from_json(const json& value) {
    // A bare value such as "hi" becomes NonStandardBlock and is later written as
    // {"type":"non_standard","raw":"hi"}.
    if (!value.is_object()) return NonStandardBlock{value};
    // A missing tag gives "non_standard", which matches no branch and ends as NonStandardBlock; a
    // non-string tag throws type_error.
    const std::string type = member_or<std::string>(value, "type", "non_standard");
    if (type == "text") {
        TextBlock b;
        b.text = member_or<std::string>(value, "text", "");
        b.id = optional_string(value, "id");
        // Annotations are kept only when they form an array; any other value leaves them unset.
        if (auto it = value.find("annotations"); it != value.end() && it->is_array())
            b.annotations = it->get<std::vector<json>>();
        b.extras = read_extras(value);
        return b;
    }
    if (type == "image") return media_from_json<ImageBlock>(value);
    if (type == "audio") return media_from_json<AudioBlock>(value);
    if (type == "video") return media_from_json<VideoBlock>(value);
    if (type == "file") {
        FileBlock b;
        b.mime_type = member_or<std::string>(value, "mime_type", "");
        b.url = optional_string(value, "url");
        b.base64 = optional_string(value, "base64");
        b.filename = optional_string(value, "filename");
        b.id = optional_string(value, "id");
        b.extras = read_extras(value);
        return b;
    }
    if (type == "text-plain") {
        PlainTextBlock b;
        b.text = member_or<std::string>(value, "text", "");
        b.mime_type = optional_string(value, "mime_type");
        b.extras = read_extras(value);
        return b;
    }
    if (type == "reasoning") {
        ReasoningBlock b;
        b.thought = member_or<std::string>(value, "thought", "");
        b.signature = optional_string(value, "signature");
        b.id = optional_string(value, "id");
        b.extras = read_extras(value);
        return b;
    }
    if (type == "tool_call") return call_block_from_json<ToolCallBlock>(value);
    if (type == "server_tool_call") return call_block_from_json<ServerToolCallBlock>(value);
    if (type == "tool_call_chunk") {
        ToolCallChunkBlock b;
        b.id = optional_string(value, "id");
        b.name = optional_string(value, "name");
        b.args = optional_string(value, "args");
        // The index is taken only from an integer, so 2 is kept and 2.0 or "2" is ignored.
        if (auto it = value.find("index"); it != value.end() && (it->is_number_integer()))
            b.index = it->get<std::int32_t>();
        b.extras = read_extras(value);
        return b;
    }
    if (type == "invalid_tool_call") {
        InvalidToolCallBlock b;
        b.id = optional_string(value, "id");
        b.name = optional_string(value, "name");
        b.args = optional_string(value, "args");
        b.error = member_or<std::string>(value, "error", "");
        b.extras = read_extras(value);
        return b;
    }
    if (type == "server_tool_result") {
        ServerToolResultBlock b;
        b.tool_call_id = member_or<std::string>(value, "tool_call_id", "");
        b.output = member_or<std::string>(value, "output", "");
        b.is_error = member_or<bool>(value, "is_error", false);
        b.extras = read_extras(value);
        return b;
    }
    if (type == "citation") {
        CitationBlock b;
        // Non-string entries are skipped, and a source_ids that is not an array leaves the list
        // empty.
        if (auto it = value.find("source_ids"); it != value.end() && it->is_array())
            for (const auto& s : *it)
                if (s.is_string()) b.source_ids.push_back(s.get<std::string>());
        b.text = optional_string(value, "text");
        b.extras = read_extras(value);
        return b;
    }
    return NonStandardBlock{value};
}

std::vector<ContentBlock> content_blocks_from_json(const json& value) {
    std::vector<ContentBlock> out;
    // Anything other than an array gives an empty list rather than an error.
    if (!value.is_array()) return out;
    out.reserve(value.size());
    for (const auto& el : value) out.push_back(content_block_from_json(el));
    return out;
}

// ---- tool calls and usage ---------------------------------------------------------

void ToolCall::merge(const ToolCall& part) {
    // The name is replaced only by a non-empty one, so fragments without a name keep it.
    if (!part.name.empty()) name = part.name;
    // Two string args are concatenated as streamed fragments arrive: "{\"a\"" then ":1}" give
    // "{\"a\":1}". Any other non-empty part replaces the args, and a null or empty part keeps
    // them.
    if (part.args.is_string() && args.is_string()) {
        args = args.get_ref<const std::string&>() + part.args.get_ref<const std::string&>();
    } else if (!is_empty_value(part.args)) {
        args = part.args;
    }
}

json tool_call_to_json(const ToolCall& call) {
    return json{{"id", call.id}, {"name", call.name}, {"args", call.args}};
}

ToolCall tool_call_from_json(const json& value) {
    // Error 302 matches the library's own type errors, so callers catching json::type_error handle
    // this case too.
    if (!value.is_object())
        throw json::type_error::create(302, "type must be object, but is " + std::string(value.type_name()), &value);
    ToolCall c;
    c.id = member_or<std::string>(value, "id", "");
    c.name = member_or<std::string>(value, "name", "");
    auto it = value.find("args");
    // args keeps any JSON type; a missing key gives {}.
    c.args = it == value.end() ? json::object() : *it;
    return c;
}

json normalise_tool_args(const json& args) {
    if (!args.is_string()) return args;
    const auto& text = args.get_ref<const std::string&>();
    // An empty string means no arguments and gives {}.
    if (text.empty()) return json::object();
    // Parsing runs without exceptions: text that is not JSON, such as "{oops", comes back as
    // {"_raw":"{oops"}, while "{\"a\":1}" gives {"a":1}.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return json{{"_raw", text}};
    return parsed;
}

json UsageMetadata::to_json() const {
    // Token counts are always written; the detail objects only when present.
    json out{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}, {"total_tokens", total_tokens}};
    if (input_token_details) out["input_token_details"] = *input_token_details;
    if (output_token_details) out["output_token_details"] = *output_token_details;
    return out;
}

UsageMetadata usage_metadata_from_json(const json& value) {
    if (!value.is_object())
        throw json::type_error::create(302, "type must be object, but is " + std::string(value.type_name()), &value);
    UsageMetadata u;
    u.input_tokens = member_or<std::int32_t>(value, "input_tokens", 0);
    u.output_tokens = member_or<std::int32_t>(value, "output_tokens", 0);
    u.total_tokens = member_or<std::int32_t>(value, "total_tokens", 0);
    // Detail values are copied in whatever JSON type they have.
    if (auto it = value.find("input_token_details"); it != value.end()) u.input_token_details = *it;
    if (auto it = value.find("output_token_details"); it != value.end()) u.output_token_details = *it;
    return u;
}

// ---- messages --------------------------------------------------------------------------

std::string BaseMessage::text() const { return content_blocks_text(content); }

void BaseMessage::set_text(const std::string& text) {
    content.clear();
    // Empty text leaves no block at all rather than an empty TextBlock.
    if (!text.empty()) content.emplace_back(TextBlock{text, std::nullopt, std::nullopt, json::object()});
}

json BaseMessage::base_json() const {
    json out{{"type", std::string(type_name())}};
    // Content takes three shapes: no blocks give "", a single TextBlock gives just its text as a
    // plain string, and anything else gives a block array.
    if (content.empty()) {
        out["content"] = "";
    } else if (content.size() == 1 && std::holds_alternative<TextBlock>(content.front())) {
        out["content"] = std::get<TextBlock>(content.front()).text;
    } else {
        out["content"] = content_blocks_to_json(content);
    }
    if (id) out["id"] = *id;
    if (name) out["name"] = *name;
    // Empty kwargs and metadata ({} or null) are left out.
    if (!is_empty_value(additional_kwargs)) out["additional_kwargs"] = additional_kwargs;
    if (!is_empty_value(response_metadata)) out["response_metadata"] = response_metadata;
    return out;
}

json BaseMessage::to_json() const { return base_json(); }

json AIMessage::to_json() const {
    json out = base_json();
    if (!tool_calls.empty()) {
        json calls = json::array();
        for (const auto& c : tool_calls) calls.push_back(tool_call_to_json(c));
        out["tool_calls"] = std::move(calls);
    }
    if (usage_metadata) out["usage_metadata"] = usage_metadata->to_json();
    return out;
}

json ToolMessage::to_json() const {
    json out = base_json();
    // tool_call_id is always written; status only when set.
    out["tool_call_id"] = tool_call_id;
    if (status) out["status"] = *status;
    return out;
}

json ChatMessage::to_json() const {
    json out = base_json();
    out["role"] = role;
    return out;
}

AIMessageChunk& AIMessageChunk::merge(const AIMessageChunk& other) {
    const std::string addition = other.text();
    // Joining goes through set_text, so when the other chunk has text, this chunk's content
    // becomes one TextBlock with the combined text; with no added text the content is untouched.
    if (!addition.empty()) set_text(text() + addition);
    for (const auto& call : other.tool_calls) {
        ToolCall* match = nullptr;
        // Calls with an empty id never match and are appended; a call whose id is already present
        // is merged into it by ToolCall::merge.
        if (!call.id.empty()) {
            for (auto& mine : tool_calls)
                if (mine.id == call.id) {
                    match = &mine;
                    break;
                }
        }
        if (match) match->merge(call);
        else tool_calls.push_back(call);
    }
    if (other.usage_metadata) {
        if (!usage_metadata) {
            usage_metadata = other.usage_metadata;
        } else {
            // 32-bit sums that wrap instead of overflowing.
            auto add = [](std::int32_t a, std::int32_t b) {
                // Adding as unsigned makes overflow wrap: 2147483647 + 1 gives -2147483648.
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
            };
            usage_metadata->input_tokens = add(usage_metadata->input_tokens, other.usage_metadata->input_tokens);
            usage_metadata->output_tokens = add(usage_metadata->output_tokens, other.usage_metadata->output_tokens);
            usage_metadata->total_tokens = add(usage_metadata->total_tokens, other.usage_metadata->total_tokens);
        }
    }
    // The first id seen is kept; ids from later chunks do not replace it.
    if (!id && other.id) id = other.id;
    return *this;
}

std::shared_ptr<BaseMessage> BaseMessage::from_json(const json& value) {
    if (!value.is_object()) throw std::invalid_argument("BaseMessage::from_json expects a JSON object");
    const std::string type = member_or<std::string>(value, "type", "");
    std::shared_ptr<BaseMessage> msg;
    // Two spellings are accepted for human and ai messages, "user" and "assistant" included.
    if (type == "system") {
        msg = std::make_shared<SystemMessage>();
    } else if (type == "human" || type == "user") {
        msg = std::make_shared<HumanMessage>();
    } else if (type == "ai" || type == "assistant") {
        msg = std::make_shared<AIMessage>();
    } else if (type == "tool") {
        // The subclass is built with empty content; content and the remaining fields are filled
        // below.
        msg = std::make_shared<ToolMessage>("", member_or<std::string>(value, "tool_call_id", ""));
    } else if (type == "function") {
        msg = std::make_shared<FunctionMessage>("", member_or<std::string>(value, "name", ""));
    } else if (type == "chat") {
        // A chat message with no role gets the role "chat".
        msg = std::make_shared<ChatMessage>("", member_or<std::string>(value, "role", "chat"));
    } else if (type == "remove") {
        msg = std::make_shared<RemoveMessage>(member_or<std::string>(value, "id", ""));
    } else {
        // Any other tag is rejected, including "" when type is missing.
        throw std::invalid_argument("Unknown message type: '" + type + "'");
    }
    if (type != "remove") {
        if (auto it = value.find("content"); it != value.end()) {
            // String content goes through set_text, so "" leaves no blocks; content that is
            // neither string nor array is ignored.
            if (it->is_string()) msg->set_text(it->get<std::string>());
            else if (it->is_array()) msg->content = content_blocks_from_json(*it);
        }
    }
    // id and name are set only from strings; otherwise the constructor's values stay.
    if (auto s = optional_string(value, "id")) msg->id = s;
    if (auto s = optional_string(value, "name")) msg->name = s;
    if (auto it = value.find("additional_kwargs"); it != value.end()) msg->additional_kwargs = *it;
    if (auto it = value.find("response_metadata"); it != value.end()) msg->response_metadata = *it;
    // The cast picks out AI messages, the only ones here that take tool_calls and usage_metadata.
    if (auto* ai = dynamic_cast<AIMessage*>(msg.get())) {
        // Each tool call must be an object, or tool_call_from_json throws type_error.
        if (auto it = value.find("tool_calls"); it != value.end() && it->is_array())
            for (const auto& el : *it) ai->tool_calls.push_back(tool_call_from_json(el));
        // usage_metadata must be an object, or usage_metadata_from_json throws.
        if (auto it = value.find("usage_metadata"); it != value.end())
            ai->usage_metadata = usage_metadata_from_json(*it);
    } else if (auto* tool = dynamic_cast<ToolMessage*>(msg.get())) {
        // status stays unset unless it is a string.
        tool->status = optional_string(value, "status");
    }
    return msg;
}

}  // namespace corvane
