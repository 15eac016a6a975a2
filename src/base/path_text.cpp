#include "base/path_text.hpp"

#include <algorithm>

namespace vesko {

#if defined(_WIN32)
std::string path_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string generic_path_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}
#else
std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(std::string(text)); }
#endif

std::string generic_utf8(const std::filesystem::path& path) {
    std::string text = path_utf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace vesko
