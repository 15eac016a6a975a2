#include "settings/text_file.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace vesko {

std::string read_text_file(const std::filesystem::path& path) {
    std::error_code ec;
    // An ifstream opens a directory on this platform and then fails to read;
    // the result is the same empty text either way.
    if (std::filesystem::is_directory(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string trim_whitespace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kSpace);
    return std::string(text.substr(first, last - first + 1));
}

std::string strip_quotes(std::string text) {
    if (text.size() >= 2) {
        const char a = text.front();
        const char b = text.back();
        if ((a == '"' && b == '"') || (a == '\'' && b == '\'')) return text.substr(1, text.size() - 2);
    }
    return text;
}

}  // namespace vesko
