// The text form of a path in messages, stored records and map keys, and the
// path that a text names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesko {

// The path as UTF-8 text, as the system spells it (no separator changes).
// On POSIX a path is its bytes already, so this is the path's own string; on
// Windows the wide native form is converted.
#if defined(_WIN32)
std::string path_utf8(const std::filesystem::path& path);
#else
inline const std::string& path_utf8(const std::filesystem::path& path) { return path.native(); }
#endif

// The path that UTF-8 `text` names. On Windows a plain std::string would be
// read in the ANSI code page; the text is taken as UTF-8 instead.
std::filesystem::path utf8_path(std::string_view text);

// The path's generic form (the system's separators as '/') as UTF-8 text:
// what `generic_string()` gives, but in UTF-8 on Windows too. On POSIX a
// backslash is part of a name and stays.
#if defined(_WIN32)
std::string generic_path_utf8(const std::filesystem::path& path);
#else
inline std::string generic_path_utf8(const std::filesystem::path& path) { return path.generic_string(); }
#endif

// The path as UTF-8 text with every backslash turned into '/'. Nothing else
// changes: no case change, no normalisation, trailing separators kept.
std::string generic_utf8(const std::filesystem::path& path);

}  // namespace vesko
