/*
 * Builds the JSON text of a new user message's content, and turns a conversation array into
 * history text that can be sent again. storable_history copies the conversation and trims trailing
 * assistant messages. It then strips the tool_use blocks that the following user message leaves
 * unanswered, and trims the tail once more. HistoryKeeper runs this and writes the result into the
 * session's shared history under its mutex, but only while that history is still empty.
 */
#include "query/prompt_content.hpp"

#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace vesko::query {

namespace {

using nlohmann::json;

// True only for an object whose "role" member is a string equal to role; a missing or non-string
// role matches nothing.
bool is_role(const json& message, const char* role) {
    if (!message.is_object()) return false;
    auto it = message.find("role");
    return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

// Null unless message is an object with an array "content"; a message whose content is a plain
// string yields null, so callers pass it over.
const json* content_array(const json& message) {
    if (!message.is_object()) return nullptr;
    auto it = message.find("content");
    if (it == message.end() || !it->is_array()) return nullptr;
    return &*it;
}

bool is_block(const json& block, const char* type) {
    if (!block.is_object()) return false;
    auto it = block.find("type");
    return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// The tool_use ids answered by tool_result blocks of `message`.
std::set<std::string> answered_ids(const json& message) {
    std::set<std::string> ids;
    if (!is_role(message, "user")) return ids;
    const json* blocks = content_array(message);
    if (blocks == nullptr) return ids;
    for (const json& b : *blocks) {
        if (!is_block(b, "tool_result")) continue;
        auto it = b.find("tool_use_id");
        if (it != b.end() && it->is_string()) ids.insert(it->get<std::string>());
    }
    return ids;
}

// Removes from every assistant message the tool_use blocks that the next
// message does not answer; an assistant message left without content is
// removed. Such a conversation is accepted again by every provider.
void drop_unanswered_tool_uses(json& conversation) {
    json out = json::array();
    const std::size_t n = conversation.size();
    for (std::size_t i = 0; i < n; ++i) {
        json& message = conversation[i];
        if (!is_role(message, "assistant") || content_array(message) == nullptr) {
            out.push_back(std::move(message));
            continue;
        }
        // The next message is read here, before the loop reaches it and moves it into out. The
        // last message has no successor, so each tool_use block in it counts as unanswered.
        const std::set<std::string> answered =
            i + 1 < n ? answered_ids(conversation[i + 1]) : std::set<std::string>{};
        json kept = json::array();
        bool removed = false;
        for (json& b : message["content"]) {
            if (is_block(b, "tool_use")) {
                auto it = b.find("id");
                const bool ok = it != b.end() && it->is_string() &&
                                answered.count(it->get_ref<const std::string&>()) > 0;
                if (!ok) {
                    removed = true;
                    continue;
                }
            }
            kept.push_back(std::move(b));
        }
        // Only a message that lost blocks and has none left disappears; one whose content array
        // was empty from the start has removed still false and is kept.
        if (removed && kept.empty()) continue;
        message["content"] = std::move(kept);
        out.push_back(std::move(message));
    }
    conversation = std::move(out);
}

}  // namespace

std::string build_user_content(std::string_view text, const std::vector<PromptImage>& images) {
    // Without images the content is a bare JSON string, even when text is empty.
    if (images.empty()) return text::safe_json_dump(json(std::string(text)), -1);
    json blocks = json::array();
    if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", std::string(text)}});
    for (const PromptImage& image : images) {
        blocks.push_back({{"type", "image"},
                          {"source",
                           {{"type", "base64"}, {"media_type", image.media_type}, {"data", image.data}}}});
    }
    return text::safe_json_dump(blocks, -1);
}

std::string storable_history(const json& conversation) {
    if (!conversation.is_array() || conversation.empty()) return {};
    json copy = conversation;
    while (!copy.empty() && is_role(copy.back(), "assistant")) copy.erase(copy.end() - 1);
    if (copy.empty()) return {};
    drop_unanswered_tool_uses(copy);
    while (!copy.empty() && is_role(copy.back(), "assistant")) copy.erase(copy.end() - 1);
    if (copy.empty()) return {};
    return text::safe_json_dump(copy, -1);
}

void HistoryKeeper::store() noexcept {
    try {
        {
            // A history already stored (the final reply stores its own) is
            // kept: nothing to build.
            std::lock_guard<std::mutex> lock(impl_.mutex);
            if (!impl_.history.empty()) return;
        }
        // Building the text happens outside the lock so the copy and dump do not hold the mutex.
        // The emptiness check is repeated afterwards because another store may have filled the
        // history in between, and that earlier history wins.
        std::string text = storable_history(conversation_);
        if (text.empty()) return;
        std::lock_guard<std::mutex> lock(impl_.mutex);
        if (impl_.history.empty()) impl_.history = std::move(text);
    } catch (...) {
        // Out of memory while copying: the session keeps no history.
    }
}

// Because store runs in the destructor, leaving the run loop by any path, exceptions included,
// still stores a history unless one was stored before.
HistoryKeeper::~HistoryKeeper() { store(); }

}  // namespace vesko::query
