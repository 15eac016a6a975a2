// The text form of a path in messages and stored records.
#pragma once

#include <filesystem>
#include <string>

namespace vesko {

// The path as UTF-8 text with every backslash turned into '/'. Nothing else
// changes: no case change, no normalisation, trailing separators kept.
std::string generic_utf8(const std::filesystem::path& path);

}  // namespace vesko
