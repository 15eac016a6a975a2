/*
 * Turns a chat-completions HTTP reply into an AIMessage. finalise_openai_response rejects error
 * statuses, sends a body that starts with "data:" to decode_sse_body, and otherwise parses JSON
 * (retrying once on UTF-8-repaired text) for parse_openai_response. decode_sse_body feeds every
 * SSE event to apply_openai_sse_event, which folds it into one AIMessageChunk, then joins the
 * collected tool-call fragments by id. Both paths read token counts through openai_usage and keep
 * argument text that does not parse under "_raw".
 */
#include "corvane/openai_decode.hpp"

#include <map>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "corvane/runnable.hpp"

namespace corvane::detail {

namespace {

// How many leading bytes of a non-JSON body the error message quotes.
constexpr std::size_t kQuotedBodyBytes = 256;

// Parsing without exceptions yields a discarded value on bad text, so "{\"a\":" becomes
// {"_raw":"{\"a\":"}; an empty string also fails to parse and gives {"_raw":""}.
json parse_arguments_text(const std::string& text) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return json{{"_raw", text}};
    return parsed;
}

UsageMetadata openai_usage(const json& usage) {
    UsageMetadata u;
    u.input_tokens = usage.value("prompt_tokens", 0);
    u.output_tokens = usage.value("completion_tokens", 0);
    // A missing total falls back to the sum: prompt 10 and completion 5 with no total give 15.
    // Token detail fields are left unset.
    u.total_tokens = usage.value("total_tokens", u.input_tokens + u.output_tokens);
    return u;
}

// The whole body is fed to the parser at once; `ids` lives across all events so later fragments
// that carry only an index recover their call's id.
std::shared_ptr<BaseMessage> decode_sse_body(const std::string& body) {
    AIMessageChunk accumulator;
    std::map<std::int32_t, std::string> ids;
    http::SseParser parser([&](const http::SseEvent& event) { apply_openai_sse_event(&accumulator, event, &ids); });
    parser.feed(body);

    auto result = std::make_shared<AIMessage>(accumulator.text());
    std::map<std::string, ToolCall> by_key;
    std::vector<std::string> order;
    for (const auto& call : accumulator.tool_calls) {
        // A fragment still without an id gets a key built from the number of keys so far, so each
        // id-less fragment becomes a separate call.
        std::string key = call.id.empty() ? "__anon__" + std::to_string(order.size()) : call.id;
        auto it = by_key.find(key);
        if (it == by_key.end()) {
            by_key.emplace(key, call);
            order.push_back(key);
            continue;
        }
        ToolCall& stored = it->second;
        if (!call.name.empty()) stored.name = call.name;
        // String fragments concatenate, e.g. "{\"q\":" then "\"x\"}" give "{\"q\":\"x\"}".
        // Otherwise only a non-null, non-empty value replaces, so a fragment left with its default
        // empty object keeps the stored arguments.
        if (stored.args.is_string() && call.args.is_string()) {
            stored.args = stored.args.get<std::string>() + call.args.get<std::string>();
        } else if (!call.args.is_null() && !((call.args.is_object() || call.args.is_array()) && call.args.empty())) {
            stored.args = call.args;
        }
    }
    // Calls come out in first-seen order, with string arguments parsed only now that every
    // fragment has been joined.
    for (const auto& key : order) {
        ToolCall call = by_key[key];
        if (call.args.is_string()) call.args = parse_arguments_text(call.args.get<std::string>());
        result->tool_calls.push_back(std::move(call));
    }
    // Each usage event replaces the previous one, so this is the last one received.
    result->usage_metadata = accumulator.usage_metadata;
    return result;
}

}  // namespace

void apply_openai_sse_event(AIMessageChunk* accumulator, const http::SseEvent& event,
                            std::map<std::int32_t, std::string>* ids) {
    // Empty data and the "[DONE]" end marker carry no delta.
    if (event.data.empty() || event.data == "[DONE]") return;
    // A byte that is not UTF-8 inside the event text is repaired, not a reason
    // to drop the event with its text.
    json data = vesko::text::parse_json_lenient(event.data);
    if (data.is_discarded() || !data.is_object()) return;
    auto choices = data.find("choices");
    if (choices == data.end() || !choices->is_array()) return;
    for (const auto& choice : *choices) {
        auto delta = choice.find("delta");
        if (delta == choice.end()) continue;
        // Each content delta rewrites the text from the accumulated text plus the new piece.
        if (auto content = delta->find("content"); content != delta->end() && content->is_string())
            accumulator->set_text(accumulator->text() + content->get<std::string>());
        if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
            for (const auto& el : *calls) {
                ToolCall call;
                call.id = el.value("id", "");
                // A fragment with an id records it for its index; one without takes the recorded
                // id. Without `ids` or an integer index the id stays as sent, possibly empty.
                if (ids != nullptr) {
                    auto index = el.find("index");
                    if (index != el.end() && index->is_number_integer()) {
                        const auto i = index->get<std::int32_t>();
                        if (!call.id.empty()) (*ids)[i] = call.id;
                        else if (auto known = ids->find(i); known != ids->end()) call.id = known->second;
                    }
                }
                if (auto fn = el.find("function"); fn != el.end() && fn->is_object()) {
                    if (auto n = fn->find("name"); n != fn->end() && n->is_string()) call.name = n->get<std::string>();
                    // Arguments stay raw JSON text here; non-string arguments leave the default
                    // empty object.
                    if (auto a = fn->find("arguments"); a != fn->end() && a->is_string()) call.args = *a;
                }
                accumulator->tool_calls.push_back(std::move(call));
            }
        }
    }
    if (auto usage = data.find("usage"); usage != data.end() && usage->is_object())
        accumulator->usage_metadata = openai_usage(*usage);
}

// Only the first choice is read; a reply that is not an object gives an empty message.
std::shared_ptr<AIMessage> parse_openai_response(const json& reply) {
    auto msg = std::make_shared<AIMessage>();
    if (!reply.is_object()) return msg;
    if (auto id = reply.find("id"); id != reply.end() && id->is_string()) msg->id = id->get<std::string>();
    if (auto choices = reply.find("choices"); choices != reply.end() && choices->is_array() && !choices->empty()) {
        const json& first = choices->front();
        if (auto message = first.find("message"); message != first.end() && message->is_object()) {
            if (auto content = message->find("content"); content != message->end() && content->is_string())
                msg->set_text(content->get<std::string>());
            if (auto calls = message->find("tool_calls"); calls != message->end() && calls->is_array()) {
                for (const auto& el : *calls) {
                    ToolCall call;
                    call.id = el.value("id", "");
                    if (auto fn = el.find("function"); fn != el.end() && fn->is_object()) {
                        call.name = fn->value("name", "");
                        // Absent arguments default to "{}", which parses to an empty object.
                        call.args = parse_arguments_text(fn->value("arguments", "{}"));
                    }
                    msg->tool_calls.push_back(std::move(call));
                }
            }
        }
    }
    if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object())
        msg->usage_metadata = openai_usage(*usage);
    return msg;
}

std::shared_ptr<BaseMessage> finalise_openai_response(http::HttpResponse&& response) {
    // Any status of 400 or more throws before the body is looked at.
    if (response.status > 399) throw http::HttpError(response.status, response.body);
    std::string_view head = response.body;
    // Only spaces, LF and CR are skipped before looking for the "data:" prefix.
    while (!head.empty() && (head.front() == ' ' || head.front() == '\n' || head.front() == '\r'))
        head.remove_prefix(1);
    if (head.size() >= 5 && head.substr(0, 5) == "data:") return decode_sse_body(response.body);
    json reply;
    try {
        reply = json::parse(response.body);
    } catch (const json::parse_error&) {
        // The second attempt parses the repaired text; only its parse error is reported.
        try {
            reply = json::parse(vesko::text::sanitize_utf8(response.body).text);
        } catch (const json::parse_error& second) {
            // The quoted start is cut at a character boundary and repaired, so
            // the message itself is always valid UTF-8.
            std::string quoted = vesko::text::sanitize_utf8(
                                     vesko::text::utf8_prefix(response.body, kQuotedBodyBytes)).text;
            // The ellipsis shows the quote was cut at kQuotedBodyBytes.
            if (response.body.size() > kQuotedBodyBytes) quoted += "...";
            throw CorvaneException(std::string("ChatOpenAI: gateway returned non-JSON body: ") + second.what() +
                                   "; body=" + quoted);
        }
    }
    return parse_openai_response(reply);
}

}  // namespace corvane::detail
