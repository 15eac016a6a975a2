/*
 * Parses the conversation text leniently, works on the nlohmann::json tree and writes it back with
 * safe_json_dump, returning the input text as given on malformed input and on most paths that
 * change nothing. Small readers (string_member, member_equals, array_content) treat a member of
 * the wrong JSON type as absent, so every scan skips malformed blocks instead of throwing.
 * trim_to_budget prices each message with estimate, lets trim_cut pick the first kept index from
 * prefix sums, the clean-user-turn test and orphaning_cuts, then splits the array and marks the
 * first kept message through mark_first_kept. clear_old_tool_results and splice_summary each make
 * one pass of their own over the parsed tree and share only these helpers and the framing texts.
 */
#include "query/compaction.hpp"

#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace vesko::compaction {

namespace {

using nlohmann::json;

// Integer division of the compact dump length: a 30-byte message such as
// {"role":"user","content":"hi"} estimates 7 tokens, and anything under 4 bytes estimates 0.
std::uint64_t estimate(const json& value) { return vesko::text::safe_json_dump(value, -1).size() / 4; }

// Members read as text: a member of another JSON type reads as absent, so a
// malformed message is simply not a match (it never throws).
const std::string* string_member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    // The pointer points into `object` and stays usable only while that member is neither replaced
    // nor removed.
    return it->get_ptr<const std::string*>();
}

bool member_equals(const json& object, const char* key, std::string_view expected) {
    const std::string* value = string_member(object, key);
    return value != nullptr && *value == expected;
}

bool has_role(const json& message, std::string_view role) { return member_equals(message, "role", role); }

// Only array content is returned; string content or a non-object message gives nullptr, so callers
// skip those messages.
const json* array_content(const json& message) {
    if (!message.is_object()) return nullptr;
    auto it = message.find("content");
    if (it == message.end() || !it->is_array()) return nullptr;
    return &*it;
}

// Puts `text` at the head of a message's content: before a string, or as a
// new first text block of an array. Content of another type stays as it is.
void prepend_text(json& message, const std::string& text) {
    // A message without "content" is left untouched, so the note or summary is then not added at
    // all.
    auto it = message.find("content");
    if (it == message.end()) return;
    if (it->is_string()) {
        *it = text + it->get<std::string>();
    } else if (it->is_array()) {
        it->insert(it->begin(), json{{"type", "text"}, {"text", text}});
    }
}

// For every index, whether cutting in front of it would keep a tool_result
// whose tool_use lies in front of the cut. In a conversation whose results
// directly follow their calls this never happens at a clean user turn; it
// guards conversations stored by other means.
std::vector<bool> orphaning_cuts(const json& messages) {
    const std::size_t n = messages.size();
    std::unordered_map<std::string, std::size_t> use_at;
    // A difference array over cut positions, with one extra slot so that delta[i + 1] exists for
    // the last message.
    std::vector<int> delta(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const json& message = messages[i];
        const json* content = array_content(message);
        if (content == nullptr) continue;
        const bool assistant = has_role(message, "assistant");
        for (const json& block : *content) {
            if (assistant && member_equals(block, "type", "tool_use")) {
                // Only assistant tool_use blocks with a non-empty id are recorded; a repeated id
                // keeps the later index.
                if (const std::string* id = string_member(block, "id"); id && !id->empty()) use_at[*id] = i;
            } else if (member_equals(block, "type", "tool_result")) {
                const std::string* id = string_member(block, "tool_use_id");
                if (id == nullptr) continue;
                auto found = use_at.find(*id);
                // A result with no recorded call, or whose call sits in the same or a later
                // message, constrains no cut.
                if (found == use_at.end() || found->second >= i) continue;
                // Cuts at found->second + 1 .. i separate this result from its call.
                delta[found->second + 1] += 1;
                // Example: call in message 2, result in message 5 gives delta[3] += 1 and delta[6]
                // -= 1, so the running sum is positive at 3, 4 and 5 and those cuts are forbidden.
                delta[i + 1] -= 1;
            }
        }
    }
    std::vector<bool> forbidden(n, false);
    int open = 0;
    for (std::size_t i = 0; i < n; ++i) {
        open += delta[i];
        // The running sum counts the call/result pairs that a cut in front of message i would
        // separate.
        forbidden[i] = open > 0;
    }
    return forbidden;
}

// Echoes the input with zero dropped and an empty dropped_json.
TrimResult unchanged(std::string_view input) { return TrimResult{std::string(input), 0, {}}; }

}  // namespace

bool is_clean_user_turn(const json& message) {
    if (!message.is_object() || !has_role(message, "user")) return false;
    auto it = message.find("content");
    if (it == message.end()) return false;
    // String content holds no blocks, so it is always clean.
    if (it->is_string()) return true;
    if (!it->is_array()) return false;
    for (const json& block : *it) {
        // Non-object blocks never match here, and an empty array counts as clean.
        if (member_equals(block, "type", "tool_result")) return false;
    }
    return true;
}

bool is_clearable_tool(std::string_view name) {
    // substr clamps to the name's length, so names shorter than five bytes simply fail the
    // comparison.
    if (name.substr(0, 5) == "mcp__") return true;
    for (std::string_view tool : {"read_file", "bash", "grep", "glob_search", "web_fetch", "edit_file", "write_file"}) {
        if (name == tool) return true;
    }
    return false;
}

std::string trim_note(std::uint64_t dropped) {
    return "[note: " + std::to_string(dropped) +
           " earlier message(s) were trimmed from this conversation to fit the context budget]\n\n";
}

std::string framed_summary(std::string_view summary) {
    std::string framed = "[summary of the earlier part of this conversation]\n";
    framed += summary;
    framed += "\n[end of summary \u2014 the conversation continues below]\n\n";
    return framed;
}

TrimResult trim_to_budget(std::string_view history_json, std::uint64_t budget_tokens) {
    // A zero budget disables trimming entirely.
    if (budget_tokens == 0) return unchanged(history_json);

    // This fast test uses the raw text length, whitespace included, while the cut below uses
    // compact per-message estimates; text over budget here may still fit by those, and trim_cut
    // then returns 0.
    if (history_json.size() / 4 <= budget_tokens) {
        // Within budget by the length test: only invalid UTF-8 is repaired.
        if (vesko::text::is_valid_utf8(history_json)) return unchanged(history_json);
        json repaired = vesko::text::parse_json_lenient(history_json);
        // Text that cannot be parsed even leniently goes back as it is.
        if (repaired.is_discarded()) return unchanged(history_json);
        // The redump is compact, so besides the repair any whitespace of the input is also gone.
        return TrimResult{vesko::text::safe_json_dump(repaired, -1), 0, {}};
    }

    json messages = vesko::text::parse_json_lenient(history_json);
    if (messages.is_discarded() || !messages.is_array() || messages.empty()) return unchanged(history_json);

    const std::size_t n = messages.size();
    std::vector<std::uint64_t> estimates(n);
    for (std::size_t i = 0; i < n; ++i) estimates[i] = estimate(messages[i]);
    const std::size_t cut = trim_cut(messages, estimates, budget_tokens);
    if (cut == 0) return unchanged(history_json);

    json dropped = json::array();
    json kept = json::array();
    // Each message is moved exactly once, indices below `cut` to dropped and the rest to kept;
    // `messages` is not read afterwards.
    for (std::size_t i = 0; i < n; ++i) (i < cut ? dropped : kept).push_back(std::move(messages[i]));
    // kept is never empty, because trim_cut returns an index below n, and kept[0] is a clean user
    // turn, so the note lands at the head of a user message.
    mark_first_kept(kept[0], cut, {});

    TrimResult result;
    result.history = vesko::text::safe_json_dump(kept, -1);
    result.dropped = cut;
    result.dropped_json = vesko::text::safe_json_dump(dropped, -1);
    return result;
}

std::uint64_t message_estimate(const json& message) { return estimate(message); }

std::size_t trim_cut(const json& messages, std::span<const std::uint64_t> estimates, std::uint64_t budget_tokens) {
    // Estimates of the wrong length give no cut rather than a read out of range.
    if (budget_tokens == 0 || !messages.is_array() || messages.empty() || estimates.size() != messages.size()) {
        return 0;
    }
    const std::size_t n = messages.size();
    std::vector<std::uint64_t> prefix(n + 1, 0);
    // prefix[c] is the estimate of messages 0..c-1, so the tail kept by a cut at c costs total -
    // prefix[c].
    for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + estimates[i];
    const std::uint64_t total = prefix[n];
    if (total <= budget_tokens) return 0;

    // Cut points: clean user turns after the first message whose cut keeps
    // every tool_result with its tool_use.
    const std::vector<bool> forbidden = orphaning_cuts(messages);
    std::vector<bool> cut_point(n, false);
    std::size_t last = 0;
    // Index 0 is never a cut point, since cutting there drops nothing.
    for (std::size_t i = 1; i < n; ++i) {
        cut_point[i] = !forbidden[i] && is_clean_user_turn(messages[i]);
        if (cut_point[i]) last = i;
    }
    if (last == 0) return 0;

    // The earliest cut point whose tail fits; the last one when none fits.
    std::size_t cut = 0;
    // Example: estimates 10, 10, 10, 10, budget 25, cut points 1 and 3: the tails from 0 and 1
    // (40, 30) are over, so cut moves to 1 and then 3, and 3 is returned with a tail of 10; with
    // cut points 1 and 2 instead, 2 is returned with a tail of 20.
    for (std::size_t i = 1; i <= last; ++i) {
        if (total - prefix[cut] <= budget_tokens) break;
        // The next round's check tests this cut; when the loop runs out at `last`, that cut point
        // is returned without the check.
        if (cut_point[i]) cut = i;
    }
    return cut;
}

void mark_first_kept(json& message, std::uint64_t dropped, std::string_view summary) {
    prepend_text(message, trim_note(dropped));
    // Prepended second, the summary ends up in front of the note; a first message that is not a
    // user turn gets only the note.
    if (!summary.empty() && has_role(message, "user")) prepend_text(message, framed_summary(summary));
}

ClearResult clear_old_tool_results(std::string_view history_json, std::uint64_t keep) {
    ClearResult result{std::string(history_json), 0, 0};
    json messages = vesko::text::parse_json_lenient(history_json);
    if (messages.is_discarded() || !messages.is_array() || messages.empty()) return result;

    // Maps each tool_use id to its tool name; a call without a string name maps to the empty name,
    // which is not clearable.
    std::unordered_map<std::string, std::string> tool_of;
    for (const json& message : messages) {
        if (!has_role(message, "assistant")) continue;
        const json* content = array_content(message);
        if (content == nullptr) continue;
        for (const json& block : *content) {
            if (!member_equals(block, "type", "tool_use")) continue;
            const std::string* id = string_member(block, "id");
            if (id == nullptr || id->empty()) continue;
            const std::string* name = string_member(block, "name");
            tool_of[*id] = name ? *name : std::string();
        }
    }

    // Pointers into `messages`; they stay valid because no array is resized between collecting
    // them and writing through them below.
    std::vector<json*> candidates;
    for (json& message : messages) {
        if (!has_role(message, "user")) continue;
        auto content = message.find("content");
        if (content == message.end() || !content->is_array()) continue;
        for (json& block : *content) {
            if (!member_equals(block, "type", "tool_result")) continue;
            const std::string* id = string_member(block, "tool_use_id");
            if (id == nullptr) continue;
            auto tool = tool_of.find(*id);
            if (tool == tool_of.end() || !is_clearable_tool(tool->second)) continue;
            // Blocks already cleared are not candidates, so a second run on an unchanged
            // conversation with the same `keep` finds at most `keep` of them and returns the
            // input.
            if (member_equals(block, "content", kClearedMarker)) continue;
            candidates.push_back(&block);
        }
    }
    // With too few candidates the input text is returned as given, not redumped.
    if (candidates.size() <= keep) return result;

    const std::uint64_t marker_tokens = kClearedMarker.size() / 4;
    // Candidates are in conversation order, so the first to_clear are the oldest: with 5
    // candidates and keep 2, the 3 oldest are cleared.
    const std::size_t to_clear = candidates.size() - static_cast<std::size_t>(keep);
    for (std::size_t i = 0; i < to_clear; ++i) {
        json& block = *candidates[i];
        auto content = block.find("content");
        // A block without content counts as 0 old tokens.
        const std::uint64_t old_tokens = content == block.end() ? 0 : estimate(*content);
        block["content"] = std::string(kClearedMarker);
        // A result priced at or below the marker's 8 tokens saves nothing instead of wrapping the
        // unsigned sum.
        if (old_tokens > marker_tokens) result.tokens_saved += old_tokens - marker_tokens;
        ++result.cleared;
    }
    result.history = vesko::text::safe_json_dump(messages, -1);
    return result;
}

std::string splice_summary(std::string_view history_json, std::string_view summary) {
    json messages = vesko::text::parse_json_lenient(history_json);
    if (messages.is_discarded() || !messages.is_array() || messages.empty() || summary.empty()) {
        return std::string(history_json);
    }
    json& first = messages[0];
    // Only a user first message takes the summary; otherwise the input is returned as given.
    if (!has_role(first, "user")) return std::string(history_json);
    // A first message without content gets nothing, yet the array is still redumped.
    prepend_text(first, framed_summary(summary));
    return vesko::text::safe_json_dump(messages, -1);
}

}  // namespace vesko::compaction
