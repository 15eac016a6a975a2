#include "platform/executable_search.hpp"

#include "os/environment.hpp"
#include "os/process.hpp"

namespace vesko::subprocess {
namespace {

bool has_non_space(std::string_view s) { return s.find_first_not_of(' ') != std::string_view::npos; }

// The piece without one pair of surrounding double quotes.
std::string_view unquoted(std::string_view piece) {
    if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"')
        return piece.substr(1, piece.size() - 2);
    return piece;
}

std::string join_path(std::string_view dir, std::string_view name) {
    if (is_absolute_path(name)) return std::string(name);
    std::string out(dir);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

}  // namespace

std::string getenv_utf8(std::string_view name) {
    if (name.empty()) return {};
    std::string value;
    if (!os::get_env(std::string(name), value)) return {};
    return value;
}

std::vector<std::string_view> split_list(std::string_view list) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = list.find(kPathListSeparator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(list.substr(start));
            return pieces;
        }
        pieces.push_back(list.substr(start, end - start));
        start = end + 1;
    }
}

bool is_absolute_path(std::string_view path) {
    if (!has_non_space(path)) return false;
    return path.front() == '/';
}

std::string sanitize_path_list(std::string_view list) {
    std::string out;
    bool first = true;
    for (std::string_view piece : split_list(list)) {
        if (!is_absolute_path(unquoted(piece))) continue;
        if (!first) out.push_back(kPathListSeparator);
        out.append(piece);
        first = false;
    }
    return out;
}

std::string find_executable(std::string_view name, std::string_view dirs, std::string_view) {
    if (name.empty()) return {};
    for (std::string_view piece : split_list(dirs)) {
        std::string_view dir = unquoted(piece);
        if (!is_absolute_path(dir)) continue;
        std::string candidate = join_path(dir, name);
        if (os::is_executable_file(candidate)) return candidate;
    }
    return {};
}

std::string own_module_dir() {
    std::string path = os::executable_path();
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    path.resize(slash);
    return path;
}

std::string normalize_path_env() {
    std::string read;
    if (!os::get_env("PATH", read) || read.empty()) return {};
    std::string cleaned;
    bool first = true;
    for (std::string_view piece : split_list(read)) {
        if (!has_non_space(piece)) continue;
        if (!first) cleaned.push_back(kPathListSeparator);
        cleaned.append(piece);
        first = false;
    }
    if (cleaned == read) return read;
    if (cleaned.empty()) {
        os::unset_env("PATH");
        return cleaned;
    }
    if (!os::set_env("PATH", cleaned)) return read;
    return cleaned;
}

}  // namespace vesko::subprocess
