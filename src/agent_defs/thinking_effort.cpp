/*
 * Turns effort settings and prompt wording into thinking budgets in tokens. parse_effort
 * classifies a setting as unset, a level word or an explicit token count held to the 32-bit range,
 * and parse_effort_text sends raw text through its text path. budget_tokens maps the resulting
 * Effort to a number of tokens, and prompt_keyword_budget separately scans a prompt for thinking
 * keywords.
 */
#include "agent_defs/thinking_effort.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "base/text.hpp"

namespace vesko::thinking_effort {
namespace {

// Kept as 64-bit so that the comparisons and the digit accumulation below can go past the 32-bit
// range without overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Number path: 2.5 and NaN give unset, 1e12 gives 2147483647, -3 gives -3 tokens. Text path: a
// level word must match exactly apart from case, so "High" is high but "high " is not. Otherwise a
// leading integer is read after whitespace and an optional sign, and trailing text is ignored, so
// " 12abc" gives 12 and "abc" gives unset.
Effort parse_effort(bool present, bool is_number, double number, std::string_view text) {
    Effort e;
    if (!present) return e;
    if (is_number) {
        if (!std::isfinite(number) || std::trunc(number) != number) return e;
        e.kind = EffortKind::explicit_tokens;
        e.tokens = number >= static_cast<double>(kMax)   ? static_cast<std::int32_t>(kMax)
                   : number <= static_cast<double>(kMin) ? static_cast<std::int32_t>(kMin)
                                                         : static_cast<std::int32_t>(number);
        return e;
    }
    if (text.empty()) return e;
    const std::string lower = text::ascii_lower(text);
    static constexpr std::pair<std::string_view, EffortLevel> kLevels[] = {
        {"low", EffortLevel::low}, {"medium", EffortLevel::medium}, {"high", EffortLevel::high}, {"max", EffortLevel::max}};
    for (const auto& [word, level] : kLevels) {
        if (lower == word) {
            e.kind = EffortKind::level;
            e.level = level;
            return e;
        }
    }
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\v' ||
                               text[i] == '\f' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        // A long run of digits is held at the 32-bit range.
        if (value <= kMax) value = value * 10 + (text[i] - '0');
    }
    if (!digits) return e;
    if (negative) value = -value;
    e.kind = EffortKind::explicit_tokens;
    e.tokens = static_cast<std::int32_t>(value > kMax ? kMax : value < kMin ? kMin : value);
    return e;
}

Effort parse_effort_text(std::string_view text) {
    // A digits-only text read as text gives the same whole number as reading
    // it as a number would, held at the 32-bit range either way.
    return parse_effort(true, false, 0.0, text);
}

// An unset Effort gives 0, which means thinking is off. An explicit count is passed on unchanged,
// including values below 1. The trailing return is reached only for a level value outside the four
// enumerators.
std::int32_t budget_tokens(const Effort& effort) {
    switch (effort.kind) {
        case EffortKind::unset: return 0;
        case EffortKind::explicit_tokens: return effort.tokens;
        case EffortKind::level: break;
    }
    switch (effort.level) {
        case EffortLevel::low: return 1024;
        case EffortLevel::medium: return 4096;
        case EffortLevel::high: return 16000;
        case EffortLevel::max: return 32000;
    }
    return 0;
}

// Matching ignores case, and the first rule that matches wins. The strong phrases match anywhere
// as substrings, so "Think hard about it" gives 10000. A plain "think" must stand as its own word:
// "think." gives 4000, but "thinking" and "rethink" give 0.
std::int32_t prompt_keyword_budget(std::string_view prompt) {
    const std::string p = text::ascii_lower(prompt);
    if (p.find("ultrathink") != std::string::npos) return 31999;
    static constexpr std::string_view kStrong[] = {"think harder", "think hard",       "think deeply", "think a lot",
                                                   "think more",   "think really hard", "megathink"};
    for (const std::string_view phrase : kStrong)
        if (p.find(phrase) != std::string::npos) return 10000;
    // Stepping 5 past each hit is enough because "think" cannot overlap itself.
    for (std::size_t at = p.find("think"); at != std::string::npos; at = p.find("think", at + 5)) {
        const bool before_ok = at == 0 || !is_letter(p[at - 1]);
        const bool after_ok = at + 5 >= p.size() || !is_letter(p[at + 5]);
        if (before_ok && after_ok) return 4000;
    }
    return 0;
}

}  // namespace vesko::thinking_effort
