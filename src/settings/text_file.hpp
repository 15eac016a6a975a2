// Small text helpers the settings, output-style, status-line and front-matter
// readers share. None keeps state; any thread may call them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesko {

// The whole file as stored (no newline translation, byte-order mark and
// carriage returns kept); the empty string when it cannot be opened (missing,
// a directory, no access). An empty and an unreadable file look the same.
std::string read_text_file(const std::filesystem::path& path);

// `text` without leading and trailing space, tab, carriage return and line
// feed; other whitespace (form feed, vertical tab, non-ASCII spaces) stays.
std::string trim_whitespace(std::string_view text);

// `text` without one pair of surrounding quotes: both '"' or both '\'', at
// least two characters long; otherwise unchanged. No escapes are read.
std::string strip_quotes(std::string text);

}  // namespace vesko
