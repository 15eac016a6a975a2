// Thinking effort: an effort setting (a level word or a number of tokens) and
// keywords in a prompt ("think", "think hard", "ultrathink") turned into a
// thinking budget in tokens. A budget below 1 means thinking is off.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesko::thinking_effort {

enum class EffortKind : std::uint8_t { unset, level, explicit_tokens };
enum class EffortLevel : std::uint8_t { low, medium, high, max };

struct Effort {
    EffortKind kind = EffortKind::unset;
    EffortLevel level = EffortLevel::high;
    std::int32_t tokens = 0;
};

// `present` false: unset. A number must be whole and finite; text is a level
// word (any letter case, nothing around it) or a leading integer. Numbers
// beyond the 32-bit range are held to its ends.
Effort parse_effort(bool present, bool is_number, double number, std::string_view text);
// An effort field as written (an agent definition's "effort", the "/effort"
// argument): digits only as a number, anything else as text.
Effort parse_effort_text(std::string_view text);
std::int32_t budget_tokens(const Effort& effort);
// 31999 for "ultrathink", 10000 for the strong phrases, 4000 for the word
// "think", else 0.
std::int32_t prompt_keyword_budget(std::string_view prompt);

}  // namespace vesko::thinking_effort
