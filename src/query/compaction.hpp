// History compaction: three stateless operations that keep a conversation
// (Messages-format JSON array, passed as text) within a token budget without
// ever separating a tool_result block from the tool_use it answers.
//
//  - clear_old_tool_results replaces the content of old results of bulky
//    tools by a fixed marker and keeps the most recent `keep` whole;
//  - trim_to_budget drops the oldest messages, cutting only in front of a
//    clean user turn, and puts a note at the head of what it keeps;
//  - splice_summary puts a framed summary at the head of the first message.
//
// Token estimate here: compact JSON length in bytes / 4. Malformed input
// (not JSON, not an array, empty) comes back unchanged with zero counts.
// Every text these operations build is valid UTF-8. They share nothing and
// may run on any thread.
//
// trim_to_budget keeps a conversation a provider accepts: besides cutting
// only in front of a clean user turn, it never cuts where a kept tool_result
// would answer a dropped tool_use (possible only in a conversation whose
// results do not directly follow their calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vesko::compaction {

struct TrimResult {
    std::string history;       // the conversation after trimming, or the input
    std::uint64_t dropped = 0; // messages removed from the front
    std::string dropped_json;  // the removed messages as a compact JSON array; empty when none
};

struct ClearResult {
    std::string history;            // the conversation after clearing, or the input
    std::uint64_t cleared = 0;      // tool_result blocks whose content was replaced
    std::uint64_t tokens_saved = 0; // estimated tokens removed by the replacements
};

// "[Old tool result content cleared]" (33 bytes: 8 tokens).
inline constexpr std::string_view kClearedMarker = "[Old tool result content cleared]";

// A JSON object with role "user" and a content that is a string, or an array
// holding no object of type "tool_result".
bool is_clean_user_turn(const nlohmann::json& message);

// "mcp__..." or one of read_file, bash, grep, glob_search, web_fetch,
// edit_file, write_file.
bool is_clearable_tool(std::string_view name);

// "[note: <n> earlier message(s) were trimmed from this conversation to fit
// the context budget]\n\n".
std::string trim_note(std::uint64_t dropped);

// The summary framed for splice_summary.
std::string framed_summary(std::string_view summary);

TrimResult trim_to_budget(std::string_view history_json, std::uint64_t budget_tokens);

// The token estimate of one message (its compact JSON length / 4).
std::uint64_t message_estimate(const nlohmann::json& message);

// The cut trim_to_budget makes in a parsed conversation once its text is over
// the budget: the index of the first message kept, 0 when nothing is dropped
// (a budget of 0, estimates that fit, or no clean user turn to cut in front
// of).
// `estimates` holds message_estimate of each message, in order.
std::size_t trim_cut(const nlohmann::json& messages, std::span<const std::uint64_t> estimates,
                     std::uint64_t budget_tokens);

// Puts the trim note for `dropped` messages at the head of `message` and,
// when `summary` is not empty, the framed summary in front of the note: the
// head trim_to_budget and then splice_summary give the first kept message.
void mark_first_kept(nlohmann::json& message, std::uint64_t dropped, std::string_view summary);

ClearResult clear_old_tool_results(std::string_view history_json, std::uint64_t keep);

std::string splice_summary(std::string_view history_json, std::string_view summary);

}  // namespace vesko::compaction
