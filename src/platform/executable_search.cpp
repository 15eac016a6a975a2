/*
 * Resolves command names to program paths by walking PATH-style lists, and tidies such lists and
 * the process PATH. split_list cuts a list at the platform separator, unquoted and
 * is_absolute_path decide which pieces count as directories, and join_path builds each candidate.
 * On POSIX os::is_executable_file accepts a candidate; on Windows find_in_directory tries the name
 * as written or with each PATHEXT extension. own_module_dir trims the executable's path to its
 * directory, and normalize_path_env drops blank PATH entries and writes the result back.
 */
#include "platform/executable_search.hpp"

#include "os/environment.hpp"
#include "os/files.hpp"
#include "os/process.hpp"

namespace vesko::subprocess {
namespace {

bool has_non_space(std::string_view s) { return s.find_first_not_of(' ') != std::string_view::npos; }

// The piece without one pair of surrounding double quotes.
std::string_view unquoted(std::string_view piece) {
    // The size test keeps a lone `"` from counting as both quotes; `""` becomes empty, which is
    // not absolute and so gets skipped.
    if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"')
        return piece.substr(1, piece.size() - 2);
    return piece;
}

#if defined(_WIN32)
constexpr char kDirSeparator = '\\';
bool is_separator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kDirSeparator = '/';
bool is_separator(char c) { return c == '/'; }
#endif

std::string join_path(std::string_view dir, std::string_view name) {
    // An absolute name ignores the directory, so "/usr/bin/ls" is the same candidate for every
    // directory searched.
    if (is_absolute_path(name)) return std::string(name);
    std::string out(dir);
    // A separator is added only when missing: "/usr/bin/" and "ls" give "/usr/bin/ls", as does
    // "/usr/bin".
    if (out.empty() || !is_separator(out.back())) out.push_back(kDirSeparator);
    out.append(name);
    return out;
}

#if defined(_WIN32)
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// ".exe" of "dir\tool.exe"; empty when the last name has no dot.
std::string_view extension_of(std::string_view name) {
    const std::size_t slash = name.find_last_of("\\/");
    const std::size_t dot = name.rfind('.');
    // A dot before the last separator belongs to a directory: "C:\a.b\tool" has its dot at 4 and
    // slash at 5, so it has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return name.substr(dot);
}

bool extension_listed(std::string_view extension, std::string_view pathext) {
    if (extension.empty()) return false;
    for (std::string_view listed : split_list(pathext))
        if (equals_ignoring_case(listed, extension)) return true;
    return false;
}

bool is_regular_file(const std::string& path) {
    os::FileInfo info;
    return os::file_info(path, /*follow_links=*/true, info) == 0 && info.type == os::FileType::regular;
}

// The first file of `dir` that `name` denotes with the extensions of `pathext`.
std::string find_in_directory(std::string_view dir, std::string_view name, std::string_view pathext) {
    std::string candidate = join_path(dir, name);
    // A name that already has a listed extension is tried only as written, so "tool.exe" never
    // becomes "tool.exe.COM".
    if (extension_listed(extension_of(name), pathext)) return is_regular_file(candidate) ? candidate : std::string();
    // Each attempt cuts back to this length, so extensions replace one another instead of piling
    // up.
    const std::size_t stem = candidate.size();
    for (std::string_view extension : split_list(pathext)) {
        // An empty entry, such as after a trailing ";", would only retry the bare name, which was
        // already ruled out.
        if (extension.empty()) continue;
        candidate.resize(stem);
        candidate.append(extension);
        if (is_regular_file(candidate)) return candidate;
    }
    return {};
}
#endif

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
        // Example: "a::b" gives "a", "" and "b"; a trailing separator gives a final empty piece.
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
#if defined(_WIN32)
    const char drive = ascii_lower(path.front());
    // "C:dir" fails here because its third character is not a separator; "\dir" also fails the UNC
    // test below, having only one leading separator.
    if (path.size() >= 3 && drive >= 'a' && drive <= 'z' && path[1] == ':' && is_separator(path[2])) return true;
    return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
#else
    return path.front() == '/';
#endif
}

std::string sanitize_path_list(std::string_view list) {
    std::string out;
    bool first = true;
    for (std::string_view piece : split_list(list)) {
        // The test uses the unquoted text, but the piece is appended with its quotes.
        if (!is_absolute_path(unquoted(piece))) continue;
        if (!first) out.push_back(kPathListSeparator);
        out.append(piece);
        first = false;
    }
    return out;
}

#if defined(_WIN32)
std::string find_executable(std::string_view name, std::string_view dirs, std::string_view pathext) {
    if (name.empty()) return {};
    std::string from_environment;
    if (pathext.empty()) {
        // Declared outside the branch because pathext may view this string for the rest of the
        // search.
        from_environment = getenv_utf8("PATHEXT");
        pathext = from_environment.empty() ? kDefaultPathExt : std::string_view(from_environment);
    }
    for (std::string_view piece : split_list(dirs)) {
        std::string_view dir = unquoted(piece);
        if (!is_absolute_path(dir)) continue;
        std::string found = find_in_directory(dir, name, pathext);
        if (!found.empty()) return found;
    }
    return {};
}
#else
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
#endif

std::string own_module_dir() {
    std::string path = os::executable_path();
    std::size_t slash = path.size();
    while (slash > 0 && !is_separator(path[slash - 1])) --slash;
    // A path with no separator has no directory part.
    if (slash == 0) return {};
    --slash;  // at the separator
#if defined(_WIN32)
    // "C:\vesko.exe": the root keeps its separator ("C:" alone is the current
    // directory of drive C).
    if (slash == 2 && path[1] == ':') {
        // "C:\vesko.exe" has its separator at 2, so the result is "C:\".
        path.resize(3);
        return path;
    }
#endif
    // "/vesko" has its separator at 0 and gives "/"; "/usr/bin/vesko" is cut at 8 to "/usr/bin".
    if (slash == 0) return std::string(1, path[0]);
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
    // An unchanged PATH is returned without writing the environment.
    if (cleaned == read) return read;
    if (cleaned.empty()) {
        os::unset_env("PATH");
        return cleaned;
    }
    // When the write fails, the old PATH is still in force, so that is what gets returned.
    if (!os::set_env("PATH", cleaned)) return read;
    return cleaned;
}

}  // namespace vesko::subprocess
