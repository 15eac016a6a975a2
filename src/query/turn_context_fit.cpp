// Fitting a turn's conversation into the context cap: the context budget
// decides which old tool results are offloaded (replaced by a placeholder
// that names their stored artifact), then history compaction clears old tool
// results and trims the oldest messages while the conversation is still over
// the cap. The run's request is fitted on a copy of the part it sends, so the
// conversation the session keeps is never changed by it.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "query/compaction.hpp"
#include "query/context_budget.hpp"
#include "query/model_turn.hpp"
#include "model_access/session_options.hpp"

namespace vesko::query {

namespace {

constexpr const char* kOffloadPlaceholder = "[ContextLifecycle: old tool result offloaded]";
constexpr const char* kMessagePrefix = "message-";

std::string locator_from_artifact(const std::string& old) {
    auto at = old.find("artifact:");
    if (at == std::string::npos) return {};
    auto start = at + 9;
    auto end = old.find('\n', start);
    return old.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Rewrites every tool_result block of message i as offloaded.
void offload_message(nlohmann::json& message, const std::string& decision_locator) {
    if (!message.is_object()) return;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return;
    for (auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        if (type == block.end() || !type->is_string() || *type != "tool_result") continue;
        std::string old;
        auto c = block.find("content");
        if (c != block.end() && c->is_string()) old = c->get<std::string>();
        std::string locator = decision_locator;
        if (locator.empty()) locator = locator_from_artifact(old);
        std::string replacement = kOffloadPlaceholder;
        if (!locator.empty()) replacement += "\nartifact_locator: " + locator;
        block["content"] = replacement;
    }
}

// The message index of a segment name "message-<i>", or -1.
long long message_index(const std::string& name) {
    const std::string prefix = kMessagePrefix;
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return -1;
    long long value = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        char ch = name[i];
        if (ch < '0' || ch > '9') return -1;
        value = value * 10 + (ch - '0');
        if (value > (1LL << 40)) return -1;
    }
    return value;
}

void dump_messages(const nlohmann::json& conversation, std::vector<std::string>& texts) {
    texts.clear();
    if (!conversation.is_array()) return;
    texts.reserve(conversation.size());
    for (const auto& message : conversation) texts.push_back(vesko::text::safe_json_dump(message, -1));
}

// The budget's total of the texts of a request.
std::int64_t request_total(const SessionOptions& options, const std::vector<std::string>& texts) {
    std::int64_t total = vesko::context::estimate_tokens(options.system_prompt);
    for (const std::string& text : texts) total += vesko::context::estimate_tokens(text);
    return total;
}

// The conversation over the cap: the budget's offload decisions, then
// clearing and trimming. `texts` holds the text of each message. Returns the
// number of messages trimmed from the front; the caller puts the note on.
std::size_t fit_over_cap(nlohmann::json& conversation, const SessionOptions& options, std::int64_t cap,
                         std::vector<std::string>& texts) {
    vesko::context::ContextBudget budget(cap);
    budget.add_segment(vesko::context::SegmentKind::system, "system", options.system_prompt, true);
    const std::size_t n = conversation.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::string text = std::move(texts[i]);
        bool has_tool_result = text.find("\"tool_result\"") != std::string::npos;
        auto kind = has_tool_result ? vesko::context::SegmentKind::tool_result
                                    : vesko::context::SegmentKind::recent_dialogue;
        budget.add_segment(kind, kMessagePrefix + std::to_string(i), std::move(text), i + 3 >= n);
    }
    vesko::context::AdmissionReport report = budget.admit();
    if (report.total_before <= report.cap) return 0;

    for (const auto& decision : report.decisions) {
        if (decision.action != vesko::context::kActionOffloaded) continue;  // drops are not applied
        if (decision.kind != static_cast<std::int32_t>(vesko::context::SegmentKind::tool_result))
            continue;
        long long i = message_index(decision.name);
        if (i < 0 || static_cast<std::size_t>(i) >= n) continue;
        offload_message(conversation[static_cast<std::size_t>(i)], decision.locator);
    }

    std::string s = vesko::text::safe_json_dump(conversation, -1);
    if (static_cast<std::int64_t>(s.size() / 4) > cap) {
        auto cleared = vesko::compaction::clear_old_tool_results(s, 3);
        if (cleared.cleared > 0) {
            nlohmann::json parsed = nlohmann::json::parse(cleared.history, nullptr, false);
            if (!parsed.is_discarded() && parsed.is_array()) conversation = std::move(parsed);
        }
    }
    s = vesko::text::safe_json_dump(conversation, -1);
    if (static_cast<std::int64_t>(s.size() / 4) <= cap) return 0;
    std::vector<std::uint64_t> estimates;
    estimates.reserve(conversation.size());
    for (const auto& message : conversation) estimates.push_back(vesko::compaction::message_estimate(message));
    const std::size_t cut = vesko::compaction::trim_cut(conversation, estimates, static_cast<std::uint64_t>(cap));
    if (cut > 0) conversation.erase(conversation.begin(), conversation.begin() + static_cast<std::ptrdiff_t>(cut));
    return cut;
}

}  // namespace

void fit_conversation(nlohmann::json& conversation, const SessionOptions& options,
                      std::vector<std::string>& message_texts) {
    dump_messages(conversation, message_texts);
    const std::int64_t cap = context_cap(options);
    if (cap < 0 || !conversation.is_array()) return;
    // The budget's own total: within the cap it decides nothing that is
    // applied, so the texts already made are the request's.
    if (request_total(options, message_texts) <= cap) return;
    const std::size_t trimmed = fit_over_cap(conversation, options, cap, message_texts);
    if (trimmed > 0) vesko::compaction::mark_first_kept(conversation[0], trimmed, {});
    dump_messages(conversation, message_texts);
}

bool fit_request(const nlohmann::json& conversation, RequestWindow& window, const SessionOptions& options,
                 std::vector<std::string>& message_texts) {
    message_texts.clear();
    if (!conversation.is_array()) return false;
    const std::size_t n = conversation.size();
    window.from = std::min(window.from, n);
    // The first message sent carries the head (a copy: the kept one stays).
    auto headed = [&window](const nlohmann::json& message) {
        nlohmann::json copy = message;
        vesko::compaction::mark_first_kept(copy, window.from, window.summary);
        return copy;
    };
    message_texts.reserve(n - window.from);
    for (std::size_t i = window.from; i < n; ++i) {
        message_texts.push_back(i == window.from && window.from > 0
                                    ? vesko::text::safe_json_dump(headed(conversation[i]), -1)
                                    : vesko::text::safe_json_dump(conversation[i], -1));
    }
    const std::int64_t cap = context_cap(options);
    if (cap < 0 || request_total(options, message_texts) <= cap) return window.from == 0;

    nlohmann::json sent = nlohmann::json::array();
    for (std::size_t i = window.from; i < n; ++i) sent.push_back(i == window.from && window.from > 0
                                                                     ? headed(conversation[i])
                                                                     : conversation[i]);
    const std::size_t trimmed = fit_over_cap(sent, options, cap, message_texts);
    if (trimmed > 0) {
        // The head counts every message left out, the earlier ones too.
        window.from += trimmed;
        vesko::compaction::mark_first_kept(sent[0], window.from, window.summary);
    }
    dump_messages(sent, message_texts);
    return false;
}

void fit_conversation(nlohmann::json& conversation, const SessionOptions& options) {
    std::vector<std::string> texts;
    fit_conversation(conversation, options, texts);
}

std::string join_json_array(const std::vector<std::string>& element_texts) {
    std::size_t size = 2 + (element_texts.empty() ? 0 : element_texts.size() - 1);
    for (const std::string& t : element_texts) size += t.size();
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < element_texts.size(); ++i) {
        if (i > 0) out += ',';
        out += element_texts[i];
    }
    out += ']';
    return out;
}

}  // namespace vesko::query
