/*
 * Holds three deep-agent middleware that work on a JSON state whose "messages" is an array. Memory
 * builds its prompt section from backend reads on the first call and caches it. The patcher runs
 * before the agent, and the cache marker runs before each model call. Both return an empty object
 * for no change, or {"messages": [...]} starting with a RemoveMessage "__remove_all__" when the
 * whole list is rewritten.
 */
#include "delve/middleware/small.hpp"

#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "corvane/messages.hpp"
#include "delve/backends/file_data.hpp"

namespace delve::middleware {

namespace {

using vesko::text::string_member;

// Null when the state is not an object or has no "messages" array; callers then return no update.
const json* messages_of(const json& state) {
    if (!state.is_object()) return nullptr;
    auto it = state.find("messages");
    return it != state.end() && it->is_array() ? &*it : nullptr;
}

json calls_of(const json& message) {
    auto it = message.find("tool_calls");
    return it != message.end() && it->is_array() ? *it : json::array();
}

}  // namespace

MemoryMiddleware::MemoryMiddleware(MemoryMiddlewareOptions options)
    : backend_(std::move(options.backend)), sources_(std::move(options.sources)) {}

std::optional<std::string> MemoryMiddleware::system_prompt_section() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A cached empty string stands for "nothing loaded" and yields no section.
        if (cached_) return cached_->empty() ? std::nullopt : cached_;
    }
    // The lock is not held across the backend reads, so two first calls can both read; the later
    // one's result is the one cached.
    if (!backend_ || sources_.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        cached_ = std::string();
        return std::nullopt;
    }
    std::string text = "## Persistent Memory (loaded from AGENTS.md sources)\n\n";
    bool loaded = false;
    for (const auto& path : sources_) {
        auto result = backend_->read(path, 0, 2147483647);
        if (result.error) {
            log_warning_once("memory." + path, fmt::format("MemoryMiddleware: failed to load {}: {}", path, *result.error));
            continue;
        }
        text += "### " + path + "\n\n" + (result.file_data ? result.file_data->content : std::string());
        // Each file's text ends in a newline and is followed by a blank line before the next "###
        // path" heading.
        if (text.back() != '\n') text += '\n';
        text += '\n';
        loaded = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Caching an empty string when every read failed means those sources are not read again.
    cached_ = loaded ? text : std::string();
    if (!loaded) return std::nullopt;
    return text;
}

json PatchToolCallsMiddleware::before_agent(const json& state, const Runtime&) {
    const json* messages = messages_of(state);
    if (messages == nullptr) return json::object();
    // Example: an ai message with calls "a" and "b", followed by a tool message for "a", gives
    // remove-all, ai, a cancellation for "b", then tool "a". Calls with an empty id are never
    // patched.
    std::set<std::string> answered;
    for (const json& m : *messages) {
        const std::string id = string_member(m, "tool_call_id");
        if (string_member(m, "type") == "tool" && !id.empty()) answered.insert(id);
    }
    auto dangling = [&answered](const json& call) {
        const std::string id = string_member(call, "id");
        return !id.empty() && answered.count(id) == 0;
    };
    bool any = false;
    for (const json& m : *messages) {
        if (string_member(m, "type") != "ai") continue;
        for (const json& call : calls_of(m)) any = any || dangling(call);
    }
    if (!any) return json::object();
    json repaired = json::array();
    repaired.push_back(corvane::RemoveMessage("__remove_all__").to_json());
    for (const json& m : *messages) {
        repaired.push_back(m);
        if (string_member(m, "type") != "ai") continue;
        for (const json& call : calls_of(m)) {
            if (!dangling(call)) continue;
            const std::string id = string_member(call, "id");
            repaired.push_back(corvane::ToolMessage("Tool call " + string_member(call, "name") + " with id " + id +
                                                        " was cancelled - another message came in before it could be completed.",
                                                    id)
                                   .to_json());
        }
    }
    return json{{"messages", std::move(repaired)}};
}

json AnthropicPromptCachingMiddleware::before_model(const json& state, const Runtime&) {
    const json* messages = messages_of(state);
    if (messages == nullptr) return json::object();
    std::size_t index = messages->size();
    // Counting i down to 1 and reading i - 1 finds the last system message without unsigned
    // underflow.
    for (std::size_t i = messages->size(); i > 0; --i) {
        if (string_member((*messages)[i - 1], "type") == "system") {
            index = i - 1;
            break;
        }
    }
    if (index == messages->size()) return json::object();
    json s = (*messages)[index];
    const json mark{{"type", "ephemeral"}};
    auto blocks = s.find("blocks");
    if (blocks != s.end() && blocks->is_array()) {
        if (blocks->empty()) return json::object();
        json& last = blocks->back();
        // A last block that is not an object is replaced by an empty object before the mark is
        // added.
        if (!last.is_object()) last = json::object();
        if (!last.contains("extras") || !last["extras"].is_object()) last["extras"] = json::object();
        last["extras"]["cache_control"] = mark;
    } else {
        // A message without a blocks array gets one text block built from its content, and the
        // mark is also set on the message itself.
        s["blocks"] = json::array(
            {json{{"type", "text"}, {"text", string_member(s, "content")}, {"extras", {{"cache_control", mark}}}}});
        s["cache_control"] = mark;
    }
    const bool had_id = s.contains("id") && s["id"].is_string();
    if (!had_id) s["id"] = "__anthropic_cache_sys__";
    if (had_id) return json{{"messages", json::array({s})}};
    // Without an id the channel cannot replace the original: rewrite the list with the marked copy in its place.
    json rewritten = json::array();
    rewritten.push_back(corvane::RemoveMessage("__remove_all__").to_json());
    for (std::size_t i = 0; i < messages->size(); ++i) rewritten.push_back(i == index ? s : (*messages)[i]);
    return json{{"messages", std::move(rewritten)}};
}

}  // namespace delve::middleware
