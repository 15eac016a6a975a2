/*
 * Parses reviewer replies into verdicts, runs the verify-and-revise loop, and reads or rewrites
 * the final assistant text of a JSON conversation. Both parsers use key_value: a key is searched
 * in a lowered copy and its value is read from the original text at the same offset. That only
 * works while lowering keeps every byte in place. refine alternates the caller's verify and revise
 * calls and catches their exceptions. The conversation helpers parse without exceptions and fall
 * back to an empty string or the unchanged input.
 */
#include "query/critic.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/span.hpp"
#include "diagnostics/trace_event_file.hpp"
#include "base/text.hpp"

namespace vesko::critic {
namespace {

using nlohmann::json;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    // An empty or all-blank value comes back empty, which every caller treats as an absent key.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

// The value of `key` (lower case, with its colon): the rest of the line after
// its first case-insensitive occurrence, trimmed; empty when absent.
std::string_view key_value(std::string_view reply, std::string_view lowered, std::string_view key) {
    // The key may appear anywhere in the reply, not only at a line start, and only its first
    // occurrence counts. For "Verdict: Accept\nScore: 0.9" and key "verdict:", the value starts at
    // offset 8 and is trimmed to "Accept".
    const auto pos = lowered.find(key);
    if (pos == std::string_view::npos) return {};
    std::string_view rest = reply.substr(pos + key.size());
    // A CR before the LF stays in the value until trim removes it, since CR is in kWhiteSpace.
    const auto end = rest.find('\n');
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    return trim(rest);
}

bool is_none(std::string_view value) { return to_lower_ascii(value) == "none"; }

// A decimal number at the start of `text`: optional sign, digits with an
// optional point, an optional exponent. Hexadecimal forms, infinities and
// NaN are not decimal numbers. Sets `consumed` to the length read.
bool read_decimal(std::string_view text, double& value, std::size_t& consumed) {
    std::size_t start = 0;
    bool negative = false;
    // std::from_chars rejects a leading plus sign, so either sign is stripped here and applied
    // after parsing.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        start = 1;
    }
    std::string_view body = text.substr(start);
    if (body.empty()) return false;
    const char first = body[0];
    const bool digit_first = first >= '0' && first <= '9';
    // The first-character check keeps out "inf", "nan" and a lone ".", which from_chars would
    // otherwise read or reject differently.
    const bool point_first = first == '.' && body.size() > 1 && body[1] >= '0' && body[1] <= '9';
    if (!digit_first && !point_first) return false;
    double parsed = 0.0;
    const auto result = std::from_chars(body.data(), body.data() + body.size(), parsed,
                                        std::chars_format::general);
    // An out-of-range value such as "1e999" fails here, so the caller keeps its default score.
    if (result.ec != std::errc{}) return false;  // range errors included
    if (!std::isfinite(parsed)) return false;
    value = negative ? -parsed : parsed;
    // The sign counts toward the length read. For "-0.5x", body is "0.5x", ptr stops at 'x', and
    // consumed is 1 + 3 = 4.
    consumed = start + static_cast<std::size_t>(result.ptr - body.data());
    return true;
}

Verdict invalid_strict_verdict() {
    Verdict v;
    v.accept = false;
    v.score = 0.0;
    v.critique = std::string(kInvalidVerdictCritique);
    v.unverified = true;
    return v;
}

}  // namespace

std::string reviewer_prompt(std::string_view task, std::string_view answer) {
    std::string out =
        "You are a strict quality reviewer. Judge whether the ANSWER fully and correctly "
        "satisfies the TASK. Be skeptical: check for factual errors, missing steps, unsupported "
        "claims, and incompleteness.\n\n";
    out += "TASK:\n";
    out += task;
    out += "\n\nANSWER:\n";
    out += answer;
    out += "\n\nReply in EXACTLY this format and nothing else:\n";
    out += "VERDICT: <accept|revise>\n";
    out += "SCORE: <0.0-1.0>\n";
    out += "CRITIQUE: <one paragraph; if accept, write \"none\">\n";
    return out;
}

std::string revise_prompt(std::string_view critique) {
    std::string out = "A reviewer judged your previous answer insufficient. Critique:\n\n";
    out += critique;
    out +=
        "\n\nRevise your answer to fully address the task and fix every issue raised. Use tools "
        "to verify if needed. Provide the corrected, final answer.";
    return out;
}

// The defaults (accept, score 1.0) stand whenever the reply names neither a verdict nor a usable
// score, unless the word scan or the threshold turns them down.
Verdict parse_verdict(std::string_view reply, double threshold) {
    Verdict v;
    v.accept = true;
    v.score = 1.0;
    if (trim(reply).empty()) {
        // Nothing was judged: the answer goes through, but not as verified.
        v.unverified = true;
        return v;
    }
    const std::string lowered = to_lower_ascii(reply);

    bool verdict_present = false;
    const std::string_view verdict = key_value(reply, lowered, "verdict:");
    if (!verdict.empty()) {
        verdict_present = true;
        const std::string value = to_lower_ascii(verdict);
        // This is a prefix test, so "Revised" also rejects, while "Accepted" or "ok" accept.
        v.accept = !(value.starts_with("revise") || value.starts_with("reject") ||
                     value.starts_with("fail"));
    }

    const std::string_view score = key_value(reply, lowered, "score:");
    double number = 0.0;
    std::size_t consumed = 0;
    // Only the leading number is read, so "0.4 (weak)" gives 0.4. Values are clamped: "1.5"
    // becomes 1.0 and "-2" becomes 0.0.
    if (!score.empty() && read_decimal(score, number, consumed)) {
        v.score = number < 0.0 ? 0.0 : (number > 1.0 ? 1.0 : number);
    }

    const std::string_view critique = key_value(reply, lowered, "critique:");
    v.critique = is_none(critique) ? std::string() : std::string(critique);

    // The scan covers the whole reply, critique included. "SCORE: 0.9\nCRITIQUE: nothing missing"
    // rejects because "missing" appears.
    if (!verdict_present) {
        static constexpr std::array<std::string_view, 9> kNegativeWords = {
            "revise", "incorrect", "incomplete", "wrong", "missing",
            "insufficient", "does not", "doesn't", "fails to"};
        for (std::string_view word : kNegativeWords) {
            if (lowered.find(word) != std::string::npos) {
                v.accept = false;
                break;
            }
        }
    }

    // With threshold 0.7, "VERDICT: accept\nSCORE: 0.65" rejects. Without a score line the score
    // stays 1.0, so any threshold of at most 1.0 passes.
    if (threshold > v.score) v.accept = false;
    // A rejecting verdict always carries a critique, which refine hands to revise.
    if (v.accept) {
        v.critique.clear();
    } else if (v.critique.empty()) {
        v.critique = std::string(kLenientRejectCritique);
    }
    return v;
}

Verdict parse_verdict_strict(std::string_view reply, double threshold) {
    const std::string_view text = trim(reply);
    if (text.empty()) return invalid_strict_verdict();
    const std::string lowered = to_lower_ascii(text);

    // The value must be exactly one of the three words after trimming: "Accept." or "accept, good"
    // makes the verdict invalid.
    const std::string verdict = to_lower_ascii(key_value(text, lowered, "verdict:"));
    if (verdict != "accept" && verdict != "revise" && verdict != "reject") {
        return invalid_strict_verdict();
    }

    const std::string_view score_text = key_value(text, lowered, "score:");
    double score = 0.0;
    std::size_t consumed = 0;
    // The whole value must be a number within 0..1. "0.8/1" reads 3 of 5 bytes and is invalid, and
    // "1.2" is refused rather than clamped.
    if (score_text.empty() || !read_decimal(score_text, score, consumed) ||
        consumed != score_text.size() || score < 0.0 || score > 1.0) {
        return invalid_strict_verdict();
    }

    Verdict v;
    v.score = score;
    // "revise" and "reject" both reject. "accept" with score 0.6 at threshold 0.7 also rejects,
    // keeping the reply's critique if it has one.
    v.accept = verdict == "accept" && score >= threshold;
    v.critique = std::string(key_value(text, lowered, "critique:"));
    if (v.accept) {
        v.critique.clear();
    } else if (v.critique.empty() || is_none(v.critique)) {
        v.critique = std::string(kStrictRejectCritique);
    }
    return v;
}

RefineResult refine(const std::string& task, const std::string& first_answer, const Config& config,
                    const VerifyFn& verify, const ReviseFn& revise) {
    trace::Span span("critic.refine");
    span.set_attribute("max_iters", config.max_iters);

    RefineResult result;
    result.answer = first_answer;
    // This path returns the first answer with no verdicts and zero iterations, before the accepted
    // and iterations attributes are set.
    if (!config.enabled || config.max_iters < 0 || !verify) {
        result.accepted = true;
        return result;
    }

    // i runs through max_iters inclusive. With max_iters 1 there are up to two verifications with
    // one revision between them.
    for (std::int32_t i = 0; i <= config.max_iters; ++i) {
        Verdict verdict;
        try {
            verdict = verify(task, result.answer);
        } catch (...) {
            verdict = Verdict{};
            verdict.unverified = true;
            if (config.fail_closed) {
                verdict.accept = false;
                verdict.score = 0.0;
                verdict.critique = std::string(kFailClosedCritique);
            } else {
                verdict.accept = true;
                verdict.score = 1.0;
            }
        }
        result.verdicts.push_back(verdict);
        if (verdict.accept) {
            result.accepted = true;
            break;
        }
        // The last verification is never followed by a revision, since nothing would check it.
        // Without a reviser the loop ends after the first rejection with accepted left false.
        if (i == config.max_iters || !revise) break;

        std::string revised;
        try {
            revised = revise(task, result.answer, verdict.critique);
        } catch (...) {
            break;  // the current answer stands; the attempt is not counted
        }
        // An empty revision keeps the old answer yet still counts, so the next verify judges the
        // same text again.
        if (!revised.empty()) result.answer = std::move(revised);
        ++result.iterations;
    }

    span.set_attribute("accepted", result.accepted);
    span.set_attribute("iterations", result.iterations);
    span.end();
    return result;
}

std::string last_assistant_text(std::string_view conversation) {
    try {
        // With exceptions off, bad JSON yields a discarded value, which is not an array, so the
        // result is empty.
        const json messages = json::parse(conversation, nullptr, false);
        if (!messages.is_array()) return {};
        // The newest assistant message decides. If its content is an array without text blocks,
        // the result is empty and earlier messages are not consulted. Only a missing or
        // non-string, non-array content moves the search further back.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            const json& m = *it;
            if (!m.is_object()) continue;
            const auto role = m.find("role");
            if (role == m.end() || !role->is_string() || *role != "assistant") continue;
            const auto content = m.find("content");
            if (content == m.end()) continue;
            if (content->is_string()) return content->get<std::string>();
            if (!content->is_array()) continue;
            std::string out;
            bool first = true;
            for (const json& block : *content) {
                if (!block.is_object()) continue;
                const auto type = block.find("type");
                const auto text = block.find("text");
                if (type == block.end() || !type->is_string() || *type != "text") continue;
                if (text == block.end() || !text->is_string()) continue;
                if (!first) out += '\n';
                out += text->get_ref<const std::string&>();
                first = false;
            }
            return out;
        }
        return {};
    } catch (...) {
        return {};
    }
}

std::string replace_final_answer(std::string_view conversation, std::string_view answer) {
    try {
        json messages = json::parse(conversation, nullptr, false);
        if (!messages.is_array()) return std::string(conversation);
        json* last = nullptr;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (!it->is_object()) continue;
            const auto role = it->find("role");
            if (role != it->end() && role->is_string() && *role == "assistant") {
                // The pointer stays valid because messages is not resized before it is last used.
                last = &*it;
                break;
            }
        }
        if (last == nullptr) return std::string(conversation);

        // The answer comes from a model: repaired, so writing it out never fails.
        const std::string text = text::sanitize_utf8(answer).text;
        auto content = last->find("content");
        // A missing content is created by operator[] as a string holding the answer.
        if (content == last->end() || content->is_string()) {
            (*last)["content"] = text;
        } else if (content->is_array()) {
            // One copy of the answer: the first text block takes it, later
            // text blocks go, every other block keeps its place.
            json rewritten = json::array();
            bool placed = false;
            // Blocks are moved out of content into rewritten, and content is then replaced as a
            // whole, so the moved-from blocks are never read again.
            for (json& block : *content) {
                const bool is_text = block.is_object() && block.contains("type") &&
                                     block["type"].is_string() && block["type"] == "text";
                if (!is_text) {
                    rewritten.push_back(std::move(block));
                } else if (!placed) {
                    block["text"] = text;
                    rewritten.push_back(std::move(block));
                    placed = true;
                }
            }
            // With no text block, the answer goes after every existing block, tool_use blocks
            // included.
            if (!placed) rewritten.push_back(json{{"type", "text"}, {"text", text}});
            *content = std::move(rewritten);
        } else {
            // A content of any other type (number, object, null) leaves the input text as given.
            return std::string(conversation);
        }
        // On success the whole conversation is re-serialized as compact JSON, so the input's
        // spacing is not kept.
        return messages.dump();
    } catch (...) {
        return std::string(conversation);
    }
}

json verdict_record(const Verdict& verdict) {
    return json{{"accept", verdict.accept},
                {"score", verdict.score},
                {"critique", text::sanitize_utf8(verdict.critique).text},
                {"unverified", verdict.unverified}};
}

void record_verdicts(const std::vector<Verdict>& verdicts) noexcept {
    try {
        // A failure stops the remaining writes. Records already written stay, and nothing
        // propagates out of this noexcept function.
        for (const Verdict& v : verdicts) trace_file::write_event("critic_verdict", verdict_record(v));
    } catch (...) {
    }
}

}  // namespace vesko::critic
