#include "memory/turn_memory.hpp"

#include <chrono>

#include "base/text.hpp"
#include "kv/store.hpp"
#include "memory/capture.hpp"
#include "memory/store.hpp"

namespace vesko::memory {

namespace {

// Secrets go before the cut: a key or token cut short would no longer match.
// Only a window of the text somewhat past the budget is redacted, so a huge
// prompt costs no more than its head. A secret cut at the window's end is
// never kept: it lies more than half the slack past the budget, unless
// masking shrank the text so much that it could come near; then the window
// doubles and the redaction is done again.
std::string cut(const std::string& text, std::size_t limit) {
    std::string whole;
    for (std::size_t window = limit + kRedactSlack;; window *= 2) {
        const bool all = window >= text.size();
        const std::string_view part = all ? std::string_view(text) : text::utf8_prefix(text, window);
        whole = redact_for_memory(text::is_valid_utf8(part) ? std::string(part) : text::sanitize_utf8(part).text);
        if (all || whole.size() >= limit + kRedactSlack / 2) break;
    }
    if (whole.size() <= limit) return whole;
    return std::string(text::utf8_prefix(whole, limit)) + "\xe2\x80\xa6";
}

}  // namespace

std::string prompt_with_recall(kv::Store& store, const std::string& ns, const std::string& prompt) {
    if (ns.empty() || !store.is_open()) return prompt;
    Store memory(&store, kEmbeddingDimension, kMaxEntries);
    const std::string block = memory.recall(ns, prompt, kRecallEntries, kRecallBudget);
    return block.empty() ? prompt : block + "\n\n" + prompt;
}

std::string capture_text(const std::string& prompt, const std::string& answer) {
    return "Q: " + cut(prompt, kCapturePromptBytes) + "\nA: " + cut(answer, kCaptureAnswerBytes);
}

std::size_t capture_turn(kv::Store& store, const std::string& ns, const std::string& prompt, const std::string& answer,
                         const std::string& thread_id) {
    if (ns.empty() || answer.empty() || !store.writable()) return 0;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    CaptureResult screened = screen_candidates(extract_candidates(capture_text(prompt, answer), "agent_turn:" + thread_id),
                                               {}, CapturePolicy{}, now);
    Store memory(&store, kEmbeddingDimension, kMaxEntries);
    std::size_t added = 0;
    for (const auto& [text, meta] : capture_to_json(screened)) {
        memory.add(ns, text, meta, "");
        ++added;
    }
    return added;
}

}  // namespace vesko::memory
