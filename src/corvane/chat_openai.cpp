/*
 * Implements the OpenAI chat-completions model. It converts messages and tools into a request
 * body, posts it to base_url + "/chat/completions", and hands the one-shot response to
 * finalise_openai_response. When streaming, each Server-Sent Event is decoded into a chunk. A
 * per-call map from tool-call index to id lets later argument fragments carry the id that only the
 * first fragment sent. A per-call OpenAIStreamEnd records whether the reply began and whether it
 * finished, and the end check reads it to reject a reply that was cut short.
 */
#include "corvane/chat_openai.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/text.hpp"
#include "corvane/chat_stream.hpp"
#include "corvane/http/curl_client.hpp"
#include "corvane/openai_decode.hpp"

namespace corvane {

ChatOpenAI::ChatOpenAI(ChatOpenAIConfig config, http::HttpClientPtr client)
    : model(std::move(config.model)),
      api_key(std::move(config.api_key)),
      base_url(std::move(config.base_url)),
      organization(std::move(config.organization)),
      max_tokens(config.max_tokens),
      temperature(config.temperature),
      top_p(config.top_p),
      stop(std::move(config.stop)),
      timeout_ms(config.timeout_ms),
      stream_usage(config.stream_usage),
      http_client(client ? std::move(client) : std::make_shared<http::CurlHttpClient>()) {
    // Only emptiness is checked, after every member is initialised.
    if (api_key.empty()) throw std::invalid_argument("ChatOpenAI: api_key is required (set OPENAI_API_KEY)");
}

// Replaces the tool list on this instance; with_tools leaves the original untouched.
ChatOpenAI& ChatOpenAI::bind_tools(ToolList new_tools) {
    tools = std::move(new_tools);
    return *this;
}

std::shared_ptr<BaseChatModel> ChatOpenAI::with_tools(const ToolList& new_tools) const {
    auto copy = std::make_shared<ChatOpenAI>(*this);
    copy->bind_tools(new_tools);
    return copy;
}

// For example, model "gpt" gives "openai/gpt".
std::string ChatOpenAI::model_id() const { return "openai/" + model; }

namespace detail {

// Every message type except remove maps to one entry, in input order.
json to_openai_messages(const MessageList& messages) {
    json out = json::array();
    for (const auto& m : messages) {
        if (!m) continue;
        switch (m->type()) {
            case MessageType::system: out.push_back(json{{"role", "system"}, {"content", m->text()}}); break;
            case MessageType::human: out.push_back(json{{"role", "user"}, {"content", m->text()}}); break;
            case MessageType::ai: {
                json entry{{"role", "assistant"}, {"content", m->text()}};
                const auto* ai = dynamic_cast<const AIMessage*>(m.get());
                if (ai && !ai->tool_calls.empty()) {
                    json calls = json::array();
                    for (const auto& call : ai->tool_calls) {
                        // Arguments still held as JSON text go out as that
                        // text, never encoded a second time.
                        std::string arguments =
                            call.args.is_string() ? call.args.get<std::string>() : dump_body(call.args);
                        // Empty argument text, or an args value that dumps to nothing, is sent as
                        // "{}".
                        if (arguments.empty()) arguments = "{}";
                        calls.push_back(json{{"id", call.id},
                                             {"type", "function"},
                                             {"function", {{"name", call.name}, {"arguments", arguments}}}});
                    }
                    entry["tool_calls"] = std::move(calls);
                }
                out.push_back(std::move(entry));
                break;
            }
            case MessageType::tool: {
                const auto* tool = dynamic_cast<const ToolMessage*>(m.get());
                json entry{{"role", "tool"}, {"content", m->text()}};
                // A message typed tool that is not a ToolMessage is still sent, with an empty
                // tool_call_id.
                entry["tool_call_id"] = tool ? tool->tool_call_id : std::string();
                out.push_back(std::move(entry));
                break;
            }
            case MessageType::function: {
                json entry{{"role", "function"}, {"content", m->text()}};
                // name is sent only when the message has one.
                if (m->name) entry["name"] = *m->name;
                out.push_back(std::move(entry));
                break;
            }
            case MessageType::chat: {
                // A chat message travels under its own role.
                const auto* chat = dynamic_cast<const ChatMessage*>(m.get());
                // Falls back to the role "chat" when the object is not a ChatMessage.
                out.push_back(json{{"role", chat ? chat->role : std::string("chat")}, {"content", m->text()}});
                break;
            }
            case MessageType::remove:
                break;  // an instruction to the message store, never sent
        }
    }
    return out;
}

json to_openai_tool(const BaseTool& tool) {
    return json{{"type", "function"},
                {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.args_schema}}}};
}

// Decodes one stream event. ids and end belong to the calling stream, and end may be null when no
// end tracking is wanted.
std::optional<AIMessageChunk> handle_openai_event(const http::SseEvent& event, std::map<std::int32_t, std::string>& ids,
                                                  OpenAIStreamEnd* end) {
    if (end != nullptr && event.data == "[DONE]") end->ended = true;
    // "[DONE]" marks the end but produces no chunk.
    if (event.data.empty() || event.data == "[DONE]") return std::nullopt;
    // A byte that is not UTF-8 inside the event text is repaired, not a reason
    // to drop the event with its text.
    json data = vesko::text::parse_json_lenient(event.data);
    if (data.is_discarded() || !data.is_object()) return std::nullopt;

    if (auto err = data.find("error"); err != data.end() && err->is_object()) {
        // An error in the middle of a stream fails the call, never a partial success.
        std::string kind = err->value("type", std::string("error"));
        std::string message = err->value("message", std::string());
        throw CorvaneException("ChatOpenAI: stream error: " + kind + (message.empty() ? "" : ": " + message));
    }

    auto choices = data.find("choices");
    // no_choices is true when choices is absent, null or an empty array. A non-array choices value
    // that is not null counts as present, so its usage is skipped.
    const bool no_choices = choices == data.end() || choices->is_null() || (choices->is_array() && choices->empty());
    if (auto usage = data.find("usage"); usage != data.end() && usage->is_object() && no_choices) {
        AIMessageChunk chunk;
        UsageMetadata u;
        u.input_tokens = usage->value("prompt_tokens", 0);
        u.output_tokens = usage->value("completion_tokens", 0);
        // Prefers the reply's total_tokens and otherwise uses the sum, for example 10 + 5 = 15.
        u.total_tokens = usage->value("total_tokens", u.input_tokens + u.output_tokens);
        chunk.usage_metadata = u;
        return chunk;
    }
    if (choices == data.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const json& first = choices->front();
    if (!first.is_object()) return std::nullopt;
    if (end != nullptr) {
        // Any string finish_reason marks the end, even when the delta below is missing.
        if (auto finish = first.find("finish_reason"); finish != first.end() && finish->is_string()) end->ended = true;
    }
    auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return std::nullopt;
    // The reply counts as started only once a choice has a delta object.
    if (end != nullptr) end->started = true;

    AIMessageChunk chunk;
    if (auto content = delta->find("content"); content != delta->end() && content->is_string())
        chunk.set_text(content->get<std::string>());
    if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
        for (const auto& el : *calls) {
            // A tool call without an index is filed under index 0.
            const std::int32_t index = el.value("index", 0);
            // The id is remembered per index. For example, a fragment with id "c1" at index 0
            // followed by one with no id at index 0 gives both calls the id "c1".
            if (auto id = el.find("id"); id != el.end() && id->is_string()) ids[index] = id->get<std::string>();
            ToolCall call;
            if (auto it = ids.find(index); it != ids.end()) call.id = it->second;
            if (auto fn = el.find("function"); fn != el.end() && fn->is_object()) {
                if (auto n = fn->find("name"); n != fn->end() && n->is_string()) call.name = n->get<std::string>();
                // Arguments stay as a JSON text fragment, to be joined and parsed downstream.
                if (auto a = fn->find("arguments"); a != fn->end() && a->is_string()) call.args = *a;
            }
            chunk.tool_calls.push_back(std::move(call));
        }
    }
    // A delta carrying neither text nor tool calls, such as one with only a role, yields no chunk.
    if (chunk.text().empty() && chunk.tool_calls.empty()) return std::nullopt;
    return chunk;
}

}  // namespace detail

json ChatOpenAI::build_body(const MessageList& messages, const RunnableConfig& config, bool stream) const {
    const std::string use_model = detail::config_string(config, "model").value_or(model);
    const auto config_max = detail::config_int(config, "max_tokens");
    // max_tokens is optional here, so it is omitted when neither the config nor the instance sets
    // it.
    const auto use_max_tokens = config_max ? config_max : max_tokens;
    const auto use_temperature = detail::config_number(config, "temperature", temperature);
    const auto use_top_p = detail::config_number(config, "top_p", top_p);
    const auto use_stop = detail::config_strings(config, "stop").value_or(stop);

    json body{{"model", use_model}, {"messages", detail::to_openai_messages(messages)}};
    if (use_max_tokens) body["max_tokens"] = *use_max_tokens;
    if (use_temperature) body["temperature"] = *use_temperature;
    if (use_top_p) body["top_p"] = *use_top_p;
    if (!use_stop.empty()) body["stop"] = use_stop;
    if (!tools.empty()) {
        json list = json::array();
        for (const auto& t : tools)
            if (t) list.push_back(detail::to_openai_tool(*t));
        body["tools"] = std::move(list);
    }
    if (stream) {
        body["stream"] = true;
        // Usage chunks are requested only when stream_usage is set.
        if (stream_usage) body["stream_options"] = json{{"include_usage", true}};
    }
    return body;
}

http::HttpRequest ChatOpenAI::build_request(std::string body, bool stream) const {
    http::HttpRequest req;
    req.method = "POST";
    req.url = base_url + "/chat/completions";
    req.headers = {{"authorization", "Bearer " + api_key}, {"content-type", "application/json"}};
    // The organization header is sent only when organization is set.
    if (organization) req.headers["openai-organization"] = *organization;
    if (stream) req.headers["accept"] = "text/event-stream";
    req.body = std::move(body);
    req.timeout = timeout_ms;
    return req;
}

Awaitable<MessagePtr> ChatOpenAI::agenerate(MessageList messages, RunnableConfig config) const {
    http::HttpRequest request = build_request(detail::dump_body(build_body(messages, config, false)), false);
    auto exchange = http_client->send_async(request);
    http::HttpResponse response = co_await std::move(exchange);
    // Status checking and parsing are delegated to finalise_openai_response.
    MessagePtr message = detail::finalise_openai_response(std::move(response));
    co_return message;
}

Awaitable<void> ChatOpenAI::astream_messages(MessageList messages, ChunkHandler on_chunk, RunnableConfig config) const {
    auto callbacks = CallbackManager::from_config(config);
    std::string run_id = generate_run_id();
    callbacks.on_chat_model_start(json{{"name", model_id()}}, messages, run_id);
    std::string body = detail::dump_body(build_body(messages, config, true));
    // When CORVANE_HTTP_DEBUG is set and non-empty, the full request body is written to stderr.
    if (const char* debug = std::getenv("CORVANE_HTTP_DEBUG"); debug && *debug)
        std::fprintf(stderr, "[corvane:debug] OpenAI astream_messages body=%s\n", body.c_str());
    http::HttpRequest request = build_request(std::move(body), true);
    // Both are made per call and shared by the decoder and the end check, so concurrent streams
    // never share tool ids.
    auto ids = std::make_shared<std::map<std::int32_t, std::string>>();
    auto end = std::make_shared<detail::OpenAIStreamEnd>();
    detail::EventDecoder decode = [ids, end](const http::SseEvent& event) {
        return detail::handle_openai_event(event, *ids, end.get());
    };
    // A stream whose reply began and that ended with neither a finish reason
    // nor "[DONE]" was cut short: it never passes for a whole reply.
    detail::StreamEnd at_end = [end] {
        // A stream that never produced a delta passes this check.
        if (end->started && !end->ended) {
            throw CorvaneException("ChatOpenAI: the stream ended before the reply was complete");
        }
    };
    auto streamed = detail::run_chat_stream("ChatOpenAI", http_client, std::move(request), std::move(decode),
                                            std::move(on_chunk), std::move(callbacks), std::move(run_id),
                                            std::move(at_end));
    co_await std::move(streamed);
}

}  // namespace corvane
