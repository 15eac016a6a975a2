/*
 * Translates a Messages request body into a chat-completions request body. build_chat_request
 * parses the text, repairing invalid UTF-8 first. translate then walks the result: the system
 * prompt becomes a leading system message, translate_message rewrites each user and assistant
 * message, and tools, tool choice, sampling values, stop sequences and streaming are mapped onto
 * their chat-completions keys. Every exception raised while parsing or translating becomes a
 * RequestError value, so callers get either a complete JSON text or a failure kind.
 */
#include "model_access/openai_request.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "model_access/json_fields.hpp"
#include "base/text.hpp"

namespace vesko::providers::openai {

namespace {

using Json = nlohmann::ordered_json;

const Json& member(const Json& object, const char* key) { return json_member(object, key); }

// Lowers only the text's ASCII letters, so the prefix must already be lowercase; e.g. "ERROR:
// disk" matches "error", while "Err" is too short to match.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// A string is used as is. In an array, each block's string "text" is kept, empty ones skipped, and
// the pieces are joined by blank lines, so "a", "", "b" give "a\n\nb". Any other type gives an
// empty string, which suppresses the system message.
std::string content_text(const Json& system) {
    if (system.is_string()) return system.get<std::string>();
    if (!system.is_array()) return {};
    std::string out;
    bool first = true;
    for (const Json& block : system) {
        const Json& text = member(block, "text");
        if (!text.is_string()) continue;
        const auto& piece = text.get_ref<const std::string&>();
        if (piece.empty()) continue;
        if (!first) out += "\n\n";
        out += piece;
        first = false;
    }
    return out;
}

// Text blocks keep their text and image and document blocks become the fixed omission notices.
// Other block types and empty pieces are dropped, and the rest are joined by single newlines.
std::string tool_result_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return {};
    std::string out;
    bool first = true;
    for (const Json& block : content) {
        if (!block.is_object()) continue;
        const std::string type = string_or_empty(member(block, "type"));
        std::string piece;
        if (type == "text") {
            piece = string_or_empty(member(block, "text"));
        } else if (type == "image") {
            piece = kImageOmittedNotice;
        } else if (type == "document") {
            piece = kDocumentOmittedNotice;
        }
        if (piece.empty()) continue;
        if (!first) out += "\n";
        out += piece;
        first = false;
    }
    return out;
}

// Chat-completions tool messages carry no error flag: a failed tool's result
// is marked in its text so the model does not take it for a success.
std::string mark_tool_error(std::string text) {
    // Texts already starting "Error", "ERROR" or "error:" are not prefixed twice; an empty text
    // becomes just "Error".
    if (starts_with_ci(text, "error")) return text;
    if (text.empty()) return "Error";
    return "Error: " + text;
}

// One user message's output: tool messages to emit first, then a user message built from content,
// which is skipped when empty is set.
struct UserContent {
    std::vector<Json> tool_messages;
    Json content;  // string or array of parts; null at start
    bool empty = false;
};

// A string passes through unchanged. In an array, tool_result blocks are split out as separate
// "tool" messages keyed by tool_use_id, and text, image and document blocks become content parts;
// other block types are dropped.
UserContent convert_user_content(const Json& content) {
    UserContent out;
    if (content.is_string()) {
        out.content = content;
        out.empty = content.get_ref<const std::string&>().empty();
        return out;
    }
    if (!content.is_array()) {
        out.empty = true;
        return out;
    }
    Json parts = Json::array();
    for (const Json& block : content) {
        if (!block.is_object()) continue;
        const std::string type = string_or_empty(member(block, "type"));
        if (type == "tool_result") {
            std::string text = tool_result_text(member(block, "content"));
            const Json& is_error = member(block, "is_error");
            if (is_error.is_boolean() && is_error.get<bool>()) text = mark_tool_error(std::move(text));
            Json message = Json::object();
            message["role"] = "tool";
            message["tool_call_id"] = string_or_empty(member(block, "tool_use_id"));
            message["content"] = std::move(text);
            out.tool_messages.push_back(std::move(message));
        } else if (type == "text") {
            Json part = Json::object();
            part["type"] = "text";
            part["text"] = string_or_empty(member(block, "text"));
            parts.push_back(std::move(part));
        } else if (type == "image") {
            const Json& source = member(block, "source");
            // Images become data URLs, e.g. media type "image/png" gives "data:image/png;base64,"
            // followed by the data.
            std::string url = "data:" + string_or_empty(member(source, "media_type")) + ";base64," +
                              string_or_empty(member(source, "data"));
            Json image_url = Json::object();
            image_url["url"] = std::move(url);
            Json part = Json::object();
            part["type"] = "image_url";
            part["image_url"] = std::move(image_url);
            parts.push_back(std::move(part));
        } else if (type == "document") {
            // The endpoint cannot take the document; say so rather than drop
            // it silently, so the model can tell the user.
            Json part = Json::object();
            part["type"] = "text";
            part["text"] = kDocumentOmittedNotice;
            parts.push_back(std::move(part));
        }
    }
    // A lone text part collapses to a plain string. An empty result, including one empty string,
    // marks the message empty, so only its tool messages are emitted.
    if (parts.empty()) {
        out.empty = true;
    } else if (parts.size() == 1 && parts[0]["type"] == "text") {
        out.content = parts[0]["text"];
        out.empty = out.content.get_ref<const std::string&>().empty();
    } else {
        out.content = std::move(parts);
    }
    return out;
}

struct AssistantContent {
    std::string text;
    Json tool_calls = Json::array();
    bool has_tool_calls = false;
};

// Text blocks are concatenated without separators. tool_use blocks become function calls whose
// arguments are the input serialised as JSON text, or "{}" when the input is absent; other block
// types are dropped.
AssistantContent convert_assistant_content(const Json& content) {
    AssistantContent out;
    if (content.is_string()) {
        out.text = content.get<std::string>();
        return out;
    }
    if (!content.is_array()) return out;
    for (const Json& block : content) {
        if (!block.is_object()) continue;
        const std::string type = string_or_empty(member(block, "type"));
        if (type == "text") {
            const Json& text = member(block, "text");
            if (text.is_string()) out.text += text.get_ref<const std::string&>();
        } else if (type == "tool_use") {
            const Json& input = member(block, "input");
            Json function = Json::object();
            function["name"] = string_or_empty(member(block, "name"));
            // Strict serialisation: invalid UTF-8 raises and fails the translation.
            function["arguments"] = input.is_null() ? std::string("{}") : input.dump();
            Json call = Json::object();
            call["id"] = string_or_empty(member(block, "id"));
            call["type"] = "function";
            call["function"] = std::move(function);
            out.tool_calls.push_back(std::move(call));
            out.has_tool_calls = true;
        }
    }
    return out;
}

void translate_message(const Json& message, Json& messages) {
    const std::string role = string_or_empty(member(message, "role"));
    const Json& content = member(message, "content");
    if (role == "user") {
        UserContent user = convert_user_content(content);
        // Tool messages are pushed before the user's own message, so they directly follow the
        // assistant message that made the calls.
        for (Json& tool_message : user.tool_messages) messages.push_back(std::move(tool_message));
        if (!user.empty) {
            Json out = Json::object();
            out["role"] = "user";
            out["content"] = std::move(user.content);
            messages.push_back(std::move(out));
        }
    } else if (role == "assistant") {
        AssistantContent assistant = convert_assistant_content(content);
        Json out = Json::object();
        out["role"] = "assistant";
        bool wrote = false;
        if (!assistant.text.empty()) {
            out["content"] = std::move(assistant.text);
            wrote = true;
        }
        if (assistant.has_tool_calls) {
            out["tool_calls"] = std::move(assistant.tool_calls);
            wrote = true;
        }
        // A turn with neither text nor tool calls still gets an empty content string, so the
        // assistant message is kept.
        if (!wrote) out["content"] = "";
        messages.push_back(std::move(out));
    }
    // Any other role, "system" inside "messages" included, is dropped.
}

// Returns null for an absent or empty array so translate omits the key. A tool without
// input_schema gets an empty object schema.
Json map_tools(const Json& tools) {
    if (!tools.is_array() || tools.empty()) return nullptr;
    Json out = Json::array();
    for (const Json& tool : tools) {
        if (!tool.is_object()) continue;
        Json function = Json::object();
        function["name"] = string_or_empty(member(tool, "name"));
        const Json& description = member(tool, "description");
        if (description.is_string()) function["description"] = description;
        const Json& schema = member(tool, "input_schema");
        if (!schema.is_null()) {
            function["parameters"] = schema;
        } else {
            Json parameters = Json::object();
            parameters["type"] = "object";
            parameters["properties"] = Json::object();
            function["parameters"] = std::move(parameters);
        }
        Json entry = Json::object();
        entry["type"] = "function";
        entry["function"] = std::move(function);
        out.push_back(std::move(entry));
    }
    return out;
}

// "any" becomes "required" and "tool" names one function; a non-object or unknown type gives null,
// so the key is left out.
Json map_tool_choice(const Json& choice) {
    if (!choice.is_object()) return nullptr;
    const std::string type = string_or_empty(member(choice, "type"));
    if (type == "auto") return "auto";
    if (type == "none") return "none";
    if (type == "any") return "required";
    if (type == "tool") {
        Json function = Json::object();
        function["name"] = string_or_empty(member(choice, "name"));
        Json out = Json::object();
        out["type"] = "function";
        out["function"] = std::move(function);
        return out;
    }
    return nullptr;
}

std::string translate(const Json& in) {
    const std::string model = string_or_empty(member(in, "model"));
    std::int64_t requested = 0;
    // An absent max_tokens leaves 0, which cap_max_tokens turns into 4096.
    if (in.contains("max_tokens")) requested = number_as_int64(in["max_tokens"]);

    Json messages = Json::array();
    const std::string system = content_text(member(in, "system"));
    if (!system.empty()) {
        Json message = Json::object();
        message["role"] = "system";
        message["content"] = system;
        messages.push_back(std::move(message));
    }
    const Json& in_messages = member(in, "messages");
    if (in_messages.is_array()) {
        for (const Json& message : in_messages) {
            if (message.is_object()) translate_message(message, messages);
        }
    }

    Json out = Json::object();
    out["model"] = model;
    out["max_tokens"] = cap_max_tokens(requested, model);
    out["messages"] = std::move(messages);
    Json tools = map_tools(member(in, "tools"));
    if (!tools.is_null()) out["tools"] = std::move(tools);
    Json choice = map_tool_choice(member(in, "tool_choice"));
    if (!choice.is_null()) out["tool_choice"] = std::move(choice);
    for (const char* key : {"temperature", "top_p"}) {
        const Json& value = member(in, key);
        // Copied only when numeric and written as doubles, so a temperature of 1 becomes 1.0.
        if (value.is_number()) out[key] = value.get<double>();
    }
    const Json& stop = member(in, "stop_sequences");
    if (stop.is_array() && !stop.empty()) out["stop"] = stop;
    if (in.contains("stream")) {
        const Json& stream = in["stream"];
        // This throw surfaces as translation_failed; stream false adds neither stream key.
        if (!stream.is_boolean()) throw std::invalid_argument("openai: \"stream\" is not a boolean");
        if (stream.get<bool>()) {
            out["stream"] = true;
            Json options = Json::object();
            // include_usage asks for token usage in the stream, which the stream translator reads
            // from each chunk's usage object.
            options["include_usage"] = true;
            out["stream_options"] = std::move(options);
        }
    }
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The trailing return covers values outside the four enumerators, e.g. a value cast from another
// number.
const char* request_error_name(RequestError e) noexcept {
    switch (e) {
        case RequestError::empty_input: return "empty_input";
        case RequestError::invalid_json: return "invalid_json";
        case RequestError::translation_failed: return "translation_failed";
        case RequestError::parse_failed: return "parse_failed";
    }
    return "unknown";
}

// Families are tried in table order and the first prefix match wins, so "gpt-4o", "gpt-4-turbo",
// "gpt-4-1106" and "gpt-4.1" must precede "gpt-4". Examples: "GPT-4o-mini" with 20000 lowers to
// "gpt-4o-mini", matches "gpt-4o" and gives 16384; "gpt-4-0613" with 20000 gives 8192; "claude-x"
// with 100000 stays 100000; an unlisted model with 10000 gives 4096.
std::int64_t cap_max_tokens(std::int64_t requested, std::string_view model) {
    // Returns before the lookup, so claude models also get 4096 here.
    if (requested <= 0) return 4096;
    struct Family {
        std::string_view prefix;
        std::int64_t cap;  // 0: no cap
    };
    static constexpr Family kFamilies[] = {
        {"claude", 0},          {"gpt-4o", 16384},     {"chatgpt-4o", 16384},
        {"gpt-4-turbo", 4096},  {"gpt-4-1106", 4096},  {"gpt-4.1", 32768},
        {"gpt-4", 8192},        {"gpt-5", 32768},      {"o1", 32768},
        {"o3", 32768},          {"o4", 32768},         {"deepseek", 8192},
        {"gemini", 8192},       {"llama", 8192},       {"qwen", 8192},
    };
    const std::string name = vesko::text::ascii_lower(model);
    std::int64_t cap = 4096;
    for (const Family& family : kFamilies) {
        if (name.rfind(family.prefix, 0) == 0) {
            cap = family.cap;
            break;
        }
    }
    if (cap == 0) return requested;
    return std::min(requested, cap);
}

Expected<std::string, RequestError> build_chat_request(std::string_view messages_request) {
    if (messages_request.empty()) return unexpected(RequestError::empty_input);
    Json in;
    try {
        // Valid text is parsed directly; otherwise a sanitised copy is parsed, so stray bad bytes
        // do not become invalid_json.
        if (text::is_valid_utf8(messages_request)) {
            in = Json::parse(messages_request);
        } else {
            in = Json::parse(text::sanitize_utf8(messages_request).text);
        }
    } catch (const Json::parse_error&) {
        return unexpected(RequestError::invalid_json);
    } catch (...) {
        // Any other exception raised while sanitising or parsing becomes parse_failed.
        return unexpected(RequestError::parse_failed);
    }
    if (!in.is_object()) return unexpected(RequestError::invalid_json);
    try {
        // Exceptions from malformed fields, such as a non-boolean stream, all become
        // translation_failed.
        return translate(in);
    } catch (...) {
        return unexpected(RequestError::translation_failed);
    }
}

}  // namespace vesko::providers::openai
