// The conversation of a run: a JSON array of Messages-format message objects
// ({"role": "user"|"assistant", "content": string or array of content
// blocks}), passed between components as compact JSON text. This header holds
// the in-memory reply that the model turn fills and the rules by which a
// reply becomes an assistant message: signed and redacted thinking first (in
// block order), then one text block, then one tool_use block per call.
// Unsigned thinking is shown while it streams but never enters the
// conversation. Blocks of types the engine does not read pass unchanged.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesko::query {

// The input member that replaces the arguments of a tool call whose
// arguments were cut off: {"__vesko_arg_truncated__": true}.
inline constexpr std::string_view kArgTruncatedKey = "__vesko_arg_truncated__";
nlohmann::json truncated_tool_input();

// One tool_use block of a reply.
struct ToolCall {
    std::string id;
    std::string name;
    std::string partial_json;  // input_json_delta fragments not yet parsed
    nlohmann::json input;      // the call's arguments
    bool truncated = false;    // arguments cut off; `input` holds the truncation marker
    bool saw_partial_json = false;  // a non-empty input_json_delta arrived
};

// One thinking or redacted_thinking block of a reply.
struct ThinkingBlock {
    bool redacted = false;
    std::string thinking;
    std::string signature;
    std::string data;  // redacted_thinking payload
};

// The reply of one model turn.
struct ReplyState {
    std::string text;                      // all text deltas, web-search notes included
    std::vector<ToolCall> tool_calls;      // in the order their blocks started
    std::string stop_reason;               // empty when none arrived
    std::map<int, ThinkingBlock> thinking;  // content-block index -> block
};

// Content blocks of the reply's thinking, in ascending block index: redacted
// entries as {"type":"redacted_thinking","data"}, signed ones as
// {"type":"thinking","thinking","signature"}; unsigned ones are left out.
// An empty array when nothing qualifies.
nlohmann::json thinking_content_blocks(const std::map<int, ThinkingBlock>& thinking);

// The content array of the reply's assistant message: thinking blocks, then
// {"type":"text"} when the text is not empty, then one {"type":"tool_use",
// "id","name","input"} per call in call order (a null input is sent as {}).
// The tool_use blocks are left out when `with_tool_calls` is false, for a
// final reply whose calls never ran.
nlohmann::json assistant_content(const ReplyState& reply, bool with_tool_calls = true);

// Appends {"role":"assistant","content": assistant_content(...)} to the
// conversation (a JSON array; a non-array becomes an empty array first),
// unless the content is empty. Returns whether a message was appended.
bool append_assistant_message(nlohmann::json& conversation, const ReplyState& reply,
                              bool with_tool_calls = true);

}  // namespace vesko::query
