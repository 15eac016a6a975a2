#include "base/path_text.hpp"

#include <algorithm>

namespace vesko {

std::string generic_utf8(const std::filesystem::path& path) {
    // Native narrow paths are UTF-8 bytes on this platform.
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace vesko
