/*
 * Implements the Anthropic chat model: it turns framework messages and the bound tools into a
 * Messages API request body, posts it through the model's HTTP client, and converts the answer
 * into an AIMessage. agenerate and astream_messages both call build_body and then build_request,
 * and per-call config values override the instance fields. For streaming, one AnthropicStreamState
 * is created per call and shared by the event decoder and the end-of-stream check. As each
 * Server-Sent Event is decoded, that state records the message id, token counts and the content
 * blocks by index, and the resulting chunks go to run_chat_stream. with_tools works on a copy, so
 * the original model keeps its tools.
 */
#include "corvane/chat_anthropic.hpp"

#include <stdexcept>

#include "base/text.hpp"
#include "corvane/chat_stream.hpp"
#include "corvane/http/curl_client.hpp"

namespace corvane {

namespace {

using vesko::text::string_member;

// Returns fallback when the key is absent or its value is not a JSON number. For example,
// {"index":"2"} yields fallback because a string is not a number.
std::int32_t member_int(const json& obj, const char* key, std::int32_t fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<std::int32_t>() : fallback;
}

// Events without an index are filed under block 0.
std::int32_t event_index(const json& obj) { return member_int(obj, "index", 0); }

// Builds a chunk holding one tool call with the block's id and name. One tool block yields several
// of these: an empty object at its start, one JSON string per argument fragment, and the parsed
// arguments at its stop.
AIMessageChunk tool_chunk(const AnthropicBlockState& block, json args) {
    AIMessageChunk chunk;
    chunk.tool_calls.push_back(ToolCall{block.id, block.name, std::move(args)});
    return chunk;
}

// The Messages API takes tool input as an object: arguments a stream left as
// JSON text are parsed, anything else that is no object becomes {}.
json tool_input(const json& args) {
    json input = normalise_tool_args(args);
    return input.is_object() ? input : json::object();
}

}  // namespace

ChatAnthropic::ChatAnthropic(ChatAnthropicConfig config, http::HttpClientPtr client)
    : model(std::move(config.model)),
      api_key(std::move(config.api_key)),
      base_url(std::move(config.base_url)),
      anthropic_version(std::move(config.anthropic_version)),
      max_tokens(config.max_tokens),
      temperature(config.temperature),
      top_p(config.top_p),
      top_k(config.top_k),
      stop_sequences(std::move(config.stop_sequences)),
      timeout_ms(config.timeout_ms),
      http_client(client ? std::move(client) : std::make_shared<http::CurlHttpClient>()) {
    // Only emptiness is checked, and it happens after every member is initialised, including the
    // default client.
    if (api_key.empty()) throw std::invalid_argument("ChatAnthropic: api_key is required (set ANTHROPIC_API_KEY)");
}

// Replaces the whole tool list rather than adding to it, and changes this shared instance.
// with_tools is the variant that leaves the original untouched.
ChatAnthropic& ChatAnthropic::bind_tools(ToolList new_tools) {
    tools = std::move(new_tools);
    return *this;
}

std::shared_ptr<BaseChatModel> ChatAnthropic::with_tools(const ToolList& new_tools) const {
    // The implicit copy shares the http_client object, because only the shared_ptr is copied.
    auto copy = std::make_shared<ChatAnthropic>(*this);
    copy->bind_tools(new_tools);
    return copy;
}

// Uses the instance model, not a per-call "model" override. For example, model "x" gives
// "anthropic/x".
std::string ChatAnthropic::model_id() const { return "anthropic/" + model; }

namespace detail {

// System messages are pulled out of the list into one top-level system string. Other messages
// become role entries in their original order.
AnthropicMessages to_anthropic_messages(const MessageList& messages) {
    AnthropicMessages out;
    for (const auto& m : messages) {
        if (!m) continue;
        switch (m->type()) {
            case MessageType::system:
                // A newline goes only between system texts: "A" followed by "B" gives "A\nB".
                if (!out.system.empty()) out.system += "\n";
                out.system += m->text();
                break;
            case MessageType::human:
                out.messages.push_back(json{{"role", "user"}, {"content", m->text()}});
                break;
            case MessageType::ai: {
                json content = json::array();
                const std::string text = m->text();
                // Empty text is left out, so an assistant turn that only calls tools carries just
                // tool_use blocks.
                if (!text.empty()) content.push_back(json{{"type", "text"}, {"text", text}});
                // A message typed ai that is not an AIMessage contributes its text only.
                if (const auto* ai = dynamic_cast<const AIMessage*>(m.get()))
                    for (const auto& call : ai->tool_calls)
                        content.push_back(json{{"type", "tool_use"},
                                               {"id", call.id},
                                               {"name", call.name},
                                               {"input", tool_input(call.args)}});
                // A turn with neither text nor tool calls still gets one empty text block, so
                // content is never an empty array.
                if (content.empty()) content.push_back(json{{"type", "text"}, {"text", ""}});
                out.messages.push_back(json{{"role", "assistant"}, {"content", std::move(content)}});
                break;
            }
            case MessageType::tool: {
                const auto* tool = dynamic_cast<const ToolMessage*>(m.get());
                // A message typed tool that is not a ToolMessage is dropped.
                if (!tool) break;
                json block{{"type", "tool_result"}, {"tool_use_id", tool->tool_call_id}, {"content", tool->text()}};
                // Only a status of exactly "error" sets is_error.
                if (tool->status && *tool->status == "error") block["is_error"] = true;
                // Consecutive tool results are merged into one user turn. For example, two
                // ToolMessages after an assistant turn with two tool_use blocks become a single
                // user message holding two tool_result blocks.
                bool merged = false;
                if (!out.messages.empty()) {
                    json& last = out.messages.back();
                    auto content = last.find("content");
                    // A user turn built from a human message has string content, so is_array fails
                    // and tool results never merge into it. Only the first block of the previous
                    // turn is inspected.
                    if (last.value("role", "") == "user" && content != last.end() && content->is_array() &&
                        !content->empty() && content->front().is_object() &&
                        content->front().value("type", "") == "tool_result") {
                        content->push_back(std::move(block));
                        merged = true;
                    }
                }
                if (!merged) out.messages.push_back(json{{"role", "user"}, {"content", json::array({block})}});
                break;
            }
            default:
                break;  // function, chat and remove messages have no Messages form
        }
    }
    return out;
}

json to_anthropic_tool(const BaseTool& tool) {
    // args_schema is passed through unchanged as input_schema.
    return json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.args_schema}};
}

// Parses a one-shot reply. Text blocks are concatenated and tool_use blocks become tool calls;
// block types that are not recognised are skipped.
std::shared_ptr<AIMessage> parse_anthropic_response(const json& reply) {
    auto msg = std::make_shared<AIMessage>();
    if (auto it = reply.find("id"); it != reply.end() && it->is_string()) msg->id = it->get<std::string>();
    std::string text;
    if (auto it = reply.find("content"); it != reply.end() && it->is_array()) {
        for (const auto& block : *it) {
            const std::string type = block.value("type", "");
            if (type == "text") {
                // Concatenated with no separator.
                text += block.value("text", "");
            } else if (type == "tool_use") {
                ToolCall call;
                call.id = block.value("id", "");
                call.name = block.value("name", "");
                auto input = block.find("input");
                // Input is kept as given even when it is not an object; it becomes {} only when it
                // is absent.
                call.args = input == block.end() ? json::object() : *input;
                msg->tool_calls.push_back(std::move(call));
            }
        }
    }
    msg->set_text(text);
    if (auto it = reply.find("usage"); it != reply.end() && it->is_object()) {
        UsageMetadata u;
        u.input_tokens = it->value("input_tokens", 0);
        u.output_tokens = it->value("output_tokens", 0);
        // The total is computed here as the sum of the two counts, not read from the reply.
        u.total_tokens = u.input_tokens + u.output_tokens;
        msg->usage_metadata = u;
    }
    return msg;
}

// Decodes one stream event, updating state, and returns the chunk to emit, or nullopt when the
// event yields none.
std::optional<AIMessageChunk> handle_anthropic_event(const http::SseEvent& event, AnthropicStreamState& state) {
    if (event.data.empty()) return std::nullopt;
    // A byte that is not UTF-8 inside the event text is repaired, not a reason
    // to drop the event with its text.
    json data = vesko::text::parse_json_lenient(event.data);
    // Unparseable or non-object events are ignored.
    if (data.is_discarded() || !data.is_object()) return std::nullopt;
    const std::string type = string_member(data, "type");

    if (type == "message_start") {
        // started is set before message is validated, so even a malformed message_start arms the
        // end-of-stream check.
        state.started = true;
        auto msg = data.find("message");
        if (msg == data.end() || !msg->is_object()) return std::nullopt;
        if (auto id = msg->find("id"); id != msg->end() && id->is_string()) state.message_id = id->get<std::string>();
        if (auto usage = msg->find("usage"); usage != msg->end() && usage->is_object())
            state.input_tokens = member_int(*usage, "input_tokens", 0);
        return std::nullopt;
    }
    if (type == "content_block_start") {
        auto block = data.find("content_block");
        if (block == data.end() || !block->is_object()) return std::nullopt;
        // operator[] creates an entry for every block, text or tool, so the later delta and stop
        // events can find it.
        auto& entry = state.blocks[event_index(data)];
        if (string_member(*block, "type") != "tool_use") return std::nullopt;
        entry.is_tool = true;
        entry.id = string_member(*block, "id");
        entry.name = string_member(*block, "name");
        // The start chunk carries empty-object arguments.
        return tool_chunk(entry, json::object());
    }
    if (type == "content_block_delta") {
        auto delta = data.find("delta");
        if (delta == data.end() || !delta->is_object()) return std::nullopt;
        const std::string delta_type = string_member(*delta, "type");
        if (delta_type == "text_delta") {
            AIMessageChunk chunk;
            // Text deltas ignore the block index and the stream state.
            chunk.set_text(string_member(*delta, "text"));
            return chunk;
        }
        if (delta_type == "input_json_delta") {
            auto it = state.blocks.find(event_index(data));
            // Argument fragments for an unknown block or a non-tool block are dropped.
            if (it == state.blocks.end() || !it->second.is_tool) return std::nullopt;
            const std::string fragment = string_member(*delta, "partial_json");
            it->second.partial_json += fragment;
            // Each fragment is emitted as a JSON string and also appended to the block's text. For
            // example, the fragments {"a": and 1} accumulate to {"a":1}.
            return tool_chunk(it->second, json(fragment));
        }
        return std::nullopt;
    }
    if (type == "content_block_stop") {
        auto it = state.blocks.find(event_index(data));
        // A tool block that received no fragments emits nothing at its stop.
        if (it == state.blocks.end() || !it->second.is_tool || it->second.partial_json.empty()) return std::nullopt;
        // This is a non-throwing parse: accumulated text that does not parse yields no chunk
        // rather than an exception.
        json args = json::parse(it->second.partial_json, nullptr, false);
        if (args.is_discarded()) return std::nullopt;
        return tool_chunk(it->second, std::move(args));
    }
    if (type == "message_delta") {
        // Reaching message_delta already counts as the end, so a stream cut between message_delta
        // and message_stop is accepted.
        state.ended = true;
        if (auto usage = data.find("usage"); usage != data.end() && usage->is_object())
            state.output_tokens = member_int(*usage, "output_tokens", state.output_tokens);
        return std::nullopt;
    }
    // The closing chunk carries the id and the usage. For example, 12 input and 30 output tokens
    // give a total of 42.
    if (type == "message_stop") {
        state.ended = true;
        AIMessageChunk chunk;
        chunk.id = state.message_id;
        UsageMetadata u;
        u.input_tokens = state.input_tokens;
        u.output_tokens = state.output_tokens;
        u.total_tokens = state.input_tokens + state.output_tokens;
        chunk.usage_metadata = u;
        return chunk;
    }
    if (type == "error") {
        // An error in the middle of a stream (overloaded, for one) ends the
        // call as a failure; the partial reply is never reported as a success.
        std::string kind = "error", message;
        if (auto err = data.find("error"); err != data.end() && err->is_object()) {
            if (auto t = string_member(*err, "type"); !t.empty()) kind = t;
            message = string_member(*err, "message");
        }
        throw CorvaneException("ChatAnthropic: stream error: " + kind + (message.empty() ? "" : ": " + message));
    }
    // Any other event type yields nothing.
    return std::nullopt;
}

}  // namespace detail

json ChatAnthropic::build_body(const MessageList& messages, const RunnableConfig& config, bool stream) const {
    auto converted = detail::to_anthropic_messages(messages);
    // Each setting prefers the value in config and otherwise falls back to the instance field.
    const std::string use_model = detail::config_string(config, "model").value_or(model);
    const std::int32_t use_max_tokens = detail::config_int(config, "max_tokens").value_or(max_tokens);
    const auto use_temperature = detail::config_number(config, "temperature", temperature);
    const auto use_top_p = detail::config_number(config, "top_p", top_p);
    const auto config_top_k = detail::config_int(config, "top_k");
    // Both values are optional, so top_k is omitted when neither the config nor the instance sets
    // it.
    const auto use_top_k = config_top_k ? config_top_k : top_k;
    const auto use_stop = detail::config_strings(config, "stop_sequences").value_or(stop_sequences);

    // model, max_tokens and messages are always sent; the other fields appear only when set or
    // non-empty.
    json body{{"model", use_model}, {"max_tokens", use_max_tokens}, {"messages", std::move(converted.messages)}};
    if (!converted.system.empty()) body["system"] = converted.system;
    if (use_temperature) body["temperature"] = *use_temperature;
    if (use_top_p) body["top_p"] = *use_top_p;
    if (use_top_k) body["top_k"] = *use_top_k;
    if (!use_stop.empty()) body["stop_sequences"] = use_stop;
    if (!tools.empty()) {
        json list = json::array();
        for (const auto& t : tools)
            if (t) list.push_back(detail::to_anthropic_tool(*t));
        body["tools"] = std::move(list);
    }
    if (stream) body["stream"] = true;
    return body;
}

http::HttpRequest ChatAnthropic::build_request(std::string body, bool stream) const {
    http::HttpRequest req;
    req.method = "POST";
    // base_url is concatenated as given, so a trailing slash produces "//v1/messages".
    req.url = base_url + "/v1/messages";
    req.headers = {{"x-api-key", api_key},
                   {"anthropic-version", anthropic_version},
                   {"content-type", "application/json"}};
    if (stream) req.headers["accept"] = "text/event-stream";
    req.body = std::move(body);
    req.timeout = timeout_ms;
    return req;
}

Awaitable<MessagePtr> ChatAnthropic::agenerate(MessageList messages, RunnableConfig config) const {
    http::HttpRequest request = build_request(detail::dump_body(build_body(messages, config, false)), false);
    auto exchange = http_client->send_async(request);
    http::HttpResponse response = co_await std::move(exchange);
    // Any status of 400 or above throws with the raw body. Lower statuses go on to be parsed.
    if (response.status > 399) throw http::HttpError(response.status, response.body);
    // Repaired first: one byte that is not UTF-8 does not fail the reply.
    json reply = json::parse(vesko::text::sanitize_utf8(response.body).text);
    MessagePtr message = detail::parse_anthropic_response(reply);
    co_return message;
}

Awaitable<void> ChatAnthropic::astream_messages(MessageList messages, ChunkHandler on_chunk,
                                                RunnableConfig config) const {
    // Only the start callback fires here. The callbacks and the run id are then handed to
    // run_chat_stream.
    auto callbacks = CallbackManager::from_config(config);
    std::string run_id = generate_run_id();
    callbacks.on_chat_model_start(json{{"name", model_id()}}, messages, run_id);
    http::HttpRequest request = build_request(detail::dump_body(build_body(messages, config, true)), true);
    // State is made per call and shared by both lambdas, so concurrent streams on one model never
    // mix blocks or token counts.
    auto state = std::make_shared<AnthropicStreamState>();
    detail::EventDecoder decode = [state](const http::SseEvent& event) {
        return detail::handle_anthropic_event(event, *state);
    };
    // A stream that began a message and stopped before its closing events was
    // cut short (a gateway ending the body early): its text may stop mid-word
    // and a tool call's arguments mid-object, so it never passes for a reply.
    detail::StreamEnd at_end = [state] {
        // A stream that never delivered message_start passes this check.
        if (state->started && !state->ended) {
            throw CorvaneException("ChatAnthropic: the stream ended before the reply was complete");
        }
    };
    auto streamed = detail::run_chat_stream("ChatAnthropic", http_client, std::move(request), std::move(decode),
                                            std::move(on_chunk), std::move(callbacks), std::move(run_id),
                                            std::move(at_end));
    co_await std::move(streamed);
}

}  // namespace corvane
