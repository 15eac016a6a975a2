/*
 * Builds Windows command lines as text and reads them back. append_windows_argument quotes one
 * argument. windows_command_line joins a vector, switching to cmd.exe's verbatim command after /c
 * or /k. windows_batch_command_line builds a cmd.exe line for a batch file after refusing text
 * cmd.exe would expand. split_windows_command_line turns a line back into a vector. The helpers
 * above them fold ASCII case and hold the character tests the quoting rests on, and no call keeps
 * state for another.
 */
#include "os/command_line.hpp"

#include <algorithm>

namespace vesko::os {

namespace {

// An empty argument must be quoted: written bare it leaves nothing, and the reader would drop it.
bool needs_quotes(std::string_view argument) noexcept {
    return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// ASCII only, so UTF-8 bytes never compare equal to letters by accident.
char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

// Quotes are dropped, not escaped, because argv[0] is read without escapes, up to the next quote.
void append_program_name(std::string_view name, std::string& out) {
    out.push_back('"');
    for (char c : name)
        if (c != '"') out.push_back(c);
    out.push_back('"');
}

// The explicit length 5 keeps the NUL in the set; a plain literal would end before it.
bool unsafe_for_cmd(std::string_view text) noexcept {
    return text.find_first_of(std::string_view("\"%\r\n\0", 5)) != std::string_view::npos;
}

bool plain_for_cmd(char c) noexcept {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as plain, so UTF-8 text stays unquoted.
    if (u >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_./\\:@+~").find(c) != std::string_view::npos;
}

}  // namespace

void append_windows_argument(std::string_view argument, std::string& out) {
    if (!needs_quotes(argument)) {
        out.append(argument);
        return;
    }
    out.push_back('"');
    // Backslashes are only counted until the next character shows whether a quote follows.
    // Example: a\"b gives "a\\\"b", three backslashes before the quote, which the reader turns
    // into one backslash and a literal quote.
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // 2n+1 backslashes: n of them and the literal quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Before the closing quote every backslash is doubled, or the last one
    // would escape it.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> argv;
    if (line.empty()) return argv;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t at = 0;
    std::string name;
    if (line[0] == '"') {
        // The program name ends at the next quote, whatever follows it.
        for (at = 1; at < line.size() && line[at] != '"'; ++at) name.push_back(line[at]);
        // Steps over the closing quote; with none, the name runs to the end of the line.
        if (at < line.size()) ++at;
    } else {
        for (; at < line.size() && !blank(line[at]); ++at) name.push_back(line[at]);
    }
    argv.push_back(std::move(name));
    while (at < line.size() && blank(line[at])) ++at;
    std::string argument;
    bool started = false;
    int quotes = 0;  // 1 inside a quoted part; counts a run of quotes up to 3
    std::size_t backslashes = 0;
    while (at < line.size()) {
        const char c = line[at];
        // `started` lets a lone "" be pushed as an empty argument, while runs of blanks push
        // nothing.
        if (blank(c) && quotes == 0) {
            if (started) argv.push_back(std::move(argument));
            argument.clear();
            started = false;
            backslashes = 0;
            while (at < line.size() && blank(line[at])) ++at;
            continue;
        }
        started = true;
        if (c == '\\') {
            argument.push_back(c);
            ++backslashes;
            ++at;
            continue;
        }
        if (c != '"') {
            argument.push_back(c);
            backslashes = 0;
            ++at;
            continue;
        }
        // A quote: half the backslashes before it stay; an odd one escapes it.
        argument.resize(argument.size() - backslashes / 2 - backslashes % 2);
        if (backslashes % 2 == 1) {
            argument.push_back('"');
        } else {
            ++quotes;
        }
        backslashes = 0;
        // The run counts on from the current state: at 3 one literal quote goes in and the state
        // is outside again; ending at 2 means a part opened and closed. Example: "a""b" reads as
        // a"b.
        for (++at; at < line.size() && line[at] == '"'; ++at) {
            if (++quotes == 3) {
                argument.push_back('"');
                quotes = 0;
            }
        }
        if (quotes == 2) quotes = 0;
    }
    // Pushes the last argument even when it is empty, as for a trailing "".
    if (started) argv.push_back(std::move(argument));
    return argv;
}

bool names_cmd_exe(std::string_view program) noexcept {
    const std::size_t slash = program.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    return equals_ignoring_case(name, "cmd") || equals_ignoring_case(name, "cmd.exe");
}

std::string windows_command_line(const std::vector<std::string>& argv, bool cmd_exe_rules) {
    std::string line;
    if (argv.empty()) return line;
    append_program_name(argv.front(), line);
    std::size_t i = 1;
    bool strip_outer_quotes = false;
    bool command_follows = false;
    // The loop stops after the /c or /k itself, so i then indexes the command.
    for (; i < argv.size() && !command_follows; ++i) {
        line.push_back(' ');
        append_windows_argument(argv[i], line);
        if (!cmd_exe_rules) continue;
        if (equals_ignoring_case(argv[i], "/s")) strip_outer_quotes = true;
        command_follows = equals_ignoring_case(argv[i], "/c") || equals_ignoring_case(argv[i], "/k");
    }
    // A /c with nothing after it leaves the line as built.
    if (!command_follows || i >= argv.size()) return line;
    // The command of cmd.exe and what follows it.
    line.push_back(' ');
    // One pair around the command and everything after it, since /s strips only the first and the
    // last quote.
    if (strip_outer_quotes) line.push_back('"');
    line.append(argv[i]);
    for (++i; i < argv.size(); ++i) {
        line.push_back(' ');
        append_windows_argument(argv[i], line);
    }
    if (strip_outer_quotes) line.push_back('"');
    return line;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    return windows_command_line(argv, !argv.empty() && names_cmd_exe(argv.front()));
}

bool windows_batch_command_line(std::string_view cmd_exe, std::string_view script,
                                const std::vector<std::string>& arguments, std::string& out) {
    if (unsafe_for_cmd(script)) return false;
    for (const std::string& argument : arguments)
        if (unsafe_for_cmd(argument)) return false;
    std::string line;
    append_program_name(cmd_exe, line);
    // /s later strips the first quote here and the final one, leaving "script" args for cmd.exe to
    // run.
    line.append(" /d /v:off /s /c \"\"");
    line.append(script);
    line.push_back('"');
    for (const std::string& argument : arguments) {
        line.push_back(' ');
        // The empty argument counts as not plain, so it goes in as "" and stays an argument.
        const bool plain = !argument.empty() && std::all_of(argument.begin(), argument.end(), plain_for_cmd);
        if (!plain) line.push_back('"');
        line.append(argument);
        if (!plain) line.push_back('"');
    }
    line.push_back('"');
    // `out` is written only here, after every check has passed.
    out = std::move(line);
    return true;
}

}  // namespace vesko::os
