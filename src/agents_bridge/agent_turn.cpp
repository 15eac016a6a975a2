/*
 * Runs one turn of a compiled agent graph and gathers its reply, token counts, step count and
 * conversation. run_agent_turn seeds the graph's messages from the checkpointed thread, else from
 * a prior Messages-format conversation, else with the prompt alone. It then runs ainvoke on the
 * async runtime and blocks until it ends. During the run, EventSink callbacks pass live events
 * through a shared TurnEvents, which notes what has already reached the caller. Afterwards the
 * messages the turn added are replayed as events for whatever was not streamed live. Helper
 * functions convert between the graph's message JSON and Messages-format text so a thread can
 * continue without a checkpoint.
 */
#include "agents_bridge/agent_turn.hpp"

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents_bridge/query_chat_model.hpp"
#include "base/text.hpp"
#include "corvane/messages.hpp"
#include "corvane/tools.hpp"
#include "platform/async_runtime.hpp"
#include "trellis/compiled_graph.hpp"

namespace vesko::agents_bridge {
namespace {

using nlohmann::json;

// Compact, non-ASCII unescaped, never throwing on bad UTF-8 (replaced).
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The thread's messages as Messages-format JSON text; empty when one of
// them cannot be read back.
std::string conversation_text(const json& messages) {
    // All or nothing: one message that fails from_json makes the whole result empty rather than
    // partial.
    corvane::MessageList list;
    try {
        for (const json& message : messages) list.push_back(corvane::BaseMessage::from_json(message));
    } catch (const std::exception&) {
        return {};
    }
    return vesko::text::safe_json_dump(messages_conversation(list, nullptr));
}

// The text of a Messages-format content value: a string, or its text blocks
// joined.
std::string blocks_text(const json& content) {
    // Blocks other than text, such as tool_use and tool_result, add nothing; a value that is
    // neither a string nor an array gives an empty string.
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (!content.is_array()) return text;
    for (const json& block : content) {
        if (!block.is_object() || block.value("type", "") != "text") continue;
        auto it = block.find("text");
        if (it != block.end() && it->is_string()) text += it->get<std::string>();
    }
    return text;
}

// A Messages-format conversation as the graph's message objects: user text
// becomes human messages, tool results tool messages and assistant turns ai
// messages with their tool calls. Empty when the text is no such conversation
// or one of the messages cannot be read back.
json framework_messages(const std::string& conversation_json) {
    // Example: a user message with content [tool_result(tool_use_id "t1", content "ok"), text
    // "next"] becomes a tool message for "t1" and then a human message "next". Tool messages
    // always come before the user's text. A message that is not an object, or any role other than
    // "user" or "assistant", discards the whole conversation.
    json out = json::array();
    if (conversation_json.empty()) return out;
    // Parsing without exceptions yields a discarded value on bad JSON, which fails the array check
    // below.
    const json conversation = json::parse(conversation_json, nullptr, false);
    if (!conversation.is_array()) return out;
    for (const json& message : conversation) {
        if (!message.is_object()) return json::array();
        const std::string role = message.value("role", "");
        const json content = message.contains("content") ? message["content"] : json();
        if (role == "assistant") {
            // Text blocks become the ai content, and each tool_use block becomes a tool call whose
            // args are its input, or an empty object when there is none.
            json ai = {{"type", "ai"}, {"content", blocks_text(content)}};
            json calls = json::array();
            if (content.is_array()) {
                for (const json& block : content) {
                    if (!block.is_object() || block.value("type", "") != "tool_use") continue;
                    calls.push_back(json{{"id", block.value("id", "")},
                                         {"name", block.value("name", "")},
                                         {"args", block.contains("input") ? block["input"] : json::object()}});
                }
            }
            if (!calls.empty()) ai["tool_calls"] = std::move(calls);
            out.push_back(std::move(ai));
        } else if (role == "user") {
            if (content.is_array()) {
                for (const json& block : content) {
                    if (!block.is_object() || block.value("type", "") != "tool_result") continue;
                    json tool = {{"type", "tool"},
                                 {"content", blocks_text(block.contains("content") ? block["content"] : json())},
                                 {"tool_call_id", block.value("tool_use_id", "")}};
                    if (block.value("is_error", false)) tool["status"] = "error";
                    out.push_back(std::move(tool));
                }
            }
            const std::string text = blocks_text(content);
            if (!text.empty()) out.push_back(json{{"type", "human"}, {"content", text}});
        } else {
            return json::array();
        }
    }
    // Every built message is checked with the same parser the graph uses, so a conversation the
    // graph would reject comes back empty instead of failing inside the run.
    try {
        for (const json& message : out) corvane::BaseMessage::from_json(message);
    } catch (const std::exception&) {
        return json::array();
    }
    return out;
}

std::string type_of(const json& message) {
    auto it = message.find("type");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Non-string content, such as an array of blocks, is returned as compact JSON text rather than as
// its extracted text.
std::string content_text(const json& message) {
    if (!message.is_object()) return {};
    auto it = message.find("content");
    if (it == message.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return compact(*it);
}

// The per-turn bookkeeping every event passes through, under one lock.
struct TurnEvents {
    // Events can arrive from runtime threads while the calling thread reads the flags, so every
    // field is read and written under this mutex. The struct is held by a shared pointer because
    // the sink's callback captures it.
    std::mutex mutex;
    bool text_streamed = false;
    bool tools_streamed = false;
    std::int32_t steps = 0;
    StreamCallback caller;

    // live is true only for EventSink callbacks; replayed events pass false, so the flags record
    // only what the caller saw during the run. steps counts every forwarded event, replayed ones
    // included. The caller's callback runs under the lock, so it must not forward another event
    // from inside itself.
    void forward(const StreamEvent& event, bool live) {
        std::lock_guard lock(mutex);
        if (live) {
            if (event.kind == StreamEvent::kText) text_streamed = true;
            if (event.kind == StreamEvent::kToolStart || event.kind == StreamEvent::kToolResult) tools_streamed = true;
        }
        ++steps;
        if (caller) caller(event);
    }
};

}  // namespace

// Empty tokens are dropped.
void EventSink::on_llm_new_token(const std::string& token, const std::string& run_id) {
    if (!forward_ || token.empty()) return;
    StreamEvent e;
    e.kind = StreamEvent::kText;
    e.text = token;
    forward_(e);
}

// A null input is reported as "{}" so the payload is always JSON text.
void EventSink::on_tool_start(const std::string& tool_name, const json& input, const std::string& run_id) {
    if (!forward_) return;
    StreamEvent e;
    e.kind = StreamEvent::kToolStart;
    e.tool = tool_name;
    e.payload = input.is_null() ? std::string("{}") : compact(input);
    forward_(e);
}

// A string result is passed on as is; any other value becomes compact JSON.
void EventSink::on_tool_end(const json& output, const std::string& run_id) {
    if (!forward_) return;
    StreamEvent e;
    e.kind = StreamEvent::kToolResult;
    e.payload = output.is_string() ? output.get<std::string>() : compact(output);
    forward_(e);
}

// Only failures derived from std::exception become a tool result, with the text
// corvane::tool_error_text gives.
void EventSink::on_tool_error(const std::exception_ptr& error, const std::string& run_id) {
    if (!forward_ || !error) return;
    StreamEvent e;
    e.kind = StreamEvent::kToolResult;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        e.payload = corvane::tool_error_text(failure);
    } catch (...) {
        return;  // not a tool result the nodes pass on
    }
    forward_(e);
}

// Refused on a runtime thread because this call blocks on a future whose coroutine runs on that
// same runtime.
TurnResult run_agent_turn(const std::shared_ptr<trellis::CompiledGraph>& graph, const std::string& prompt,
                          const StreamCallback& stream, const std::string& thread_id, std::int32_t recursion_limit,
                          const std::function<bool()>& stop_check, const std::string& prior_conversation) {
    TurnResult result;
    if (!graph) {
        result.error = "null agent";
        return result;
    }
    if (vesko::async_runtime::in_io_thread) {
        result.error = "ainvoke failed: an agent turn cannot start on a thread of the runtime";
        return result;
    }
    const json human = json{{"type", "human"}, {"content", prompt}};
    json input = json{{"messages", json::array({human})}};
    // skip is how many leading messages of the final state were input, so only messages after them
    // are replayed; 1 means the prompt alone.
    std::size_t skip = 1;

    auto events = std::make_shared<TurnEvents>();
    events->caller = stream;
    auto sink = std::make_shared<EventSink>([events](const StreamEvent& e) { events->forward(e, true); });
    auto usage = std::make_shared<corvane::UsageMetadataCallbackHandler>();

    corvane::RunnableConfig config;
    config.configurable = json::object();
    if (!thread_id.empty()) config.configurable["thread_id"] = thread_id;
    if (recursion_limit > 0) config.recursion_limit = recursion_limit;
    if (stop_check) config.cancel_check = stop_check;
    config.callbacks = {sink, usage};

    // Checkpointed state comes first: when the thread already has messages, the prompt is appended
    // and the whole state becomes the input, so 4 stored messages give skip 5. Any failure reading
    // the state is swallowed and the fallbacks below are used.
    if (!thread_id.empty()) {
        try {
            json state = graph->get_state(config);
            if (state.is_object()) {
                auto messages = state.find("messages");
                if (messages != state.end() && messages->is_array() && !messages->empty()) {
                    messages->push_back(human);
                    skip = messages->size();
                    input = std::move(state);
                }
            }
        } catch (...) {
        }
    }
    // Reached only when no checkpointed history was used. Three prior messages plus the prompt
    // give skip 4; an unusable prior conversation leaves the prompt alone.
    if (skip == 1) {
        json prior = framework_messages(prior_conversation);
        if (!prior.empty()) {
            prior.push_back(human);
            skip = prior.size();
            input["messages"] = std::move(prior);
        }
    }

    json final_state;
    try {
        auto& runtime = vesko::async_runtime::instance();
        // The graph runs as a coroutine on a new strand of the runtime's io. get() blocks this
        // thread and rethrows any exception from the run, which is reported below with the steps
        // counted so far.
        auto strand = boost::asio::make_strand(runtime.io);
        std::future<json> done =
            boost::asio::co_spawn(strand, graph->ainvoke(std::move(input), config), boost::asio::use_future);
        final_state = done.get();
    } catch (const std::exception& e) {
        std::lock_guard lock(events->mutex);
        result.steps = events->steps;
        result.error = std::string("ainvoke failed: ") + e.what();
        return result;
    } catch (...) {
        std::lock_guard lock(events->mutex);
        result.steps = events->steps;
        result.error = "ainvoke failed: unknown exception";
        return result;
    }

    // The final state must be an object holding a messages array; anything else is reported as an
    // error.
    auto messages = final_state.is_object() ? final_state.find("messages") : final_state.end();
    if (!final_state.is_object() || messages == final_state.end() || !messages->is_array()) {
        std::lock_guard lock(events->mutex);
        result.steps = events->steps;
        result.error = "engine returned no messages";
        return result;
    }
    // Copied once under the lock; replayed events do not change these flags, so the copies stay
    // accurate for the whole loop.
    bool text_streamed = false;
    bool tools_streamed = false;
    {
        std::lock_guard lock(events->mutex);
        text_streamed = events->text_streamed;
        tools_streamed = events->tools_streamed;
    }
    result.input_tokens = usage->input_tokens.load();
    result.output_tokens = usage->output_tokens.load();
    result.streamed = text_streamed || tools_streamed;
    // Only the messages this turn added are visited. Thinking is always replayed. Text is replayed
    // only if none streamed live, and tool events only if no tool event streamed live. result.text
    // ends as the last non-empty ai content.
    for (std::size_t i = skip; i < messages->size(); ++i) {
        const json& message = (*messages)[i];
        const std::string type = type_of(message);
        if (type == "ai") {
            // The reply's own usage: the query chat model fires no end
            // callback, so the handler above counted nothing for it.
            if (auto meta = message.find("usage_metadata"); meta != message.end() && meta->is_object()) {
                // A reply's own usage is added only when the handler counted nothing, so the two
                // sources are never summed. Example: handler 0/0 and replies 100/20 and 150/30
                // give 250 input and 50 output tokens.
                if (usage->input_tokens.load() == 0 && usage->output_tokens.load() == 0) {
                    result.input_tokens += meta->value("input_tokens", 0);
                    result.output_tokens += meta->value("output_tokens", 0);
                }
            }
            auto kwargs = message.find("additional_kwargs");
            if (kwargs != message.end() && kwargs->is_object()) {
                auto thinking = kwargs->find("thinking");
                if (thinking != kwargs->end() && thinking->is_string() && !thinking->get<std::string>().empty()) {
                    StreamEvent e;
                    e.kind = StreamEvent::kThinking;
                    e.text = thinking->get<std::string>();
                    events->forward(e, false);
                }
            }
            const std::string text = content_text(message);
            if (!text.empty()) {
                result.text = text;
                if (!text_streamed) {
                    StreamEvent e;
                    e.kind = StreamEvent::kText;
                    e.text = text;
                    events->forward(e, false);
                }
            }
            auto calls = message.find("tool_calls");
            if (!tools_streamed && calls != message.end() && calls->is_array()) {
                for (const json& call : *calls) {
                    if (!call.is_object()) continue;
                    StreamEvent e;
                    e.kind = StreamEvent::kToolStart;
                    e.tool = call.value("name", std::string());
                    auto args = call.find("args");
                    // String args pass through as they are, others as compact JSON; a call without
                    // args leaves the payload empty.
                    if (args != call.end()) e.payload = args->is_string() ? args->get<std::string>() : compact(*args);
                    events->forward(e, false);
                }
            }
        } else if (type == "tool" && !tools_streamed) {
            StreamEvent e;
            e.kind = StreamEvent::kToolResult;
            e.payload = content_text(message);
            events->forward(e, false);
        }
    }
    {
        std::lock_guard lock(events->mutex);
        result.steps = events->steps;
    }
    // Built from the whole final message list, earlier history included, and left empty if any
    // message cannot be read back.
    result.conversation = conversation_text(*messages);
    result.ok = true;
    return result;
}

}  // namespace vesko::agents_bridge
