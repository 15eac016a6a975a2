// Small text helpers of the command-line entry that other subsystems share.
#pragma once

#include <string>
#include <string_view>

namespace vesko {

// A copy of `text` with every byte passed through the C locale's tolower:
// only the ASCII letters A to Z change; bytes of multi-byte UTF-8 sequences
// are copied unchanged and the length stays the same.
std::string lower_copy(std::string_view text);

}  // namespace vesko
