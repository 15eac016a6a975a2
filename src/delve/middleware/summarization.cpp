/*
 * Decides when to compact a conversation, and applies the result. plan_summary adds up per-message
 * cost estimates, splits the list where a kept tail starts, and builds a one-message prompt from
 * the older part. Both the synchronous hook and the coroutine hook send that prompt to the model.
 * Each turns the reply into a state update through build_summary_update, which may first append
 * the dropped messages to a history file on the backend. A shared set of thread ids is filled by
 * the compact_conversation tool and emptied per thread in plan_for, so a thread can force one
 * compaction without reaching the trigger.
 */
#include "delve/middleware/summarization.hpp"

#include <fmt/format.h>

#include "base/fnv1a.hpp"
#include "base/text.hpp"
#include "corvane/messages.hpp"
#include "delve/backends/file_data.hpp"
#include "trellis/task_context.hpp"

namespace delve::middleware {

namespace {

// plan_summary replaces the single {conversation} placeholder with the rendered transcript of the
// dropped messages.
constexpr const char* kPromptTemplate =
    "You are summarizing a conversation between a user and an AI agent. The conversation so far follows.\n\n"
    "Produce a tight summary (\u2264 250 words) that preserves, as a bulleted list:\n"
    "- the user's primary goal;\n"
    "- key facts the agent learned;\n"
    "- tool calls already completed and their outcomes;\n"
    "- the immediate next step the agent was about to take.\n\n"
    "Begin the summary with the literal token \"<conversation summary>\" so later readers can find it.\n\n"
    "--- conversation begins ---\n"
    "{conversation}\n"
    "--- conversation ends ---";

using vesko::text::string_member;

// A null reply yields an empty summary, which build_summary_update turns into an empty update, so
// the state is left as it was.
std::string reply_text(const corvane::MessagePtr& reply) { return reply ? reply->text() : std::string(); }

}  // namespace

// The token estimate of a string "content" plus a flat 4. A message that is not an object, or
// whose content is missing or not a string, costs just 4. Content estimated at 10 tokens costs 14.
std::int64_t message_cost(const json& message) {
    std::uint64_t cost = 0;
    if (message.is_object()) {
        auto it = message.find("content");
        if (it != message.end() && it->is_string()) cost = estimate_tokens(it->get_ref<const std::string&>());
    }
    return static_cast<std::int64_t>(cost) + 4;
}

// Walks back from the newest message and takes each one while its cost fits the remaining budget.
// The newest message is always taken, even when it alone exceeds keep. Example with keep 20 and
// costs 10, 8, 6 (oldest first): 6 is taken (budget 14), then 8 (budget 6); 10 exceeds 6, so the
// walk stops and start is 1.
std::size_t split_for_summary(const json& messages, std::int32_t keep) {
    std::int64_t budget = keep;
    std::size_t start = messages.size();
    while (start > 0) {
        const std::int64_t cost = message_cost(messages[start - 1]);
        if (budget < cost && start != messages.size()) break;
        budget -= cost;
        --start;
    }
    // A tail must not begin with a tool result whose call would be summarised away:
    // the providers refuse a result without its call.
    while (start > 0 && start < messages.size() && string_member(messages[start], "type") == "tool") --start;
    // The tool-result walk above can move start back to 0. plan_summary treats 0 as nothing to
    // summarise.
    return start;
}

// One line per message, "[type] content". A missing type prints as "unknown". Non-string content
// prints as an empty body.
std::string render_transcript(const json& messages) {
    std::string out;
    for (const json& m : messages) {
        const std::string type = string_member(m, "type");
        std::string content;
        if (m.is_object() && m.contains("content") && m["content"].is_string()) content = m["content"].get<std::string>();
        out += "[" + (type.empty() ? std::string("unknown") : type) + "] " + content + "\n";
    }
    return out;
}

// go stays false, with empty kept and dropped, in three cases: the list is not an array or is
// empty; the total is under trigger and forced is false; or the split leaves nothing to drop.
// Example with trigger 20, keep 20 and costs 10, 8, 6: the total is 24, the split is at 1, message
// 0 is dropped and the other two are kept.
SummarizationPlan plan_summary(const json& messages, std::int32_t trigger, std::int32_t keep, bool forced) {
    SummarizationPlan plan;
    if (!messages.is_array() || messages.empty()) return plan;
    std::int64_t total = 0;
    for (const json& m : messages) total += message_cost(m);
    if (!forced && total < trigger) return plan;
    const std::size_t start = split_for_summary(messages, keep);
    if (start == 0) return plan;
    // Both halves keep the original order.
    for (std::size_t i = 0; i < messages.size(); ++i) (i < start ? plan.dropped : plan.kept).push_back(messages[i]);
    std::string text = kPromptTemplate;
    const std::string placeholder = "{conversation}";
    // The transcript is spliced in with a plain string replace, not through fmt, so braces inside
    // messages are never read as format fields.
    text.replace(text.find(placeholder), placeholder.size(), render_transcript(plan.dropped));
    plan.prompt.push_back(std::make_shared<corvane::HumanMessage>(text));
    plan.go = true;
    return plan;
}

namespace {

// Names Windows keeps for devices, with any extension.
bool reserved_device_name(const std::string& name) {
    std::string upper;
    // An ASCII-only uppercase, so the comparison ignores case.
    for (const char c : name) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    // COM1 to COM9 and LPT1 to LPT9 only: exactly four characters ending in a digit from 1 to 9.
    // COM0 and COM10 do not match.
    return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '1' &&
           upper[3] <= '9';
}

}  // namespace

// Examples: "abc" stays "abc"; "a/b" becomes "a_b" followed by "-" and the hash; "con" is
// unchanged but reserved, so it also gets the hash.
std::string history_file_name(const std::string& thread_id) {
    if (thread_id.empty()) return "default";
    constexpr std::size_t kLongest = 64;
    std::string name;
    for (const char c : thread_id) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        name.push_back(keep ? c : '_');
        // A longer id is cut at 64 characters. The cut name then differs from the id, so it always
        // gains the hash suffix (81 characters in all).
        if (name.size() == kLongest) break;
    }
    // A changed name carries the hash of the whole id, so two ids that read
    // alike after the change still keep apart.
    if (name != thread_id || reserved_device_name(name)) {
        // The 64-bit hash is zero-padded to 16 lowercase hex digits.
        name += fmt::format("-{:016x}", vesko::fnv1a_64(thread_id));
    }
    return name;
}

std::string history_file_path(const std::string& thread_id) {
    return "/conversation_history/" + history_file_name(thread_id) + ".md";
}

// Appends one block per call. The whole file is read back, and the old text, a "----" separator
// and the new block are written over it. A not-found read starts the file with the block alone.
void write_history_file(backends::BackendProtocol& backend, const std::string& thread_id, const json& dropped) {
    std::string block = "# Compacted conversation history\n\n";
    block += fmt::format("thread_id: {}\n", thread_id);
    block += fmt::format("dropped_messages: {}\n\n", dropped.size());
    // Bad bytes in a message are replaced, so one of them never loses the history.
    for (const json& m : dropped) block += m.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const std::string path = history_file_path(thread_id);
    // The whole earlier history, not a window of it, so nothing is cut away.
    auto existing = backend.download_files({path});
    // A readable result needs a first entry that has no error and has content.
    const bool read_back = !existing.empty() && !existing[0].error && existing[0].content;
    const bool absent = !existing.empty() && existing[0].error_code == backends::kFileNotFound;
    if (read_back || absent) {
        const std::string text = read_back ? *existing[0].content + "\n\n----\n\n" + block : block;
        if (!backend.write(path, text).error) return;
    }
    // An earlier history that cannot be read back (or written over) is never
    // replaced: this block goes to a file of its own beside it.
    const std::string stem = path.substr(0, path.size() - 3);
    backend.write(stem + "-" + random_hex16() + ".md", block);
}

// An empty summary returns an empty object and writes nothing. Offloading is best effort: a
// std::exception from the backend is swallowed, so the summary still reaches the state.
json build_summary_update(const SummarizationPlan& plan, const std::string& summary,
                          const std::shared_ptr<backends::BackendProtocol>& backend, bool offload_history,
                          const std::string& thread_id) {
    if (summary.empty()) return json::object();
    if (offload_history && backend) {
        try {
            write_history_file(*backend, thread_id, plan.dropped);
        } catch (const std::exception&) {
        }
    }
    // The whole list is rewritten: messages without ids go as well, and the
    // summary of the oldest turns comes first.
    json messages = json::array();
    // The update's order is removal of every message, then the summary, then the kept tail in its
    // original order.
    messages.push_back(corvane::RemoveMessage("__remove_all__").to_json());
    corvane::HumanMessage message("[summary] " + summary);
    // A random suffix gives each summary message an id of its own, so a later summary never
    // collides with an earlier one.
    message.id = "__summary_" + random_hex16();
    messages.push_back(message.to_json());
    for (const json& m : plan.kept) messages.push_back(m);
    return json{{"messages", std::move(messages)}};
}

SummarizationMiddleware::SummarizationMiddleware(SummarizationOptions options) : options_(std::move(options)) {}

// Allows only one optional string property, "reason".
json compact_conversation_schema() {
    return json{{"type", "object"},
                {"properties",
                 {{"reason", {{"type", "string"}, {"description", "Why you want to compact now (model-visible diagnostic)."}}}}},
                {"required", json::array()},
                {"additionalProperties", false}};
}

// Returns no tools unless enable_compact_tool is set. The lambda holds its own copy of the
// requests_ shared pointer, which keeps the request set alive for as long as the tool exists.
corvane::ToolList SummarizationMiddleware::tools() const {
    if (!options_.enable_compact_tool) return {};
    json schema = compact_conversation_schema();
    return {std::make_shared<corvane::FunctionTool>(
        "compact_conversation",
        "Trigger an immediate conversation summarization on the next model turn. Use when you sense the conversation "
        "has gotten too long.",
        [requests = requests_](const json&) {
            // Outside a graph run there is no runtime, so the request is filed under the empty
            // thread id.
            const std::string thread = trellis::current_runtime ? trellis::current_runtime->thread_id : std::string();
            std::lock_guard<std::mutex> lock(requests->mutex);
            requests->threads.insert(thread);
            return std::string("compact_conversation queued \u2014 will fire on the next before_model superstep.");
        },
        std::move(schema))};
}

// Needs a model and an object state holding "messages". A queued request for this thread is erased
// here whether or not a summary follows, so one tool call forces at most one attempt.
std::optional<SummarizationPlan> SummarizationMiddleware::plan_for(const json& state, const Runtime& runtime) {
    if (!options_.model || !state.is_object() || !state.contains("messages")) return std::nullopt;
    bool forced = false;
    {
        std::lock_guard<std::mutex> lock(requests_->mutex);
        forced = requests_->threads.erase(runtime.thread_id) > 0;
    }
    SummarizationPlan plan = plan_summary(state["messages"], options_.trigger_tokens, options_.keep_tokens, forced);
    if (!plan.go) return std::nullopt;
    return plan;
}

// Any std::exception from the model returns an empty update, which leaves the state unchanged.
json SummarizationMiddleware::before_model(const json& state, const Runtime& runtime) {
    auto plan = plan_for(state, runtime);
    if (!plan) return json::object();
    std::string summary;
    try {
        summary = reply_text(corvane::run_sync(options_.model->ainvoke_messages(plan->prompt, corvane::RunnableConfig{})));
    } catch (const std::exception&) {
        return json::object();
    }
    return build_summary_update(*plan, summary, options_.backend, options_.offload_history, runtime.thread_id);
}

// state and runtime are taken by value because the coroutine uses them after it resumes from
// co_await.
Awaitable<json> SummarizationMiddleware::before_model_async(json state, Runtime runtime) {
    auto plan = plan_for(state, runtime);
    json update = json::object();
    if (!plan) co_return update;
    bool failed = false;
    std::string summary;
    try {
        corvane::RunnableConfig fresh;
        auto call = options_.model->ainvoke_messages(plan->prompt, fresh);
        corvane::MessagePtr reply = co_await std::move(call);
        summary = reply_text(reply);
    } catch (...) {
        failed = true;
    }
    // The empty-summary check happens inside build_summary_update.
    if (!failed) update = build_summary_update(*plan, summary, options_.backend, options_.offload_history, runtime.thread_id);
    co_return update;
}

}  // namespace delve::middleware
