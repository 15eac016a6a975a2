// What the crash tests read back from a dump folder, shared by the Linux and
// the Windows tests: the folder's names, the lines of a text, and the parts
// of a dump in this system's own format (a JSON header line, then sections
// such as "[backtrace]" up to "[end]").
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace crash_files {

namespace fs = std::filesystem;

// The error_code overload turns a missing or unreadable folder into an empty list instead of an
// exception, and sorting gives the tests a fixed order.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The length check keeps n.size() - suffix.size() from wrapping: with suffix ".dmp", the name
// "dmp" is skipped and "a.dmp" is kept.
inline std::vector<std::string> with_suffix(const std::vector<std::string>& names,
                                            const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (n.size() >= suffix.size() &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(n);
        }
    }
    return out;
}

// A final newline adds no empty line ("a\nb\n" gives two lines), but empty lines between newlines
// are kept; empty text gives no lines.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Checks only the shape YYYY-MM-DDTHH:MM:SSZ, with digits everywhere except the separators, so an
// out-of-range month or hour still passes.
inline bool is_iso_utc(const std::string& s) {
    if (s.size() != 20) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = (i == 4 || i == 7)     ? c == '-'
                        : i == 10              ? c == 'T'
                        : (i == 13 || i == 16) ? c == ':'
                        : i == 19              ? c == 'Z'
                                               : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Section names are stored without their brackets; lines before the first header land under the
// name "".
struct Dump {
    nlohmann::json header;
    std::map<std::string, std::vector<std::string>> sections;
    bool ended = false;
};

inline Dump parse_dump(const std::string& text) {
    Dump dump;
    const std::vector<std::string> lines = split_lines(text);
    if (lines.empty()) return dump;
    // With exceptions turned off, a header that is not valid JSON yields a discarded value instead
    // of throwing.
    dump.header = nlohmann::json::parse(lines[0], nullptr, false);
    std::string current;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line == "[end]") {
            // Each "[end]" overwrites the flag, so it ends true only if the last "[end]" is also
            // the last line; "[end]" itself joins no section.
            dump.ended = i + 1 == lines.size();
        } else if (line.size() > 2 && line.front() == '[' && line.back() == ']' &&
                   line.find(' ') == std::string::npos) {
            // "[]" and "[a b]" fail the header test and stay data lines.
            current = line.substr(1, line.size() - 2);
            dump.sections[current];
        } else {
            dump.sections[current].push_back(line);
        }
    }
    return dump;
}

// Each search starts one past the last hit, so overlaps count: "aa" occurs twice in "aaa".
inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace crash_files
