#include "cli/shared_helpers.hpp"

namespace vesko {

std::string lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Not std::tolower: its result depends on the process locale, and a
        // UTF-8 locale must never touch the bytes of multi-byte sequences.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace vesko
