/*
 * Turns a model reply into Messages-format content blocks and appends them to a conversation as
 * one assistant message. assistant_content builds on thinking_content_blocks and adds text and
 * tool_use blocks; append_assistant_message wraps the result and adds it only when there is
 * something to send.
 */
#include "query/conversation.hpp"

namespace vesko::query {

nlohmann::json truncated_tool_input() {
    return nlohmann::json::object({{std::string(kArgTruncatedKey), true}});
}

nlohmann::json thinking_content_blocks(const std::map<int, ThinkingBlock>& thinking) {
    nlohmann::json blocks = nlohmann::json::array();
    // std::map iterates in ascending key order, so thinking blocks come out in content-block index
    // order whatever order they finished streaming in.
    for (const auto& [index, block] : thinking) {
        // The redacted check comes first, so a redacted block is sent as redacted_thinking even if
        // it also carries a signature.
        if (block.redacted) {
            blocks.push_back({{"type", "redacted_thinking"}, {"data", block.data}});
        } else if (!block.signature.empty()) {
            blocks.push_back({{"type", "thinking"},
                              {"thinking", block.thinking},
                              {"signature", block.signature}});
        }
    }
    return blocks;
}

nlohmann::json assistant_content(const ReplyState& reply, bool with_tool_calls) {
    nlohmann::json content = thinking_content_blocks(reply.thinking);
    if (!reply.text.empty()) content.push_back({{"type", "text"}, {"text", reply.text}});
    if (with_tool_calls) {
        for (const ToolCall& call : reply.tool_calls) {
            // The Messages API wants an object; a call that never got arguments sends {}.
            const nlohmann::json input = call.input.is_null() ? nlohmann::json::object() : call.input;
            content.push_back(
                {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", input}});
        }
    }
    return content;
}

bool append_assistant_message(nlohmann::json& conversation, const ReplyState& reply,
                              bool with_tool_calls) {
    nlohmann::json content = assistant_content(reply, with_tool_calls);
    // With no thinking, text or tool calls nothing happens: the conversation is left as it was,
    // even when it is not an array.
    if (content.empty()) return false;
    if (!conversation.is_array()) conversation = nlohmann::json::array();
    conversation.push_back({{"role", "assistant"}, {"content", std::move(content)}});
    return true;
}

}  // namespace vesko::query
