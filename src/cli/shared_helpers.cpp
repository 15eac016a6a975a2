#include "cli/shared_helpers.hpp"

#include "base/text.hpp"

namespace vesko {

std::string lower_copy(std::string_view text) {
    // Not std::tolower: its result depends on the process locale, and a UTF-8
    // locale must never touch the bytes of multi-byte sequences.
    return text::ascii_lower(text);
}

}  // namespace vesko
