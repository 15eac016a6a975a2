/*
 * Adapts query-engine sessions to corvane's chat-model interface. build_options folds the message
 * list into session options: system messages become the system prompt, and the rest become a
 * conversation JSON of role messages with text, tool_use and tool_result blocks. agenerate opens a
 * session and runs pump_session, which is woken by the engine's notifier or a 50 ms timer and
 * feeds each event into a ReplyAccumulator. make_reply_message then builds an AIMessage from the
 * accumulated text, tool calls, thinking and usage. Streaming delivers that whole reply as a
 * single chunk once it is complete. with_tools and enable_native_query_model wire tool schemas and
 * the factory into a turn spec.
 */
#include "agents_bridge/query_chat_model.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents_bridge/default_base_url.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"
#include "corvane/callbacks.hpp"
#include "diagnostics/trace.hpp"
#include "model_access/transport.hpp"

namespace vesko::agents_bridge {
namespace {

using nlohmann::json;
using Event = vesko::query::Session::Event;

// The upper bound on one wait, so the cancel check and the session state are looked at least this
// often even without a notification.
constexpr auto kLongestWait = std::chrono::milliseconds(50);

void warn_repaired(std::uint64_t count, std::string_view label) {
    // A zero count, or tracing below level 3, emits nothing.
    if (count == 0 || !vesko::trace::enabled(3)) return;
    vesko::trace::Tracer::instance().emit(
        3, "query_chat_model.utf8",
        "recovered " + std::to_string(count) + " invalid UTF-8 byte sequence(s) from " + std::string(label));
}

json text_block(const std::string& text) { return json{{"type", "text"}, {"text", text}}; }

// The wake-up of one pump: the engine's notifier sets `pending` and cancels
// the timer on the pump's executor, so a wait ends early and a notification
// that comes before the wait is not lost.
struct Waker {
    // The timer runs on the pump's executor, which is where the notifier posts its cancel.
    explicit Waker(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    std::atomic<bool> pending{false};
};

// Usage metadata holds 32-bit counts. Negative values become 0 and anything above INT32_MAX is
// capped, e.g. 3,000,000,000 becomes 2147483647.
std::int32_t clamp32(std::int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < 0) return 0;
    return static_cast<std::int32_t>(v);
}

}  // namespace

std::string ZrQueryChatModel::model_id() const { return "vesko-query:" + config_.provider + ":" + config_.model; }

// Returns a new model holding only the schemas of the given tools, in the tools' order. A host
// schema that matches no tool is dropped.
std::shared_ptr<corvane::BaseChatModel> ZrQueryChatModel::with_tools(const corvane::ToolList& tools) const {
    // The host's own schema of a tool is kept as it was given; a tool the
    // graph adds (the to-do list's, say) is described from its own fields.
    std::map<std::string, const std::string*> given;
    for (const std::string& text : tool_schemas_) {
        // Strict JSON (the host's schemas are) is read for its name without a parse.
        vesko::text::SchemaHead head = vesko::text::schema_head(text);
        // If two host schemas share a name, emplace keeps the first one. The map points into
        // tool_schemas_, which outlives this function.
        if (head.object && !head.name.empty()) given.emplace(std::move(head.name), &text);
    }
    std::vector<std::string> schemas;
    schemas.reserve(tools.size());
    for (const corvane::ToolPtr& tool : tools) {
        if (!tool) continue;
        if (auto it = given.find(tool->name); it != given.end()) {
            schemas.push_back(*it->second);
            continue;
        }
        // A tool with a missing or empty argument schema is described as an object with no
        // properties.
        const json input = tool->args_schema.is_object() && !tool->args_schema.empty()
                               ? tool->args_schema
                               : json{{"type", "object"}, {"properties", json::object()}};
        schemas.push_back(vesko::text::safe_json_dump(
            json{{"name", tool->name}, {"description", tool->description}, {"input_schema", input}}));
    }
    return std::make_shared<ZrQueryChatModel>(config_, std::move(schemas));
}

// Adjacent messages of one role are merged into a single message. For example, two tool results in
// a row become one user message holding both tool_result blocks. A message with no blocks adds
// nothing when merged and otherwise appends an entry with empty content.
void append_conversation_message(json& conversation, const std::string& role, json blocks) {
    if (!conversation.empty()) {
        json& last = conversation.back();
        if (last.is_object() && last.value("role", std::string()) == role) {
            auto content = last.find("content");
            if (content != last.end() && content->is_array()) {
                for (json& block : blocks) content->push_back(std::move(block));
                return;
            }
        }
    }
    conversation.push_back(json{{"role", role}, {"content", std::move(blocks)}});
}

// System texts are joined with a blank line, e.g. "A" then "B" gives "A\n\nB". With a null
// `system` they are dropped.
json messages_conversation(const corvane::MessageList& messages, std::string* system) {
    json conversation = json::array();
    for (const corvane::MessagePtr& message : messages) {
        if (!message) continue;
        const std::string text = corvane::content_blocks_text(message->content);
        json blocks = json::array();
        // Human messages and every type not handled below are sent as user messages.
        std::string role = "user";
        switch (message->type()) {
            case corvane::MessageType::system:
                if (system == nullptr) continue;
                if (!system->empty() && !text.empty()) *system += "\n\n";
                *system += text;
                continue;
            case corvane::MessageType::ai: {
                role = "assistant";
                if (!text.empty()) blocks.push_back(text_block(text));
                if (auto* ai = dynamic_cast<const corvane::AIMessage*>(message.get())) {
                    for (const corvane::ToolCall& call : ai->tool_calls) {
                        blocks.push_back(
                            json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.args}});
                    }
                }
                break;
            }
            case corvane::MessageType::tool: {
                const auto* tool = dynamic_cast<const corvane::ToolMessage*>(message.get());
                // A result counts as an error only when its status is exactly "error". A tool-type
                // message that is not a ToolMessage gets an empty tool_use_id.
                const bool is_error = tool != nullptr && tool->status && *tool->status == "error";
                blocks.push_back(json{{"type", "tool_result"},
                                      {"tool_use_id", tool ? tool->tool_call_id : std::string()},
                                      {"content", text},
                                      {"is_error", is_error}});
                break;
            }
            default:
                if (!text.empty()) blocks.push_back(text_block(text));
                break;
        }
        append_conversation_message(conversation, role, std::move(blocks));
    }
    return conversation;
}

vesko::query::Session::Options ZrQueryChatModel::build_options(const corvane::MessageList& messages) const {
    vesko::query::Session::Options o;
    o.api_key = config_.api_key;
    // An empty base URL falls back to the provider's default.
    o.base_url = config_.base_url.empty() ? default_base_url(config_.provider) : config_.base_url;
    o.model = config_.model;
    // An empty provider means "anthropic". A provider the transport table does not know keeps its
    // raw name.
    o.transport = config_.provider.empty() ? std::string("anthropic")
                                           : vesko::model_transport::canonical_name(config_.provider);
    if (o.transport.empty()) o.transport = config_.provider;
    o.fallback_model = config_.fallback_model;
    o.secondary_api_key = config_.fallback_api_key;
    o.allow_credential_failover = config_.fallback_enabled;
    o.headers = config_.headers;
    o.total_timeout_ms = config_.timeout_ms;
    o.max_retries = config_.max_attempts;
    o.thinking_budget = config_.thinking_budget;
    o.context_budget_tokens = config_.context_budget;
    o.budget = config_.budget;
    o.tool_schemas = tool_schemas_;
    // Each generation is a single turn of the session on the given history. Tool calls come back
    // as events and land in the reply's tool_calls.
    o.max_turns = 1;
    o.append_prompt = false;

    std::string system;
    const json conversation = messages_conversation(messages, &system);
    o.system_prompt = std::move(system);
    o.history_json = vesko::text::safe_json_dump(conversation);
    return o;
}

std::string repair_utf8_logged(std::string_view text, std::string_view label) {
    vesko::text::Utf8Repair repaired = vesko::text::sanitize_utf8(text);
    warn_repaired(repaired.replaced, label);
    return std::move(repaired.text);
}

// Text and thinking are UTF-8-repaired before use, and each text token also goes to the callbacks'
// on_llm_new_token. Tool arguments are parsed leniently, with unreadable or null input becoming
// {}. Event kinds not listed here are ignored.
void consume_session_event(const Event& event, ReplyAccumulator& accumulator, const corvane::RunnableConfig& config) {
    switch (event.kind) {
        case Event::kTextDelta: {
            std::string token = repair_utf8_logged(event.text, "model text");
            accumulator.text += token;
            corvane::CallbackManager(config.callbacks).on_llm_new_token(token, "");
            break;
        }
        case Event::kToolCall: {
            std::uint64_t repairs = 0;
            json arguments = vesko::text::parse_json_lenient(event.text, &repairs);
            warn_repaired(repairs, "tool input");
            if (arguments.is_discarded() || arguments.is_null()) arguments = json::object();
            accumulator.tool_calls.push_back(corvane::ToolCall{event.id, event.name, std::move(arguments)});
            break;
        }
        case Event::kEngineError:
            accumulator.failed = true;
            accumulator.error = repair_utf8_logged(event.text, "engine error");
            break;
        case Event::kThinkingDelta: accumulator.thinking += repair_utf8_logged(event.text, "model thinking"); break;
        default: break;
    }
}

corvane::Awaitable<void> pump_session(vesko::query::Session& session, ReplyAccumulator& accumulator,
                                      const corvane::RunnableConfig& config) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto waker = std::make_shared<Waker>(executor);
    std::weak_ptr<Waker> weak = waker;
    // The notifier holds only a weak pointer, so a notification after the pump is gone does
    // nothing. It sets `pending` before posting the cancel, so a wake-up that lands before the
    // wait starts still ends that wait or skips it.
    session.set_notifier([weak, executor] {
        auto w = weak.lock();
        if (!w) return;
        w->pending.store(true);
        boost::asio::post(executor, [weak] {
            if (auto alive = weak.lock()) alive->timer.cancel();
        });
    });
    const auto stop_asked = [&config] { return config.cancel_check && config.cancel_check(); };
    const auto drain = [&] {
        while (auto event = session.next_event(0)) consume_session_event(*event, accumulator, config);
    };
    for (;;) {
        // A stop request cancels the session but does not leave the loop; the pump keeps draining
        // until the session stops running and then throws.
        if (stop_asked()) session.cancel();
        if (!waker->pending.exchange(false)) {
            waker->timer.expires_after(kLongestWait);
            boost::system::error_code ignored;
            co_await waker->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
            // Notifications that came during the wait are covered by the drain that follows.
            waker->pending.store(false);
        }
        drain();
        const auto state = session.state();
        if (state == vesko::query::Session::State::running) continue;
        drain();  // what was queued before the end became visible
        // Cancellation is reported ahead of any engine error.
        if (stop_asked()) throw std::runtime_error("cancelled");
        if (accumulator.failed || state == vesko::query::Session::State::errored) {
            throw std::runtime_error(accumulator.error.empty() ? std::string("query engine failed")
                                                               : accumulator.error);
        }
        // The notifier is cleared only on success. On a throw, the freed Waker turns later
        // notifications into no-ops.
        session.set_notifier({});
        co_return;
    }
}

std::shared_ptr<corvane::AIMessage> make_reply_message(const vesko::query::Session& session,
                                                       ReplyAccumulator& accumulator) {
    // Tool calls are moved out of the accumulator, so one accumulator yields one reply.
    auto reply = std::make_shared<corvane::AIMessage>(accumulator.text);
    reply->tool_calls = std::move(accumulator.tool_calls);
    const vesko::query::Usage usage = session.usage();
    corvane::UsageMetadata meta;
    meta.input_tokens = clamp32(usage.input_tokens);
    meta.output_tokens = clamp32(usage.output_tokens);
    // The total is summed in 64 bits before clamping, so two large halves cannot overflow.
    meta.total_tokens = clamp32(usage.input_tokens + usage.output_tokens);
    reply->usage_metadata = meta;
    if (!accumulator.thinking.empty()) reply->additional_kwargs["thinking"] = accumulator.thinking;
    reply->response_metadata["used_fallback_model"] = session.used_fallback_model();
    return reply;
}

corvane::Awaitable<corvane::MessagePtr> ZrQueryChatModel::agenerate(corvane::MessageList messages,
                                                                    corvane::RunnableConfig config) const {
    const vesko::query::Session::Options options = build_options(messages);
    std::unique_ptr<vesko::query::Session> session = vesko::query::Session::open(options);
    // A session that fails to open becomes an exception, not an empty reply.
    if (!session) throw std::runtime_error("vesko::query open failed");
    ReplyAccumulator accumulator;
    auto pump = pump_session(*session, accumulator, config);
    co_await std::move(pump);
    std::shared_ptr<corvane::AIMessage> reply = make_reply_message(*session, accumulator);
    co_return reply;
}

corvane::Awaitable<corvane::MessagePtr> ZrQueryChatModel::ainvoke_messages(corvane::MessageList messages,
                                                                           corvane::RunnableConfig config) const {
    auto generation = agenerate(std::move(messages), std::move(config));
    corvane::MessagePtr reply = co_await std::move(generation);
    co_return reply;
}

corvane::Awaitable<void> ZrQueryChatModel::astream_messages(corvane::MessageList messages, ChunkHandler on_chunk,
                                                            corvane::RunnableConfig config) const {
    auto generation = agenerate(std::move(messages), std::move(config));
    corvane::MessagePtr reply = co_await std::move(generation);
    // The cast holds because agenerate always returns make_reply_message's AIMessage.
    const auto& ai = static_cast<const corvane::AIMessage&>(*reply);
    corvane::AIMessageChunk chunk(ai.text());
    chunk.tool_calls = ai.tool_calls;
    chunk.usage_metadata = ai.usage_metadata;
    chunk.additional_kwargs = ai.additional_kwargs;
    chunk.response_metadata = ai.response_metadata;
    if (!on_chunk) throw std::bad_function_call();
    auto handed = on_chunk(std::move(chunk));
    co_await std::move(handed);
}

std::shared_ptr<corvane::BaseChatModel> make_query_chat_model(const ChatModelConfig& config,
                                                              const std::vector<std::string>& tool_schemas) {
    // A configuration without a model yields no model, leaving the choice to the caller.
    if (config.model.empty()) return nullptr;
    return std::make_shared<ZrQueryChatModel>(config, tool_schemas);
}

void enable_native_query_model(HostTurnSpec& spec) {
    // The turn's budget is copied into the model configuration before the first model is built.
    // The factory is stored so later rebuilds also use query models.
    spec.model_config.budget = spec.budget;
    spec.model_factory = make_query_chat_model;
    spec.model = spec.model_factory(spec.model_config, spec.tool_schemas);
}

}  // namespace vesko::agents_bridge
